import { useEffect, useRef, useState } from "react";
import { ArrowDown, GitBranch, TriangleAlert } from "lucide-react";
import { Modal } from "../components/Modal";
import { ErrorLine } from "../components/ErrorLine";
import { errorText } from "../lib/errors";
import { countKey, useTexts } from "../i18n";
import { gitApi, useGitRun, waitingKey, type Incoming, type Repo } from "./api";
import "./git.css";

export function PullConfirm({
  repo,
  projectId,
  onClose,
  onPulled,
}: {
  repo: Repo;
  projectId: string;
  onClose: () => void;
  onPulled: () => void;
}) {
  const t = useTexts();
  const [incoming, setIncoming] = useState<Incoming | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [pulling, setPulling] = useState(false);
  const alive = useRef(true);
  const run = useGitRun();

  useEffect(() => {
    alive.current = true;
    setIncoming(null);
    setError(null);
    gitApi.incoming(projectId, repo.path).then(
      (answer) => alive.current && setIncoming(answer),
      (e) => alive.current && setError(errorText(e, { peer: true })),
    );
    return () => {
      alive.current = false;
    };
  }, [projectId, repo.path]);

  const diverged = (repo.ahead ?? 0) > 0;
  const pull = () => {
    setPulling(true);
    setError(null);
    run
      .start((id) => gitApi.pull(projectId, repo.path, id))
      .then(
        () => onPulled(),
        (e) => {
          if (!alive.current) return;
          setError(errorText(e, { peer: true }));
          setPulling(false);
        },
      );
  };
  // While git runs, Cancel (and closing) stops it and keeps the dialog to say what it left.
  const cancel = () => (pulling ? run.cancel() : onClose());
  const added = incoming?.files.reduce((n, f) => n + f.added, 0) ?? 0;
  const deleted = incoming?.files.reduce((n, f) => n + f.deleted, 0) ?? 0;

  return (
    <Modal
      title={t("pull.title")}
      subtitle={t("pull.subtitle", { repo: repo.name, branch: repo.branch })}
      onClose={cancel}
      footer={
        <div className="gd-actions">
          <button type="button" className="btn ghost" data-testid="pull-cancel" disabled={pulling && run.stopping} onClick={cancel}>
            {pulling && run.stopping ? t("commit.stopping") : t("common.cancel")}
          </button>
          <button
            type="button"
            className="btn primary"
            disabled={pulling || diverged || !incoming || incoming.commits.length === 0}
            onClick={pull}
          >
            <ArrowDown size={14} />
            {run.waiting ? t("git.waitingFor", { what: t(waitingKey(run.waiting)) }) : pulling ? t("pull.pulling") : t("pull.pull")}
          </button>
        </div>
      }
    >
      {error && <ErrorLine className="gd-above">{error}</ErrorLine>}
      {diverged ? (
        <div className="gd-warn" data-testid="pull-warning">
          <GitBranch size={14} />
          {t(countKey("pull.diverged", repo.ahead ?? 0), { count: repo.ahead })}
        </div>
      ) : (
        repo.changes.length > 0 && (
          <div className="gd-warn" data-testid="pull-warning">
            <TriangleAlert size={14} />
            {t(countKey("pull.dirty", repo.changes.length), { count: repo.changes.length })}
          </div>
        )
      )}
      {!incoming && !error && <p className="gd-note">{t("pull.reading")}</p>}
      {incoming && (
        <>
          <div className="gd-tally">
            <span>{t(countKey("pull.commits", incoming.commits.length), { count: incoming.commits.length })}</span>
            <span>{t(countKey("pull.files", incoming.files.length), { count: incoming.files.length })}</span>
            <span className="gd-add">+{added}</span>
            <span className="gd-del-warn">−{deleted}</span>
          </div>
          <div className="gd-columns">
            <div className="gd-col">
              <h4 className="gd-heading">{t("push.commits")}</h4>
              {incoming.commits.map((c) => (
                <div key={c.hash} className="gd-commit">
                  <div>{c.subject}</div>
                  <div className="gd-faint">
                    <span className="pill">{c.hash}</span> {c.author} · {c.date}
                  </div>
                </div>
              ))}
            </div>
            <div className="gd-col">
              <h4 className="gd-heading">{t("push.files")}</h4>
              {incoming.files.map((f) => (
                <div key={f.path} className="gd-file">
                  <span className="gd-path" title={f.path}>
                    <bdi>{f.path}</bdi>
                  </span>
                  {f.binary ? (
                    <span className="gd-faint">bin</span>
                  ) : (
                    <span>
                      <span className="gd-add">+{f.added}</span> <span className="gd-del-warn">−{f.deleted}</span>
                    </span>
                  )}
                </div>
              ))}
            </div>
          </div>
        </>
      )}
    </Modal>
  );
}
