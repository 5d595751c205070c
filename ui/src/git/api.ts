// The git commands of the panel, the history and the dialogs. Each passes the command's result or error text unchanged.
import { useCallback, useEffect, useRef, useState } from "react";
import { invoke, listen, listenWithDisposer } from "../bridge";
import type { TextKey, Translate } from "../i18n";
import { quietly } from "../quietly";

export interface Change {
  status: string;
  path: string;
}
export interface Repo {
  path: string;
  name: string;
  branch: string;
  /** The short hash of a detached HEAD ("branch" is then "HEAD"); null on a branch. */
  detached?: string | null;
  ahead: number | null;
  behind: number | null;
  changes: Change[];
  /** The seconds after which its status read was given up: its changes are unknown. */
  statusTimeout?: number | null;
}
/** One repository's fetch, told as it ends ("git://fetch"); `repo` is its status read just after. */
export interface FetchEnd {
  runId: string;
  path: string;
  name: string;
  outcome: "fetched" | "failed" | "timedOut" | "stopped";
  error: string | null;
  repo: Repo | null;
  limitSeconds: number;
}
export interface Commit {
  hash: string;
  date: string;
  author: string;
  subject: string;
}
export interface FileStat {
  path: string;
  added: number;
  deleted: number;
  binary: boolean;
  commits?: number;
}
export interface Pending {
  commits: Commit[];
  files: FileStat[];
  tally: { commits: number; files: number; insertions: number; deletions: number };
  /** Read apart (`git_pending_touches`); a record that carries them is taken as it is. */
  touches?: Record<string, string[]>;
}
export interface Incoming {
  commits: Commit[];
  files: FileStat[];
}
export interface Chantier {
  label: string;
  detail: string;
  hashes: string[];
}
export interface Analysis {
  headline: string;
  chantiers: Chantier[];
  error: string | null;
}

/** The branch a repository's pill names: "detached at <hash>" for a detached HEAD. */
export const branchLabel = (r: Pick<Repo, "branch" | "detached">, t: Translate) =>
  r.detached ? t("git.detached", { hash: r.detached }) : r.branch;

let runs = 0;
/** An id for one commit, push or pull, by which `cancel` stops it. */
export const newRunId = () => `page-${Date.now().toString(36)}-${++runs}`;

/** Told while a change of ours waits for another on the same repository ("commit", "push", "pull"), then null. */
export interface RunWaiting {
  runId: string;
  waiting: string | null;
}

export const gitApi = {
  repos: (projectId: string) => invoke<Repo[]>("git_repos", { projectId }),
  reposCached: (projectId: string) => invoke<Repo[]>("git_repos_cached", { projectId }),
  /** Each repository's end comes apart as "git://fetch" while the others run; `cancel(runId)` stops it. */
  fetch: (projectId: string, runId?: string) => invoke<Repo[]>("git_fetch", { projectId, runId }),
  log: (projectId: string, repo: string, limit: number) => invoke<Commit[]>("git_log", { projectId, repo, limit }),
  show: (projectId: string, repo: string, hash: string) => invoke<string>("git_show", { projectId, repo, hash }),
  commit: (projectId: string, repo: string, message: string, paths: string[], runId?: string) =>
    invoke<string>("git_commit", { projectId, repo, message, paths, runId }),
  /** Stops the commit, push or pull of that id; its own call then fails with what the repository was left in. */
  cancel: (runId: string) => invoke<boolean>("git_cancel", { runId }),
  incoming: (projectId: string, repo: string) => invoke<Incoming>("git_incoming", { projectId, repo }),
  pull: (projectId: string, repo: string, runId?: string) => invoke<unknown>("git_pull", { projectId, repo, runId }),
  pending: (projectId: string, repo: string) => invoke<Pending>("git_pending", { projectId, repo }),
  /** Per outgoing commit (by abbreviated hash), the paths it touches. */
  touches: (projectId: string, repo: string) => invoke<Record<string, string[]>>("git_pending_touches", { projectId, repo }),
  analysis: (projectId: string, repo: string) => invoke<Analysis>("git_pending_analysis", { projectId, repo }),
  push: (projectId: string, repo: string, runId?: string) => invoke<unknown>("git_push", { projectId, repo, runId }),
  /** The repository's own commands (hooks, configured commands) that a commit, push or fetch runs, as git names them. */
  ownCommands: (projectId: string, repo: string, kind: "commit" | "push" | "fetch") =>
    invoke<string[]>("git_own_commands", { projectId, repo, kind }),
};

/** Follows the ends of fetches' repositories as they come ("git://fetch"); answers the disposer. */
export const followFetchEnds = (handler: (end: FetchEnd) => void) =>
  listenWithDisposer(
    listen<FetchEnd>("git://fetch", (e) => {
      if (e.payload) handler(e.payload);
    }),
  );

/**
 * One commit, push or pull at a time that the person can stop: `start` hands the call a fresh run
 * id; `waiting` names the change it queues behind on the same repository; `cancel` stops it (its
 * call then fails with what the repository was left in); `stopping` is true from then on.
 */
export function useGitRun() {
  const id = useRef<string | null>(null);
  const [waiting, setWaiting] = useState<string | null>(null);
  const [stopping, setStopping] = useState(false);
  useEffect(
    () =>
      listenWithDisposer(
        listen<RunWaiting>("git://run", (e) => {
          if (e.payload && e.payload.runId === id.current) setWaiting(e.payload.waiting);
        }),
      ),
    [],
  );
  const start = useCallback(<T>(call: (runId: string) => Promise<T>): Promise<T> => {
    const runId = newRunId();
    id.current = runId;
    setStopping(false);
    const done = () => {
      if (id.current === runId) {
        id.current = null;
        setWaiting(null);
      }
    };
    return call(runId).finally(done);
  }, []);
  const cancel = useCallback(() => {
    const runId = id.current;
    if (!runId) return false;
    setStopping(true);
    gitApi.cancel(runId).catch(quietly("the change runs on and its own end shows; the stop can be pressed again"));
    return true;
  }, []);
  // A dialog closed while its change runs stops it.
  useEffect(
    () => () => {
      if (id.current) gitApi.cancel(id.current).catch(quietly("the dialog is gone; the change's own end is in the log"));
    },
    [],
  );
  return { start, cancel, waiting, stopping };
}

/** The key of the kind of change a run waits behind. */
const WAITING: Record<string, TextKey> = { commit: "git.waitingCommit", push: "git.waitingPush", pull: "git.waitingPull" };
export const waitingKey = (kind: string): TextKey => WAITING[kind] ?? "git.waitingCommit";
