import { useEffect, useRef, useState } from "react";
import { GitCommitHorizontal } from "lucide-react";
import { Modal } from "../components/Modal";
import { errorText } from "../lib/errors";
import { useTexts } from "../i18n";
import { branchLabel, gitApi, type Repo } from "./api";
import "./git.css";

const PILLS: Record<string, string> = { M: "changed", A: "added", D: "deleted", R: "renamed", "??": "nouveau" };
export const statusPill = (status: string) => PILLS[status] ?? status;
const files = (n: number) => `${n} fichier${n > 1 ? "s" : ""}`;
const key = (repo: Repo, path: string) => `${repo.path} ${path}`;
export const refOf = (repo: Repo, hash: string) => (repo.path === "" ? hash : `${repo.name}@${hash}`);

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
  const [repos, setRepos] = useState<Repo[] | null>(null);
  const [ticked, setTicked] = useState<Set<string>>(new Set());
  const [message, setMessage] = useState(`${task.title}\n\nTask: ${task.id}`);
  const [error, setError] = useState<string | null>(null);
  const [committing, setCommitting] = useState(false);
  // References committed by this dialog, by repository path: a retry skips those.
  const done = useRef(new Map<string, string>());
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    gitApi.repos(projectId).then(
      (list) => {
        if (!alive.current) return;
        const changed = (Array.isArray(list) ? list : []).filter((r) => r.changes.length > 0);
        setRepos(changed);
        setTicked(new Set(changed.flatMap((r) => r.changes.map((c) => key(r, c.path)))));
      },
      (e) => alive.current && setError(errorText(e)),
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
        setError(errorText(e));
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
      const paths = repo.changes.filter((c) => ticked.has(key(repo, c.path))).map((c) => c.path);
      if (!paths.length) continue;
      try {
        const hash = await gitApi.commit(projectId, repo.path, message, paths);
        done.current.set(repo.path, refOf(repo, String(hash).trim()));
      } catch (e) {
        if (!alive.current) return;
        const already = refsInOrder(repos);
        setError(errorText(e) + (already.length ? "\n\n" + t("commit.already", { refs: already.join(", ") }) : ""));
        setCommitting(false);
        return;
      }
    }
    await record(repos);
  };

  const skip = async () => {
    setCommitting(true);
    try {
      await onSkip();
    } catch (e) {
      if (alive.current) {
        setError(errorText(e));
        setCommitting(false);
      }
    }
  };

  const count = repos ? repos.reduce((n, r) => n + r.changes.filter((c) => ticked.has(key(r, c.path))).length, 0) : 0;
  // Once every ticked repository is committed, the button only records the references again.
  const allDone =
    !!repos &&
    done.current.size > 0 &&
    repos.every((r) => done.current.has(r.path) || !r.changes.some((c) => ticked.has(key(r, c.path))));
  const toggle = (k: string) => {
    const next = new Set(ticked);
    if (next.has(k)) next.delete(k);
    else next.add(k);
    setTicked(next);
  };

  return (
    <Modal
      title={t("commit.title")}
      subtitle={t("commit.subtitle")}
      onClose={onClose}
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
            <button type="button" className="btn ghost" onClick={onClose}>
              {t("common.cancel")}
            </button>
            <button
              type="button"
              className="btn primary"
              data-testid="commit-go"
              disabled={committing || (!allDone && (count === 0 || !message.trim()))}
              onClick={allDone ? () => ((setCommitting(true), setError(null)), record(repos)) : commit}
            >
              <GitCommitHorizontal size={14} />
              {committing ? "Commit…" : `Commiter ${files(count)}`}
            </button>
          </div>
        ))
      }
    >
      {error && (
        <pre className="gd-error" data-testid="commit-error">
          {error}
        </pre>
      )}
      {repos && repos.length === 0 && <p className="gd-note">{t("commit.nothing")}</p>}
      {repos && repos.length > 0 && (
        <>
          <div className="gd-repos">
            {repos.map((r) => (
              <section key={r.path} className="gd-repo" data-testid={`repo-${r.path || "."}`}>
                <div className="gd-repo-head">
                  <span className="gd-repo-name">{r.name}</span>
                  <span className="pill">{branchLabel(r, t)}</span>
                  <span className="gd-faint">{files(r.changes.length)}</span>
                </div>
                {r.changes.map((c) => (
                  <label key={c.path} className="gd-change">
                    <input type="checkbox" checked={ticked.has(key(r, c.path))} onChange={() => toggle(key(r, c.path))} />
                    <span className={`gd-status s-${statusPill(c.status)}`}>{statusPill(c.status)}</span>
                    <span className="gd-path" title={c.path}>
                      <bdi>{c.path}</bdi>
                    </span>
                  </label>
                ))}
              </section>
            ))}
          </div>
          <label className="gd-label" htmlFor="commit-message">
            {t("commit.message")}
          </label>
          <textarea id="commit-message" className="gd-message" rows={4} value={message} onChange={(e) => setMessage(e.target.value)} />
        </>
      )}
    </Modal>
  );
}
