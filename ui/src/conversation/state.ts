// The page's conversation store: one state record per conversation of a project, kept for the
// life of the page, and the page-wide registries the operations (controller.ts) and the back
// end's events (events.ts) share. Records are replaced, never changed in place, so that views
// can compare them by identity. Events reach every window: states are keyed by project and
// conversation so that one project's answers never land in another's conversation of the same id.
import type { AskEvent, PermissionEvent, RedirectEvent } from "./agentEvents";
import { sanitizeEntries, type Entry } from "./entries";

export type Status = "idle" | "starting" | "ready" | "busy" | "dead";

export interface Usage {
  used?: number;
  size?: number;
  cost?: number;
  input?: number;
  output?: number;
  cacheRead?: number;
  cacheWrite?: number;
  turns?: number;
  at?: number;
}

// What an agent's event asked for, kept as it came until it is answered or gone.
export type { PermissionOption } from "./agentEvents";
export type Permission = PermissionEvent;
export type Ask = AskEvent;
export type Redirect = RedirectEvent;

export interface PlanItem {
  text: string;
  status: string;
}

export interface AgentCommand {
  name: string;
  description?: string;
}

export interface ConfigOption {
  id: string;
  name?: string;
  currentValue?: unknown;
  options: Array<{ value: unknown; name?: string }>;
}

export interface ConversationState {
  status: Status;
  entries: Entry[];
  usage: Usage;
  permission: Permission | null;
  /** The pending permission's answer is on its way. */
  answering: boolean;
  /** Why the last answer to the pending permission failed. */
  permissionError: string | null;
  queued: string[];
  ask: Ask | null;
  plan: PlanItem[];
  redirect: Redirect | null;
  error: string | null;
  turnStart: number;
  inFlight: number;
  busySince: number;
  lastTurnText: string;
  turnSeq: number;
  resumed: boolean;
  trimmed: boolean;
  commands: AgentCommand[];
  config: ConfigOption[];
  canSteer: boolean;
  commandTurn: string | null;
  /** Why the last write of the transcript failed; null once it is written. */
  unsaved: string | null;
}

export const MAX_ENTRIES = 250;

export const keyOf = (projectId: string, conversation: string) => `${projectId}/${conversation}`;
export const usageKey = (projectId: string, conversation: string) => `usage:${projectId}:${conversation}`;

function readUsage(projectId: string, conversation: string): Usage {
  if (!projectId) return {};
  try {
    const raw = localStorage.getItem(usageKey(projectId, conversation));
    const v = raw ? JSON.parse(raw) : null;
    if (!v || typeof v !== "object" || Array.isArray(v)) return {};
    const out: Usage = {};
    for (const k of ["used", "size", "cost", "input", "output", "cacheRead", "cacheWrite", "turns", "at"] as const)
      if (typeof v[k] === "number" && Number.isFinite(v[k])) out[k] = v[k];
    return out;
  } catch {
    return {};
  }
}

export function writeUsage(projectId: string, conversation: string, usage: Usage): void {
  try {
    localStorage.setItem(usageKey(projectId, conversation), JSON.stringify(usage));
  } catch {
    // The figures still show in this page.
  }
}

export function removeUsage(projectId: string, conversation: string): void {
  try {
    localStorage.removeItem(usageKey(projectId, conversation));
  } catch {
    // Nothing to remove.
  }
}

const fresh = (projectId: string, conversation: string): ConversationState => ({
  status: "idle",
  entries: [],
  usage: readUsage(projectId, conversation),
  permission: null,
  answering: false,
  permissionError: null,
  queued: [],
  ask: null,
  plan: [],
  redirect: null,
  error: null,
  turnStart: 0,
  inFlight: 0,
  busySince: 0,
  lastTurnText: "",
  turnSeq: 0,
  resumed: false,
  trimmed: false,
  commands: [],
  config: [],
  canSteer: false,
  commandTurn: null,
  unsaved: null,
});

const states = new Map<string, ConversationState>();
const listeners = new Map<string, Set<() => void>>();

export function stateOf(projectId: string, conversation: string): ConversationState {
  const key = keyOf(projectId, conversation);
  let s = states.get(key);
  if (!s) states.set(key, (s = fresh(projectId, conversation)));
  return s;
}

export function updateState(projectId: string, conversation: string, fields: Partial<ConversationState>): ConversationState {
  const key = keyOf(projectId, conversation);
  const next = { ...stateOf(projectId, conversation), ...fields };
  if (next.entries.length > MAX_ENTRIES) {
    const drop = next.entries.length - MAX_ENTRIES;
    next.entries = next.entries.slice(drop);
    next.turnStart = Math.max(0, next.turnStart - drop);
    next.trimmed = true;
  }
  states.set(key, next);
  for (const fn of [...(listeners.get(key) ?? [])]) fn();
  return next;
}

export function subscribeState(projectId: string, conversation: string, fn: () => void): () => void {
  const key = keyOf(projectId, conversation);
  let set = listeners.get(key);
  if (!set) listeners.set(key, (set = new Set()));
  set.add(fn);
  return () => {
    set.delete(fn);
  };
}

/**
 * How each streamed entry grew from the one it replaced: a view that drew `from` reads only the
 * text added since, never the whole answer again (a 2 MB answer copied at every frame keeps the
 * page's collector busy). The link is a hidden property of the entry (never saved, never copied
 * by a spread), not a weak map: a chain of ten thousand weak-map entries, each holding the key
 * before it, costs the collector a pass per link. The chain is cut past `GROWTH_STEPS`, so that
 * an answer does not keep every entry it ever was.
 */
const GROWN = Symbol("grown");
interface Growth {
  from: Entry | null;
  added: string;
  depth: number;
}
const growthOf = (e: Entry): Growth | undefined => (e as { [GROWN]?: Growth })[GROWN];
const GROWTH_STEPS = 4096;
const CUT_EVERY = 1024;

/** The text `entry` added to `since` through streamed chunks, or null when it did not grow from it. */
export function growthSince(entry: Entry, since: Entry): string | null {
  const parts: string[] = [];
  let at: Entry = entry;
  for (let i = 0; i < GROWTH_STEPS && at !== since; i++) {
    const step = growthOf(at);
    if (!step || !step.from) return null;
    parts.push(step.added);
    at = step.from;
  }
  return at === since ? parts.reverse().join("") : null;
}

function linkGrowth(merged: Entry, from: Entry, added: string): void {
  const depth = (growthOf(from)?.depth ?? 0) + 1;
  Object.defineProperty(merged, GROWN, { value: { from, added, depth } satisfies Growth });
  if (depth % CUT_EVERY !== 0) return;
  let at: Entry | null = merged;
  for (let i = 0; at && i < GROWTH_STEPS; i++) at = growthOf(at)?.from ?? null;
  const old = at ? growthOf(at) : undefined;
  if (old) old.from = null;
}

/** Adds an entry; a message or thought chunk right after one of its kind joins it. */
export function appendEntry(projectId: string, conversation: string, entry: Entry, apart = false): void {
  const s = stateOf(projectId, conversation);
  const last = s.entries[s.entries.length - 1];
  if (!apart && (entry.kind === "agent" || entry.kind === "thought") && last && last.kind === entry.kind) {
    const added = String(entry.text ?? "");
    const merged = { ...last, text: String(last.text ?? "") + added };
    linkGrowth(merged, last, added);
    updateState(projectId, conversation, { entries: [...s.entries.slice(0, -1), merged] });
  } else {
    updateState(projectId, conversation, { entries: [...s.entries, entry] });
  }
}

/** Replaces every entry that `pick` selects, here the last one only when `lastOnly`. */
export function patchEntries(
  projectId: string,
  conversation: string,
  pick: (e: Entry) => boolean,
  patch: (e: Entry) => Entry,
  lastOnly = false,
): boolean {
  const s = stateOf(projectId, conversation);
  let hit = false;
  const entries = s.entries.slice();
  for (let i = entries.length - 1; i >= 0; i--) {
    if (!pick(entries[i])) continue;
    entries[i] = patch(entries[i]);
    hit = true;
    if (lastOnly) break;
  }
  if (hit) updateState(projectId, conversation, { entries });
  return hit;
}

/** Stored entries as they come back: only well-formed ones, the last 250. */
export const storedEntries = (value: unknown): Entry[] => sanitizeEntries(value).slice(-MAX_ENTRIES);

export function allStates(): Array<[string, string, ConversationState]> {
  return [...states.entries()].map(([key, s]) => {
    const slash = key.indexOf("/");
    return [key.slice(0, slash), key.slice(slash + 1), s];
  });
}

/** The session's options the agent reported, those with an id and a list of choices. */
export function configOf(v: unknown): ConfigOption[] {
  if (!Array.isArray(v)) return [];
  const options: Array<{ id?: unknown; options?: unknown } | null> = v;
  return options.filter((o): o is ConfigOption => !!o && typeof o.id === "string" && Array.isArray(o.options));
}

// ---- Page-wide registries, keyed by `keyOf` unless told otherwise

/** The project of each conversation id, set by `bind` (a window shows one project). */
const projects = new Map<string, string>();
/** Projects this page talks to: events of any other project are not ours. */
export const knownProjects = new Set<string>();
/** Own prompts whose "acp://turn-start" is still to come. */
export const echoes = new Map<string, number>();
/** Conversations to restart once their turn ends (the project's tool setting changed). */
export const restartPending = new Set<string>();
/** Conversations refused for want of a sign-in: the agent starts again before the next message,
 *  since its program reads its credentials only when it starts. */
export const signInRestart = new Set<string>();
export const restarting = new Map<string, Promise<void>>();
/** Conversations whose message the agent held after a failed turn, sent again once. */
export const relaunched = new Set<string>();
/** Closes the page caused itself (a clear or a restart ended the agent), still to come. */
export const expectedCloses = new Map<string, number>();
/** The parent of each parallel conversation, per project/conversation of the child. */
export const forkParents = new Map<string, string>();
/**
 * Conversations whose saved transcript this page has read (with the turn running at the
 * time): live events apply only after it, and only then may the page write the transcript.
 */
export const loaded = new Set<string>();
/** Conversations whose running turn the page took up when it opened, until that turn ends. */
export const adopted = new Set<string>();

export function projectOf(id: string): string | undefined {
  return projects.get(id);
}

export function bind(id: string, projectId: string): void {
  projects.set(id, projectId);
  knownProjects.add(projectId);
}

export function setForkState(projectId: string, parent: string, child: string, fields: Partial<Entry>): void {
  patchEntries(
    projectId,
    parent,
    (e) => e.kind === "fork" && e.id === child,
    (e) => {
      const next: Entry = { ...e, ...fields };
      if (fields.state && fields.state !== "failed") delete next.reason;
      return next;
    },
    true,
  );
}

export function resetStatesForTests(): void {
  states.clear();
  listeners.clear();
  projects.clear();
  knownProjects.clear();
  echoes.clear();
  restartPending.clear();
  signInRestart.clear();
  restarting.clear();
  relaunched.clear();
  expectedCloses.clear();
  forkParents.clear();
  loaded.clear();
  adopted.clear();
}
