// The list of conversations as frames of tabs: grouping, moves between and within frames,
// frame weights and the two maps kept in local storage, new ids, the colour palette and the
// notices of finished runs.
import type { ConversationRecord } from "../conversation/model/records";

export const frameKey = (c: Pick<ConversationRecord, "id" | "pane">) => c.pane || c.id;

export interface Frame {
  key: string;
  tabs: ConversationRecord[];
}

/** Frames in the order their first members stand in the list, tabs in list order. */
export function framesOf(list: ConversationRecord[]): Frame[] {
  const frames: Frame[] = [];
  const byKey = new Map<string, Frame>();
  for (const c of list) {
    const key = frameKey(c);
    let f = byKey.get(key);
    if (!f) {
      f = { key, tabs: [] };
      byKey.set(key, f);
      frames.push(f);
    }
    f.tabs.push(c);
  }
  return frames;
}

/** The tab a frame shows: the recorded one when it is a member, else the first. */
export function shownTab(frame: Frame, active: Record<string, string>): string | null {
  const id = active[frame.key];
  if (id && frame.tabs.some((c) => c.id === id)) return id;
  return frame.tabs[0]?.id ?? null;
}

/** Inserts just after `after` when that is in the list, else at the end. */
export function insertAfter(list: ConversationRecord[], record: ConversationRecord, after: string | null): ConversationRecord[] {
  const at = after === null ? -1 : list.findIndex((c) => c.id === after);
  if (at < 0) return [...list, record];
  return [...list.slice(0, at + 1), record, ...list.slice(at + 1)];
}

/** Moves a tab to index `to` among its frame's tabs (past the end: last); null when nothing changes. */
export function moveWithin(list: ConversationRecord[], id: string, to: number): ConversationRecord[] | null {
  const own = list.findIndex((c) => c.id === id);
  if (own < 0) return null;
  const key = frameKey(list[own]);
  const members: number[] = [];
  list.forEach((c, i) => {
    if (frameKey(c) === key) members.push(i);
  });
  const target = members[Math.max(0, Math.min(to, members.length - 1))];
  if (target === own) return null;
  const next = list.slice();
  const [moving] = next.splice(own, 1);
  next.splice(target, 0, moving);
  return next;
}

/** Takes a tab into the frame of `beside`, just before it; null when either is missing or they are one. */
export function regroup(list: ConversationRecord[], id: string, beside: string): ConversationRecord[] | null {
  if (id === beside) return null;
  const moving = list.find((c) => c.id === id);
  const target = list.find((c) => c.id === beside);
  if (!moving || !target) return null;
  const rest = list.filter((c) => c.id !== id);
  const at = rest.indexOf(target);
  return [...rest.slice(0, at), { ...moving, pane: frameKey(target) }, ...rest.slice(at)];
}

/** Index of a tab among its frame's tabs. */
export function indexInFrame(list: ConversationRecord[], id: string): number {
  const c = list.find((x) => x.id === id);
  if (!c) return -1;
  return list.filter((x) => frameKey(x) === frameKey(c)).indexOf(c);
}

// ---- Frame weights

export const MIN_WEIGHT = 0.2;
export const weightOf = (weights: Record<string, number>, key: string) => {
  const w = weights[key];
  return typeof w === "number" && Number.isFinite(w) && w > 0 ? w : 1;
};

export interface BorderDrag {
  left: number;
  right: number;
  /** Pixels per unit of weight. */
  scale: number;
}

export function borderDrag(leftWidth: number, left: number, right: number): BorderDrag {
  return { left, right, scale: Math.max(1, leftWidth / left) };
}

/** The pair's weights after the pointer moved `dx` pixels; neither goes below the floor. */
export function dragWeights(d: BorderDrag, dx: number): [number, number] {
  const total = d.left + d.right;
  const left = Math.min(total - MIN_WEIGHT, Math.max(MIN_WEIGHT, d.left + dx / d.scale));
  return [left, total - left];
}

export const meanWeights = (left: number, right: number): [number, number] => [(left + right) / 2, (left + right) / 2];

// ---- Maps kept in local storage, shared by every window of the page's origin

export const ACTIVE_KEY = "conv:active";
export const WEIGHTS_KEY = "conv:weights";

export function readMap<T>(key: string, valid: (v: unknown) => v is T): Record<string, T> {
  try {
    const v = JSON.parse(localStorage.getItem(key) ?? "null");
    if (!v || typeof v !== "object" || Array.isArray(v)) return {};
    const out: Record<string, T> = {};
    for (const [k, x] of Object.entries(v)) if (valid(x)) out[k] = x;
    return out;
  } catch {
    return {};
  }
}

export const isText = (v: unknown): v is string => typeof v === "string";
export const isWeight = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v) && v > 0;

/**
 * Writes this window's changed entries over what is stored now, so that another window's
 * entries written since this one read the map are kept. Returns the merged map.
 */
export function writeMerged<T>(key: string, valid: (v: unknown) => v is T, changes: Record<string, T>): Record<string, T> {
  const merged = { ...readMap(key, valid), ...changes };
  try {
    localStorage.setItem(key, JSON.stringify(merged));
  } catch {
    // The layout still holds in this window.
  }
  return merged;
}

// ---- Ids and colours

let counter = 0;
/** "c", the time in base 36, then a per-page counter in base 36. */
export const newConversationId = () => `c${Date.now().toString(36)}${(counter++).toString(36)}`;

export const PALETTE: Array<{ name: string; color: string }> = [
  { name: "", color: "#6b6b6b" },
  { name: "vert", color: "#7fa383" },
  { name: "ambre", color: "#b8935c" },
  { name: "rouge", color: "#b86b6b" },
  { name: "bleu", color: "#6b86b8" },
  { name: "violet", color: "#9b7fb0" },
  { name: "turquoise", color: "#6ba8a0" },
];
export const colourOf = (name: string) => PALETTE.find((p) => p.name === name)?.color ?? PALETTE[0].color;

// ---- Runs

/** -1 is how the back end says a run ended without an exit code. */
export const runCode = (code: unknown): number | null => (typeof code === "number" && Number.isInteger(code) && code !== -1 ? code : null);

export function runNotice(name: string, id: string, code: number | null): string {
  const outcome =
    code === 0
      ? "a réussi (code 0)"
      : code === null
        ? "s'est arrêtée sans code — arrêtée à la main, sans doute"
        : `a ÉCHOUÉ (code ${code})`;
  return `[atelier] La commande « ${name} » ${outcome}. Sa sortie se lit avec service_logs et l'identifiant ${id}.`;
}

// ---- Palette placement

export interface Box {
  left: number;
  top: number;
  bottom: number;
  width: number;
}

/** Centred under the dot 7 px below it, above it when it would cross the bottom edge less 8 px, 8 px inside the window. */
export function placePalette(dot: Box, size: { width: number; height: number }, win: { width: number; height: number }) {
  let top = dot.bottom + 7;
  if (top + size.height > win.height - 8) top = dot.top - 7 - size.height;
  let left = dot.left + dot.width / 2 - size.width / 2;
  left = Math.max(8, Math.min(left, win.width - 8 - size.width));
  top = Math.max(8, Math.min(top, win.height - 8 - size.height));
  return { left, top };
}
