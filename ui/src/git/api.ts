// The git commands of the panel, the history and the dialogs. Each passes the command's result or error text unchanged.
import { invoke } from "../bridge";
import type { Translate } from "../i18n";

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

export const gitApi = {
  repos: (projectId: string) => invoke<Repo[]>("git_repos", { projectId }),
  reposCached: (projectId: string) => invoke<Repo[]>("git_repos_cached", { projectId }),
  fetch: (projectId: string) => invoke<Repo[]>("git_fetch", { projectId }),
  log: (projectId: string, repo: string, limit: number) => invoke<Commit[]>("git_log", { projectId, repo, limit }),
  show: (projectId: string, repo: string, hash: string) => invoke<string>("git_show", { projectId, repo, hash }),
  commit: (projectId: string, repo: string, message: string, paths: string[]) =>
    invoke<string>("git_commit", { projectId, repo, message, paths }),
  incoming: (projectId: string, repo: string) => invoke<Incoming>("git_incoming", { projectId, repo }),
  pull: (projectId: string, repo: string) => invoke<unknown>("git_pull", { projectId, repo }),
  pending: (projectId: string, repo: string) => invoke<Pending>("git_pending", { projectId, repo }),
  /** Per outgoing commit (by abbreviated hash), the paths it touches. */
  touches: (projectId: string, repo: string) => invoke<Record<string, string[]>>("git_pending_touches", { projectId, repo }),
  analysis: (projectId: string, repo: string) => invoke<Analysis>("git_pending_analysis", { projectId, repo }),
  push: (projectId: string, repo: string) => invoke<unknown>("git_push", { projectId, repo }),
};
