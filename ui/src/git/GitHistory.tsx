// The last 40 commits of one repository, each with its diff, and a question to the agent
// about a commit.
import { useEffect, useRef, useState } from "react";
import { ChevronLeft } from "lucide-react";
import { Modal } from "../components/Modal";
import { ErrorLine } from "../components/ErrorLine";
import { AskPanel } from "../conversation/views/AskPanel";
import { errorText } from "../lib/errors";
import { useTexts } from "../i18n";
import { branchLabel, gitApi, type Commit, type Repo } from "./api";

const LIMIT = 40;
const ASK_CHARS = 12_000;

export function GitHistory({ repo, projectId, onClose }: { repo: Repo; projectId: string; onClose: () => void }) {
  const t = useTexts();
  const [commits, setCommits] = useState<Commit[] | null>(null);
  const [selected, setSelected] = useState<Commit | null>(null);
  const [diff, setDiff] = useState("");
  const [error, setError] = useState<string | null>(null);
  const alive = useRef(true);
  const showing = useRef("");

  useEffect(() => {
    alive.current = true;
    gitApi.log(projectId, repo.path, LIMIT).then(
      (list) => alive.current && setCommits(Array.isArray(list) ? list : []),
      (e) => alive.current && setError(errorText(e, { peer: true })),
    );
    return () => {
      alive.current = false;
    };
  }, [projectId, repo.path]);

  const pick = (c: Commit) => {
    setSelected(c);
    setDiff("");
    showing.current = c.hash;
    gitApi.show(projectId, repo.path, c.hash).then(
      (text) => alive.current && showing.current === c.hash && setDiff(typeof text === "string" ? text : ""),
      (e) => alive.current && setError(errorText(e, { peer: true })),
    );
  };

  return (
    <Modal
      wide
      title={selected ? selected.subject : repo.name}
      subtitle={
        selected ? `${selected.hash} · ${selected.author} · ${selected.date}` : t("git.historyBranch", { branch: branchLabel(repo, t) })
      }
      onClose={onClose}
    >
      <div className="gh" data-testid="git-history">
        {error && <ErrorLine className="gd-above">{error}</ErrorLine>}
        {!selected ? (
          commits === null ? (
            !error && <p className="gd-note">{t("git.reading")}</p>
          ) : commits.length === 0 ? (
            <p className="gd-note">{t("git.noCommits")}</p>
          ) : (
            <div className="gh-list">
              {commits.map((c) => (
                <button key={c.hash} type="button" className="gh-commit" data-testid="gh-commit" onClick={() => pick(c)}>
                  <span className="gh-subject">{c.subject}</span>
                  <span className="gh-meta">
                    <span className="pill">{c.hash}</span>
                    {c.author} · {c.date}
                  </span>
                </button>
              ))}
            </div>
          )
        ) : (
          <>
            <button
              type="button"
              className="btn sm ghost gh-back"
              onClick={() => {
                setSelected(null);
                showing.current = "";
              }}
            >
              <ChevronLeft size={13} />
              {t("git.backToHistory")}
            </button>
            {diff ? (
              <>
                <pre className="gh-diff selectable" data-testid="gh-diff">
                  {diff}
                </pre>
                <AskPanel
                  projectId={projectId}
                  context={diff.slice(0, ASK_CHARS)}
                  what={t("git.commitOf", { hash: selected.hash, repo: repo.name })}
                  placeholder={t("git.whyHint")}
                />
              </>
            ) : (
              <p className="gd-note">{t("git.readingDiff")}</p>
            )}
          </>
        )}
      </div>
    </Modal>
  );
}
