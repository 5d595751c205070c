import { memo, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { GitCommitHorizontal, TriangleAlert } from "lucide-react";
import { Modal } from "../components/Modal";
import { ErrorLine } from "../components/ErrorLine";
import { errorText } from "../lib/errors";
import { countKey, formatNumber, useLanguage, useTexts, type TextKey, type Translate } from "../i18n";
import { branchLabel, gitApi, useGitRun, waitingKey, type Change, type Repo } from "./api";
import { VirtualRows } from "./VirtualRows";
import { OwnCommandsLine, useOwnCommands } from "./OwnCommands";
import "./git.css";

// The height of every line of the change list: it draws only the lines in view.
export const CHANGE_ROW_HEIGHT = 26;
type Line = { kind: "repo"; repo: Repo } | { kind: "change"; repo: Repo; change: Change };

const PILLS: Record<string, TextKey> = {
  M: "commit.pillChanged",
  A: "commit.pillAdded",
  D: "commit.pillDeleted",
  R: "commit.pillRenamed",
  "??": "commit.pillNew",
};
/** A change's status in the page's words; a status git has no word for here, as git wrote it. */
export const statusPill = (status: string, t: Translate) => (PILLS[status] ? t(PILLS[status]) : status);
/** A repository of its own inside this one: git lists it, untracked, as a folder ("lib/"). */
export const nestedRepo = (c: Change) => c.status === "??" && c.path.endsWith("/");
const files = (n: number, lang: string, t: Translate) => t(countKey("commit.files", n, lang), { count: formatNumber(n, undefined, lang) });
const key = (repo: Repo, path: string) => `${repo.path} ${path}`;
export const refOf = (repo: Repo, hash: string) => (repo.path === "" ? hash : `${repo.name}@${hash}`);

const ChangeLine = memo(function ChangeLine({
  id,
  change,
  ticked,
  onToggle,
}: {
  id: string;
  change: Change;
  ticked: boolean;
  onToggle: (id: string) => void;
}) {
  const t = useTexts();
  const nested = nestedRepo(change);
  const pill = nested ? t("commit.nestedPill") : statusPill(change.status, t);
  return (
    <label className="gd-change" data-nested={nested ? "" : undefined}>
      <input type="checkbox" checked={ticked} onChange={() => onToggle(id)} />
      <span className={`gd-status s-${nested ? "nested" : change.status === "??" ? "new" : change.status}`}>{pill}</span>
      <span className="gd-path" title={change.path}>
        <bdi>{change.path}</bdi>
      </span>
    </label>
  );
});

export interface CommitConfirmProps {
  task: { id: string; title: string };
  projectId: string;
  onClose: () => void;
  /** Records the references on the task; a rejection keeps the dialog open with its text. */
  onCommitted: (refs: string) => Promise<unknown> | void;
  onSkip: () => Promise<unknown> | void;
}

export function CommitConfirm({ task, projectId, onClose, onCommitted, onSkip }: CommitConfirmProps) {
  const t = useTexts();
  const lang = useLanguage();
  const [repos, setRepos] = useState<Repo[] | null>(null);
  // Every change starts ticked: the few that are unticked are kept, so a click costs the same at
  // 22,000 changes as at one.
  const [unticked, setUnticked] = useState<Set<string>>(new Set());
  // The repository being committed and its number of files, while a commit runs.
  const [progress, setProgress] = useState<{ repo: string; count: number } | null>(null);
  const [message, setMessage] = useState(`${task.title}\n\nTask: ${task.id}`);
  const [error, setError] = useState<string | null>(null);
  const [committing, setCommitting] = useState(false);
  // References committed by this dialog, by repository path: a retry skips those.
  const done = useRef(new Map<string, string>());
  const alive = useRef(true);
  const run = useGitRun();
  const stopped = useRef(false);
  // The commits git had recorded when a stop came: they stand, and the task moves on with them
  // once the person has read so.
  const [late, setLate] = useState<string[] | null>(null);
  const own = useOwnCommands(projectId, repos, "commit");

  useEffect(() => {
    alive.current = true;
    gitApi.repos(projectId).then(
      (list) => {
        if (!alive.current) return;
        const changed = (Array.isArray(list) ? list : []).filter((r) => r.changes.length > 0);
        setRepos(changed);
        // A nested repository would be committed as a bare link to its commit: never by default.
        setUnticked(new Set(changed.flatMap((r) => r.changes.filter(nestedRepo).map((c) => key(r, c.path)))));
      },
      (e) => alive.current && setError(errorText(e, { peer: true })),
    );
    return () => {
      alive.current = false;
    };
  }, [projectId]);

  const refsInOrder = (list: Repo[]) => list.flatMap((r) => (done.current.has(r.path) ? [done.current.get(r.path)!] : []));

  const record = async (list: Repo[]) => {
    try {
      await onCommitted(refsInOrder(list).join(", "));
    } catch (e) {
      if (alive.current) {
        setError(errorText(e, { peer: true }));
        setCommitting(false);
      }
    }
  };

  const commit = async () => {
    if (!repos) return;
    setCommitting(true);
    setError(null);
    for (const repo of repos) {
      if (done.current.has(repo.path)) continue;
      const paths = repo.changes.filter((c) => !unticked.has(key(repo, c.path))).map((c) => c.path);
      if (!paths.length) continue;
      setProgress({ repo: repo.name, count: paths.length });
      stopped.current = false;
      try {
        const hash = await run.start((id) => gitApi.commit(projectId, repo.path, message, paths, id));
        done.current.set(repo.path, refOf(repo, String(hash).trim()));
        if (stopped.current) {
          // Stopped too late: what git recorded stands; nothing more is started.
          if (!alive.current) return;
          setProgress(null);
          setLate(refsInOrder(repos));
          setCommitting(false);
          return;
        }
      } catch (e) {
        if (!alive.current) return;
        setProgress(null);
        const already = refsInOrder(repos);
        setError(
          errorText(e, { peer: true }) +
            (already.length ? "\n\n" + t("commit.already", { refs: already.join(", ") }) : "") +
            (stopped.current ? "\n\n" + t("commit.taskOpen") : ""),
        );
        setCommitting(false);
        return;
      }
    }
    // A dialog closed meanwhile stopped the commit: the task is not closed behind the person's back.
    if (!alive.current) return;
    setProgress(null);
    await record(repos);
  };

  const skip = async () => {
    setCommitting(true);
    try {
      await onSkip();
    } catch (e) {
      if (alive.current) {
        setError(errorText(e, { peer: true }));
        setCommitting(false);
      }
    }
  };

  // While git runs, Cancel (and closing) stops it and keeps the dialog to say what happened.
  const running = progress !== null;
  const cancel = () => {
    // The commit stands: closing moves the task on with it, as its button does.
    if (late && allDone) return void ((setCommitting(true), setError(null)), record(repos ?? []));
    if (!running) return onClose();
    stopped.current = true;
    run.cancel();
  };
  const detached = (repos ?? []).filter((r) => r.detached);
  const nested = (repos ?? []).flatMap((r) => r.changes.filter(nestedRepo).map((c) => ({ repo: r, path: c.path })));

  const ticked = useCallback((r: Repo, c: Change) => !unticked.has(key(r, c.path)), [unticked]);
  const count = useMemo(() => (repos ? repos.reduce((n, r) => n + r.changes.length, 0) - unticked.size : 0), [repos, unticked]);
  // Once every ticked repository is committed, the button only records the references again.
  const allDone = !!repos && done.current.size > 0 && repos.every((r) => done.current.has(r.path) || !r.changes.some((c) => ticked(r, c)));
  const toggle = useCallback(
    (k: string) =>
      setUnticked((prev) => {
        const next = new Set(prev);
        if (next.has(k)) next.delete(k);
        else next.add(k);
        return next;
      }),
    [],
  );
  const lines = useMemo(() => {
    const out: Line[] = [];
    for (const r of repos ?? []) {
      out.push({ kind: "repo", repo: r });
      for (const c of r.changes) out.push({ kind: "change", repo: r, change: c });
    }
    return out;
  }, [repos]);

  return (
    <Modal
      title={t("commit.title")}
      subtitle={t("commit.subtitle")}
      onClose={cancel}
      footer={
        repos &&
        (repos.length === 0 ? (
          <div className="gd-actions">
            <button type="button" className="btn ghost" onClick={onClose}>
              {t("common.cancel")}
            </button>
            <button type="button" className="btn primary" disabled={committing} onClick={skip}>
              {t("commit.closeOut")}
            </button>
          </div>
        ) : (
          <div className="gd-actions">
            <button type="button" className="btn ghost" data-testid="commit-cancel" disabled={running && run.stopping} onClick={cancel}>
              {running && run.stopping ? t("commit.stopping") : t("common.cancel")}
            </button>
            <button
              type="button"
              className="btn primary"
              data-testid="commit-go"
              disabled={committing || (!allDone && (count === 0 || !message.trim()))}
              onClick={allDone ? () => ((setCommitting(true), setError(null)), record(repos)) : commit}
            >
              <GitCommitHorizontal size={14} />
              {committing
                ? t("commit.committing")
                : late && allDone
                  ? t("commit.lateGo")
                  : t("commit.go", { files: files(count, lang, t) })}
            </button>
          </div>
        ))
      }
    >
      {error && (
        <ErrorLine className="gd-above" data-testid="commit-error">
          {error}
        </ErrorLine>
      )}
      {late && (
        <p className="gd-note gd-above" data-testid="commit-late">
          {t("commit.late", { refs: late.join(", ") })}
        </p>
      )}
      {repos && repos.length === 0 && <p className="gd-note">{t("commit.nothing")}</p>}
      {repos && repos.length > 0 && (
        <div className="gd-commit-body">
          <OwnCommandsLine found={own} named={repos.length > 1} />
          {nested.map(({ repo: r, path }) => (
            <div className="gd-warn" key={key(r, path)} data-testid="commit-nested">
              <TriangleAlert size={13} />
              <span>{t("commit.nested", { path: r.path ? `${r.name}/${path}` : path })}</span>
            </div>
          ))}
          {detached.map((r) => (
            <div className="gd-warn" key={r.path} data-testid="commit-detached">
              <TriangleAlert size={13} />
              <span>{t("commit.detached", { repo: r.name, hash: r.detached })}</span>
            </div>
          ))}
          <VirtualRows
            items={lines}
            rowHeight={CHANGE_ROW_HEIGHT}
            className="gd-repos"
            testId="commit-changes"
            rowKey={(l) => (l.kind === "repo" ? "r " + l.repo.path : key(l.repo, l.change.path))}
            row={(l) =>
              l.kind === "repo" ? (
                <div className="gd-repo-head" data-testid={`repo-${l.repo.path || "."}`}>
                  <span className="gd-repo-name">{l.repo.name}</span>
                  <span className="pill">{branchLabel(l.repo, t)}</span>
                  <span className="gd-faint">{files(l.repo.changes.length, lang, t)}</span>
                </div>
              ) : (
                <ChangeLine id={key(l.repo, l.change.path)} change={l.change} ticked={ticked(l.repo, l.change)} onToggle={toggle} />
              )
            }
          />
          {progress && (
            <p className="gd-note" data-testid="commit-progress">
              {run.waiting
                ? t("git.waitingFor", { what: t(waitingKey(run.waiting)) })
                : t(countKey("commit.progress", progress.count), {
                    count: formatNumber(progress.count, undefined, lang),
                    repo: progress.repo,
                  })}
            </p>
          )}
          <label className="gd-label" htmlFor="commit-message">
            {t("commit.message")}
          </label>
          <textarea id="commit-message" className="gd-message" rows={4} value={message} onChange={(e) => setMessage(e.target.value)} />
        </div>
      )}
    </Modal>
  );
}
