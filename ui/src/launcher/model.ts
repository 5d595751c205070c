// The launcher's derived lists. The back end answers projects in display order; these
// functions only partition that order, they never re-sort projects.
import type { Project } from "../lib/api";
import { countKey, type TextKey, type Translate } from "../i18n";

export interface Listed extends Project {
  path: string;
  status: "active" | "archived";
  lastOpenedAt: number | null;
  missing: boolean;
  accent: number;
  group: string;
}

export interface IconInfo {
  src: string | null;
  custom: boolean;
}

export interface Bucket {
  /** The trimmed group name; empty for the projects without a group. */
  name: string;
  projects: Listed[];
}

export const DAY_MS = 24 * 60 * 60 * 1000;
export const UNTOUCHED_DAYS = 30;

const collator = new Intl.Collator("fr");

/** The answer of a registry command as a list; anything else is not a list. */
export function asList(answer: unknown): Listed[] {
  if (!Array.isArray(answer)) throw new Error("list expected");
  return answer as Listed[];
}

const groupOf = (p: Listed) => (typeof p.group === "string" ? p.group.trim() : "");

// Lower-cased name and path, computed once per record: the list object of an answer is
// kept until the next answer, so every keystroke of the filter reuses them.
const haystacks = new WeakMap<Listed, { name: string; path: string }>();
function haystack(p: Listed) {
  let h = haystacks.get(p);
  if (!h) {
    h = { name: String(p.name ?? "").toLowerCase(), path: String(p.path ?? "").toLowerCase() };
    haystacks.set(p, h);
  }
  return h;
}

export function filterProjects(projects: Listed[], filter: string): Listed[] {
  const needle = filter.trim().toLowerCase();
  if (!needle) return projects;
  return projects.filter((p) => {
    const h = haystack(p);
    return h.name.includes(needle) || h.path.includes(needle);
  });
}

/** Active projects by group, groups in French collation, the ungrouped bucket last. */
export function bucketsOf(active: Listed[]): Bucket[] {
  const byName = new Map<string, Listed[]>();
  for (const p of active) {
    const g = groupOf(p);
    let list = byName.get(g);
    if (!list) byName.set(g, (list = []));
    list.push(p);
  }
  const named = [...byName.keys()].filter((n) => n !== "").sort(collator.compare);
  const out = named.map((name) => ({ name, projects: byName.get(name)! }));
  const loose = byName.get("");
  if (loose) out.push({ name: "", projects: loose });
  return out;
}

/** Every group in use, archived projects included, whatever the filter. */
export function groupNamesOf(projects: Listed[]): string[] {
  const names = new Set<string>();
  for (const p of projects) {
    const g = groupOf(p);
    if (g) names.add(g);
  }
  return [...names].sort(collator.compare);
}

export function missingOf(projects: Listed[]): Listed[] {
  return projects.filter((p) => p.missing === true && p.status === "active");
}

/** Active, present, and never opened or opened more than 30 whole days ago (exactly 30 is not). */
export function untouchedOf(projects: Listed[], now: number): Listed[] {
  return projects.filter(
    (p) =>
      p.status === "active" &&
      p.missing !== true &&
      (p.lastOpenedAt === null || p.lastOpenedAt === undefined || now - p.lastOpenedAt > UNTOUCHED_DAYS * DAY_MS),
  );
}

export function ageText(lastOpenedAt: number | null | undefined, now: number, t: Translate): string {
  if (lastOpenedAt === null || lastOpenedAt === undefined) return t("time.never");
  const d = Math.trunc((now - lastOpenedAt) / DAY_MS);
  if (d <= 0) return t("time.today");
  if (d === 1) return t("time.yesterday");
  const ago = (key: TextKey, n: number) => t(countKey(key, n), { n });
  if (d < 7) return ago("time.days", d);
  if (d < 30) return ago("time.weeks", Math.floor(d / 7));
  if (d < 365) return ago("time.months", Math.floor(d / 30));
  return ago("time.years", Math.floor(d / 365));
}

/** The base name, or the base name with " 2", " 3"… when it is taken. */
export function freeGroupName(base: string, taken: readonly string[]): string {
  if (!taken.includes(base)) return base;
  for (let n = 2; ; n++) {
    const name = `${base} ${n}`;
    if (!taken.includes(name)) return name;
  }
}

export function accentOf(p: Listed): number {
  return Number.isInteger(p.accent) && p.accent >= 0 && p.accent < 12 ? p.accent : 0;
}
