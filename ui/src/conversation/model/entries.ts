// The entries of a conversation, as the stream shows them and the transcript stores them, and
// the check that stored or seeded entries pass before they are shown.

export interface Diff {
  path: string;
  oldText: string;
  newText: string;
}

export interface Entry {
  kind: string;
  text?: string;
  [field: string]: unknown;
}

type Check = (v: unknown) => boolean;
const str: Check = (v) => typeof v === "string";
const bool: Check = (v) => typeof v === "boolean";
const num: Check = (v) => typeof v === "number" && Number.isFinite(v);
const oneOf =
  (...names: string[]): Check =>
  (v) =>
    typeof v === "string" && names.includes(v);
const diffs: Check = (v) =>
  Array.isArray(v) && v.every((d) => d && typeof d === "object" && str(d.path) && str(d.oldText) && str(d.newText));
const states = oneOf("running", "done", "failed");

// Per kind: the fields that must be there, then those that may be.
const shapes: Record<string, { need: Record<string, Check>; may: Record<string, Check> }> = {
  user: { need: { text: str }, may: { steering: bool, question: str } },
  agent: { need: { text: str }, may: { command: str } },
  thought: { need: { text: str }, may: {} },
  tool: {
    need: { id: str, title: str, status: str },
    may: { brief: str, input: str, agent: str, diffs, refused: bool },
  },
  service: { need: { serviceId: str }, may: {} },
  compact: { need: { state: states }, may: { reason: str, summary: str } },
  fork: { need: { id: str, title: str, state: states }, may: { reason: str } },
  run: { need: { id: str, name: str, state: states }, may: { code: num, seen: bool } },
  error: { need: { text: str }, may: { resend: str, delivered: bool, cut: bool, why: str, stopped: bool, auth: bool } },
};

export function validEntry(e: unknown): e is Entry {
  if (!e || typeof e !== "object" || Array.isArray(e)) return false;
  const o = e as Record<string, unknown>;
  const shape = typeof o.kind === "string" ? shapes[o.kind] : undefined;
  if (!shape) return false;
  for (const [k, ok] of Object.entries(shape.need)) if (!ok(o[k])) return false;
  for (const [k, ok] of Object.entries(shape.may)) if (o[k] !== undefined && !ok(o[k])) return false;
  return true;
}

/** A stored list as the page can show it: not a list reads as empty; bad entries are skipped. */
export function sanitizeEntries(value: unknown): Entry[] {
  return Array.isArray(value) ? value.filter(validEntry) : [];
}

/** The texts of the user's own requests (not those injected mid-turn), in order. */
export const userRequests = (entries: Entry[]): string[] =>
  entries.filter((e) => e.kind === "user" && !e.steering).map((e) => String(e.text ?? ""));
