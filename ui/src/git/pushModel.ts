// The push dialog's groups and picking, apart from the view.
import type { Analysis, Chantier, Pending } from "./api";

export function groupsOf(pending: Pending | null, analysis: Analysis | null, contents: string): Chantier[] {
  if (analysis && analysis.chantiers.length) return analysis.chantiers;
  if (pending && pending.commits.length) return [{ label: contents, detail: "", hashes: pending.commits.map((c) => c.hash) }];
  return [];
}

export type Pick = { kind: "commit" | "file"; id: string } | null;

/** Which commits and files stay lit under a pick; null means every one. */
export function lit(pending: Pending, pick: Pick): { commits: Set<string> | null; files: Set<string> | null } {
  if (!pick) return { commits: null, files: null };
  if (pick.kind === "commit") return { commits: null, files: new Set(pending.touches[pick.id] ?? []) };
  const commits = new Set(Object.entries(pending.touches).filter(([, paths]) => paths.includes(pick.id)).map(([h]) => h));
  return { commits, files: null };
}

export const splitPath = (path: string): [string, string] => {
  const i = path.lastIndexOf("/");
  return i < 0 ? ["", path] : [path.slice(0, i + 1), path.slice(i + 1)];
};
