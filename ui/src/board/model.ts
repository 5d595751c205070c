// The board's derived views of the task list: card order, lens chips, progress, the side list.
import { formatDate } from "../i18n";
import type { Task } from "../tasks/model";

const BOARD_RANK: Record<string, number> = {
  bloquee: 0,
  cadrage: 1,
  a_valider: 2,
  en_cours: 3,
  en_attente: 4,
  echouee: 4,
  terminee: 5,
};

const LIST_RANK: Record<string, number> = { bloquee: 0, cadrage: 1, a_valider: 2, en_cours: 3, en_attente: 4 };

const isClosed = (t: Task) => t.state === "terminee" || t.state === "echouee";
const byUpdatedDesc = (a: Task, b: Task) => (a.updated < b.updated ? 1 : a.updated > b.updated ? -1 : 0);

/**
 * The ids of the tasks whose chain of parents leads back to themselves (a task that is its own
 * parent included): no walk down from the top reaches them. Each task is walked up once.
 */
export function onParentCycle(tasks: Task[]): Set<string> {
  const byId = new Map(tasks.map((t) => [t.id, t]));
  const done = new Set<string>();
  const out = new Set<string>();
  for (const start of tasks) {
    if (done.has(start.id)) continue;
    const path: string[] = [];
    const onPath = new Set<string>();
    let at: Task | undefined = start;
    while (at && !done.has(at.id)) {
      if (onPath.has(at.id)) {
        for (let i = path.indexOf(at.id); i < path.length; i++) out.add(path[i]);
        break;
      }
      onPath.add(at.id);
      path.push(at.id);
      at = at.parent ? byId.get(at.parent) : undefined;
    }
    for (const id of path) done.add(id);
  }
  return out;
}

/**
 * Tasks without a parent, those whose parent is gone (a deleted goal leaves its grand-children
 * behind) and those on a cycle of parents: they stay in sight, where they can be opened and
 * closed, and every other task is below one of them.
 */
export function topLevel(tasks: Task[]): Task[] {
  const ids = new Set(tasks.map((t) => t.id));
  let cycle: Set<string> | null = null;
  return tasks.filter((t) => !t.parent || !ids.has(t.parent) || (cycle ??= onParentCycle(tasks)).has(t.id));
}

/** The list with each id once (its first record): a card and a row per task, whatever the files do. */
export function oneById(tasks: Task[]): Task[] {
  const seen = new Set<string>();
  let dup = false;
  const out = tasks.filter((t) => {
    if (seen.has(t.id)) return !(dup = true);
    seen.add(t.id);
    return true;
  });
  return dup ? out : tasks;
}

/**
 * The first running task below `id`, at any depth, nearest levels first, with the direct sub-task
 * of `id` it is under (itself when it is one); a cycle of parents ends the walk.
 */
export function runningUnder(id: string, byParent: Map<string, Task[]>): { task: Task; via: string } | null {
  const seen = new Set([id]);
  let level: Array<[string, string]> = [[id, ""]];
  while (level.length) {
    const next: Array<[string, string]> = [];
    for (const [parent, via] of level)
      for (const k of byParent.get(parent) ?? []) {
        if (seen.has(k.id)) continue;
        if (k.state === "en_cours") return { task: k, via: via || k.id };
        seen.add(k.id);
        next.push([k.id, via || k.id]);
      }
    level = next;
  }
  return null;
}
/** Whether a task below `id`, at any depth, is running. */
export function runningBelow(tasks: Task[], id: string, kids?: Map<string, Task[]>): boolean {
  return runningUnder(id, kids ?? kidsByParent(tasks)) !== null;
}
// A task that names itself as its parent is not its own sub-task.
export const kidsOf = (tasks: Task[], id: string) => tasks.filter((t) => t.parent === id && t.id !== id);
export const waitingCount = (tasks: Task[]) => tasks.filter((t) => t.state === "a_valider").length;

/** The cards of the grid: top-level tasks under the lens, by board rank then newest first. */
export function cards(tasks: Task[], lens: string | null): Task[] {
  return topLevel(tasks)
    .filter((t) => lens === null || t.domain.includes(lens))
    .sort((a, b) => (BOARD_RANK[a.state] ?? 4) - (BOARD_RANK[b.state] ?? 4) || byUpdatedDesc(a, b));
}

/** Domain ids carried by top-level tasks, with their counts, in locale order. */
export function lensCounts(tasks: Task[]): Array<{ id: string; count: number }> {
  const counts = new Map<string, number>();
  for (const t of topLevel(tasks)) for (const d of new Set(t.domain)) counts.set(d, (counts.get(d) ?? 0) + 1);
  return [...counts.keys()].sort((a, b) => a.localeCompare(b)).map((id) => ({ id, count: counts.get(id)! }));
}

/** [done or to-check, all] of the sub-tasks, or null without any. */
export function kidProgress(kids: Task[]): [number, number] | null {
  if (!kids.length) return null;
  return [kids.filter((k) => k.state === "terminee" || k.state === "a_valider").length, kids.length];
}

/** The hue of a domain pill, from its text. */
export function pillHue(text: string): number {
  let hue = 0;
  for (let i = 0; i < text.length; i++) hue = (hue * 31 + text.charCodeAt(i)) % 360;
  return hue;
}

/** The side list: open tasks by list rank, then those closed today. */
export function listGroups(tasks: Task[], today: string): { open: Task[]; closed: Task[] } {
  const top = topLevel(tasks);
  const open = top.filter((t) => !isClosed(t)).sort((a, b) => (LIST_RANK[a.state] ?? 4) - (LIST_RANK[b.state] ?? 4) || byUpdatedDesc(a, b));
  // A closed task with a running task below stays listed whatever its day: nothing running is out of sight.
  let kids: Map<string, Task[]> | null = null;
  const closed = top
    .filter((t) => isClosed(t) && (t.updated.slice(0, 10) === today || runningBelow(tasks, t.id, (kids ??= kidsByParent(tasks)))))
    .sort(byUpdatedDesc);
  return { open, closed };
}

/** "d/n" of the sub-tasks and "{n} with no task" of the frontier, joined; "" when neither. */
export function listProgress(task: Task, kids: Task[], noTaskYet: (n: number) => string): string {
  const parts: string[] = [];
  const p = kidProgress(kids);
  if (p) parts.push(`${p[0]}/${p[1]}`);
  if (task.frontier.length) parts.push(noTaskYet(task.frontier.length));
  return parts.join(" · ");
}

/**
 * The answer of a reload with the previous objects kept for the tasks that did not change, and
 * the previous list itself when nothing did: memoised cards then skip every unchanged task.
 */
export function keepUnchanged(prev: Task[], next: Task[]): Task[] {
  const before = new Map(prev.map((t) => [t.id, t]));
  let same = prev.length === next.length;
  const out = next.map((t, i) => {
    const old = before.get(t.id);
    const kept = old && JSON.stringify(old) === JSON.stringify(t) ? old : t;
    if (kept !== prev[i]) same = false;
    return kept;
  });
  return same ? prev : out;
}

/** Direct sub-tasks by parent id, one pass; a parent's array is the previous one while its kids are. */
export function kidsByParent(tasks: Task[], prev?: Map<string, Task[]>): Map<string, Task[]> {
  const out = new Map<string, Task[]>();
  for (const t of tasks) {
    if (!t.parent || t.parent === t.id) continue;
    const list = out.get(t.parent);
    if (list) list.push(t);
    else out.set(t.parent, [t]);
  }
  if (prev)
    for (const [id, list] of out) {
      const old = prev.get(id);
      if (old && old.length === list.length && old.every((k, i) => k === list[i])) out.set(id, old);
    }
  return out;
}

/**
 * A task's time stamp ("2030-01-01T10:00:00", local time) as the page's language writes a date and
 * time; a stamp that is not one is shown as it is.
 */
export function stampText(stamp: string, lang: string): string {
  const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2}))?/.exec(stamp);
  if (!m) return stamp;
  const at = new Date(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +(m[6] ?? 0));
  if (Number.isNaN(at.getTime())) return stamp;
  return formatDate(at, { dateStyle: "medium", timeStyle: "short" }, lang);
}

/** The list without a task and its direct sub-tasks, as shown right after a delete. */
export const withoutTask = (tasks: Task[], id: string) => tasks.filter((t) => t.id !== id && t.parent !== id);
