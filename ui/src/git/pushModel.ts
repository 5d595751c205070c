// The push dialog's groups and picking, apart from the view.
import { countKey, type TextKey, type Translate } from "../i18n";
import type { Analysis, Chantier, Pending } from "./api";

export function groupsOf(pending: Pending | null, analysis: Analysis | null, contents: string): Chantier[] {
  if (analysis && analysis.chantiers.length) return analysis.chantiers;
  if (pending && pending.commits.length) return [{ label: contents, detail: "", hashes: pending.commits.map((c) => c.hash) }];
  return [];
}

// The back end's own words for a group without a theme, and for a failed grouping's answer:
// shown in the page's language.
const GROUP_WORDS: Record<string, TextKey> = { Contenu: "push.contents", Autres: "push.others" };
const UNREADABLE = /^unreadable answer \((\d+) characters\)$/;

export function groupLabel(label: string, t: Translate): string {
  const key = GROUP_WORDS[label];
  return key ? t(key) : label;
}

export function analysisError(error: string, t: Translate): string {
  const m = UNREADABLE.exec(error);
  return m ? t(countKey("push.unreadableAnswer", Number(m[1])), { count: Number(m[1]) }) : error;
}

/** The hashes of a group in drawing order: under a pick, the lit ones first, each part in its order. */
export function ordered(hashes: string[], lit: Set<string> | null): string[] {
  if (!lit) return hashes;
  const on: string[] = [];
  const off: string[] = [];
  for (const h of hashes) (lit.has(h) ? on : off).push(h);
  return on.length === 0 || off.length === 0 ? hashes : on.concat(off);
}

export type Pick = { kind: "commit" | "file"; id: string } | null;

/** Which commits and files stay lit under a pick; null means every one. */
export function lit(touches: Record<string, string[]>, pick: Pick): { commits: Set<string> | null; files: Set<string> | null } {
  if (!pick) return { commits: null, files: null };
  if (pick.kind === "commit") return { commits: null, files: new Set(touches[pick.id] ?? []) };
  const commits = new Set<string>();
  for (const hash in touches) if (touches[hash].includes(pick.id)) commits.add(hash);
  return { commits, files: null };
}

/** How many outgoing commits touch each path, in one pass. */
export function touchCounts(touches: Record<string, string[]>): Map<string, number> {
  const out = new Map<string, number>();
  for (const hash in touches) for (const path of touches[hash]) out.set(path, (out.get(path) ?? 0) + 1);
  return out;
}

export const splitPath = (path: string): [string, string] => {
  const i = path.lastIndexOf("/");
  return i < 0 ? ["", path] : [path.slice(0, i + 1), path.slice(i + 1)];
};
