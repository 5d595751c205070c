import { useCallback, useEffect, useMemo, useRef, useState, type CSSProperties } from "react";
import { ArrowUp, ChevronRight, TriangleAlert } from "lucide-react";
import { Modal } from "../components/Modal";
import { errorText } from "../lib/errors";
import { countKey, formatNumber, useLanguage, useTexts } from "../i18n";
import { gitApi, type Analysis, type Pending, type Repo } from "./api";
import { groupsOf, lit, splitPath, type Pick } from "./pushModel";
import "./git.css";

export const SHOW_DELAY_MS = 400;
export const GROUPING_DELAY_MS = 300;

export function PushConfirm({
  repo,
  projectId,
  onClose,
  onPushed,
}: {
  repo: Repo;
  projectId: string;
  onClose: () => void;
  onPushed: () => void;
}) {
  const t = useTexts();
  const lang = useLanguage();
  const num = (n: number) => formatNumber(n, undefined, lang);
  const [pending, setPending] = useState<Pending | null>(null);
  const [analysis, setAnalysis] = useState<Analysis | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [pushing, setPushing] = useState(false);
  const [shown, setShown] = useState(false);
  const [grouping, setGrouping] = useState(false);
  const [pick, setPick] = useState<Pick>(null);
  const [open, setOpen] = useState<Set<string>>(new Set());
  const alive = useRef(true);
  const analysing = useRef(false);

  const analyse = useCallback(() => {
    if (analysing.current) return;
    analysing.current = true;
    setAnalysis(null);
    gitApi.analysis(projectId, repo.path).then(
      (a) => {
        analysing.current = false;
        if (alive.current) setAnalysis(a);
      },
      (e) => {
        analysing.current = false;
        if (alive.current) setAnalysis({ headline: "", chantiers: [], error: errorText(e) });
      },
    );
  }, [projectId, repo.path]);

  useEffect(() => {
    alive.current = true;
    setPending(null);
    setError(null);
    gitApi.pending(projectId, repo.path).then(
      (p) => alive.current && setPending(p),
      (e) => alive.current && setError(errorText(e)),
    );
    analyse();
    const a = setTimeout(() => setShown(true), SHOW_DELAY_MS);
    const b = setTimeout(() => setGrouping(true), GROUPING_DELAY_MS);
    return () => {
      alive.current = false;
      clearTimeout(a);
      clearTimeout(b);
    };
  }, [projectId, repo.path, analyse]);

  const groups = useMemo(() => groupsOf(pending, analysis, t("push.contents")), [pending, analysis, t]);
  useEffect(() => {
    if (groups.length === 1) setOpen(new Set([groups[0].label]));
  }, [groups]);

  const light = pending ? lit(pending, pick) : { commits: null, files: null };
  useEffect(() => {
    if (pick?.kind !== "file" || !light.commits) return;
    const holding = groups.filter((g) => g.hashes.some((h) => light.commits!.has(h))).map((g) => g.label);
    setOpen((prev) => new Set([...prev, ...holding]));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [pick]);

  const push = () => {
    setPushing(true);
    setError(null);
    gitApi.push(projectId, repo.path).then(
      () => onPushed(),
      (e) => {
        if (!alive.current) return;
        setError(errorText(e));
        setPushing(false);
      },
    );
  };

  const toggle = (p: NonNullable<Pick>) => setPick((cur) => (cur && cur.kind === p.kind && cur.id === p.id ? null : p));
  const subject = (hash: string) => pending?.commits.find((c) => c.hash === hash)?.subject ?? "";
  const hasCommits = !!pending && pending.commits.length > 0;
  const maxLines = Math.max(1, ...(pending?.files ?? []).map((f) => f.added + f.deleted));

  const visible = shown || pending !== null || error !== null;
  const commitsLit = light.commits;
  const touched = light.files;

  return (
    <Modal
      title={t("push.title", { repo: repo.name })}
      subtitle={t("push.subtitle", { branch: repo.branch })}
      onClose={onClose}
      wide={hasCommits}
      fill={hasCommits}
    >
      {visible && (
        <div className="gp-body" data-testid="push-body">
          {error && <pre className="gd-error">{error}</pre>}
          {!pending && !error && <p className="gd-note">{t("push.reading")}</p>}
          {pending && !hasCommits && <p className="gd-note">{t("push.nothing")}</p>}
          {pending && hasCommits && (
            <>
              <div className="gd-tally">
                <span className="pill">
                  {t(countKey("push.commitCount", pending.tally.commits), { count: num(pending.tally.commits) })}
                </span>
                <span className="pill">
                  {t(countKey("push.fileCount", pending.tally.files), { count: num(pending.tally.files) })}
                </span>
                <span className="pill gd-add">+{num(pending.tally.insertions)}</span>
                <span className="pill gd-del">−{num(pending.tally.deletions)}</span>
              </div>
              <div className="gp-columns">
                <div className="gp-left">
                  {!analysis && grouping && <div className="gd-faint">{t("push.grouping")}</div>}
                  {analysis?.error && (
                    <div className="gd-warn" data-testid="analysis-failed">
                      <TriangleAlert size={13} />
                      <span>{t("push.analysisFailed", { error: analysis.error })}</span>
                      <button type="button" className="btn sm ghost" onClick={analyse}>
                        {t("push.retry")}
                      </button>
                    </div>
                  )}
                  {analysis?.headline && <div className="gp-headline">{analysis.headline}</div>}
                  <h4 className="gd-heading">
                    {t("push.commits")}
                    {commitsLit && (
                      <span className="gd-faint"> {t("push.outOf", { picked: commitsLit.size, total: pending.commits.length })}</span>
                    )}
                  </h4>
                  {groups.map((g) => {
                    const isOpen = open.has(g.label);
                    const dim = !!commitsLit && !g.hashes.some((h) => commitsLit.has(h));
                    return (
                      <div key={g.label} className={"gp-group" + (dim ? " dim30" : "")} data-testid={`group-${g.label}`}>
                        <button
                          type="button"
                          className="gp-group-head"
                          aria-expanded={isOpen}
                          onClick={() => {
                            const next = new Set(open);
                            if (isOpen) next.delete(g.label);
                            else next.add(g.label);
                            setOpen(next);
                          }}
                        >
                          <ChevronRight size={13} className={"chevron" + (isOpen ? " open" : "")} />
                          <span className="gp-label">{g.label}</span>
                          {g.detail && <span className="gd-faint">{g.detail}</span>}
                          <span className="gd-faint">{g.hashes.length}</span>
                        </button>
                        {isOpen &&
                          g.hashes.map((h) => (
                            <button
                              key={h}
                              type="button"
                              className={
                                "gp-commit" +
                                (commitsLit && !commitsLit.has(h) ? " dim30" : "") +
                                (pick?.kind === "commit" && pick.id === h ? " picked" : "")
                              }
                              onClick={() => toggle({ kind: "commit", id: h })}
                            >
                              <span className="pill">{h}</span>
                              <span>{subject(h)}</span>
                            </button>
                          ))}
                      </div>
                    );
                  })}
                </div>
                {pending.files.length > 0 && (
                  <div className="gp-right">
                    <h4 className="gd-heading">
                      {t("push.files")}
                      {touched && <span className="gd-faint"> {t("push.outOf", { picked: touched.size, total: pending.files.length })}</span>}
                    </h4>
                    {pending.files.map((f) => {
                      const [dir, name] = splitPath(f.path);
                      const n = f.commits ?? 0;
                      return (
                        <button
                          key={f.path}
                          type="button"
                          data-testid={`file-${f.path}`}
                          className={
                            "gp-file" +
                            (touched && !touched.has(f.path) ? " dim30" : "") +
                            (pick?.kind === "file" && pick.id === f.path ? " picked" : "")
                          }
                          title={t(countKey("push.touchedBy", n), { count: n, path: f.path })}
                          onClick={() => toggle({ kind: "file", id: f.path })}
                        >
                          <span className="gp-path">
                            <span className="gd-faint">{dir}</span>
                            {name}
                          </span>
                          {f.binary ? (
                            <span className="gd-faint">{t("push.binary")}</span>
                          ) : (
                            <>
                              <span className="gd-add">{f.added ? `+${num(f.added)}` : ""}</span>
                              <span className="gd-del">{f.deleted ? `−${num(f.deleted)}` : ""}</span>
                              <span className="gp-bar">
                                <span className="gp-bar-add" style={{ flexGrow: f.added } as CSSProperties} />
                                <span className="gp-bar-del" style={{ flexGrow: f.deleted } as CSSProperties} />
                                <span style={{ flexGrow: maxLines - f.added - f.deleted } as CSSProperties} />
                              </span>
                            </>
                          )}
                          {n > 1 && <span className="gd-faint">{n}</span>}
                        </button>
                      );
                    })}
                  </div>
                )}
              </div>
            </>
          )}
        </div>
      )}
      <div className="gd-actions">
        <button type="button" className="btn ghost" onClick={onClose}>
          {t("common.cancel")}
        </button>
        <button type="button" className="btn primary" disabled={pushing} onClick={push}>
          <ArrowUp size={14} />
          {pushing ? t("push.pushing") : t("push.push")}
        </button>
      </div>
    </Modal>
  );
}
