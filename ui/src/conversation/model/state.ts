// The page's conversation store: one state record per conversation of a project, kept for the
// life of the page, and what the page keeps of each conversation's agent besides (the turns it
// expects, the closes it caused, its restarts and forks), which the operations (controller.ts)
// and the back end's events (events.ts) change only through the named operations here. Records are replaced, never changed in place, so that views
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
  /** The permission request shown, one of `permissions`. */
  permission: Permission | null;
  /** Every permission request waiting for an answer, oldest first. */
  permissions: Permission[];
  /** The pending permission's answer is on its way. */
  answering: boolean;
  /** Why the last answer to the pending permission failed. */
  permissionError: string | null;
  queued: string[];
  ask: Ask | null;
  plan: PlanItem[];
  redirect: Redirect | null;
  error: string | null;
  /** The error asks for something installed and the program started again: writing would meet it again. */
  errorNeedsRestart: boolean;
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
  permissions: [],
  answering: false,
  permissionError: null,
  queued: [],
  ask: null,
  plan: [],
  redirect: null,
  error: null,
  errorNeedsRestart: false,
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

const sameRequest = (a: Permission, b: Permission) => JSON.stringify(a.requestId) === JSON.stringify(b.requestId);

/**
 * A permission request joins those waiting (one with the same id replaces it: that adapter asks
 * again). The one shown stays shown, so that a press meant for it never answers another.
 */
export function permissionAsked(p: Permission): void {
  const s = stateOf(p.projectId, p.conversation);
  const permissions = [...s.permissions.filter((q) => !sameRequest(q, p)), p];
  const replaced = s.permission !== null && sameRequest(s.permission, p);
  if (s.permission && !replaced && s.permissions.includes(s.permission)) {
    updateState(p.projectId, p.conversation, { permissions });
    return;
  }
  updateState(p.projectId, p.conversation, { permissions, permission: p, answering: false, permissionError: null });
}

/** The answered request leaves the waiting ones; the next one in line is shown. */
export function permissionAnswered(projectId: string, conversation: string, answered: Permission): void {
  const s = stateOf(projectId, conversation);
  const at = s.permissions.indexOf(answered);
  const permissions = s.permissions.filter((q) => q !== answered);
  const next = permissions[Math.min(Math.max(at, 0), permissions.length - 1)] ?? null;
  updateState(projectId, conversation, { permissions, permission: next, answering: false, permissionError: null });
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

// ---- What the page keeps of each conversation's agent besides its record, private to this
// module: the operations below are the only way to read or change it. Each is keyed by project
// and conversation, as the records are.

/** The project of each conversation id, set by `bind` (a window shows one project). */
const projects = new Map<string, string>();
/** Projects this page talks to: events of any other project are not ours. */
const knownProjects = new Set<string>();
/** Own prompts whose "acp://turn-start" is still to come, counted. */
const echoes = new Map<string, number>();
/** Closes the page caused itself (a clear or a restart ended the agent), still to come. */
const expectedCloses = new Map<string, number>();
/** Conversations to restart once their turn ends (the project's tool setting changed). */
const restartAfterTurn = new Set<string>();
/** Conversations refused for want of a sign-in: the agent starts again before the next message,
 *  since its program reads its credentials only when it starts. */
const restartBeforeMessage = new Set<string>();
const restarts = new Map<string, Promise<void>>();
/** Conversations whose message the agent held after a failed turn, sent again once. */
const relaunched = new Set<string>();
/** The parent of each parallel conversation, per project/conversation of the child. */
const forkParents = new Map<string, string>();
/**
 * Conversations whose saved transcript this page has read (with the turn running at the
 * time): live events apply only after it, and only then may the page write the transcript.
 */
const loaded = new Set<string>();
/** Conversations whose running turn the page took up when it opened, until that turn ends. */
const adopted = new Set<string>();

export function projectOf(id: string): string | undefined {
  return projects.get(id);
}

export function bind(id: string, projectId: string): void {
  projects.set(id, projectId);
  knownProjects.add(projectId);
}

export const isKnownProject = (projectId: string) => knownProjects.has(projectId);

/** Takes one from a count; true when there was one to take. */
function takeOne(counts: Map<string, number>, key: string): boolean {
  const n = counts.get(key) ?? 0;
  if (n <= 0) return false;
  if (n === 1) counts.delete(key);
  else counts.set(key, n - 1);
  return true;
}

/** An own prompt is on its way: its turn's start is this page's, already counted. */
export function expectEcho(projectId: string, id: string): void {
  const key = keyOf(projectId, id);
  echoes.set(key, (echoes.get(key) ?? 0) + 1);
}

/** The prompt was refused: no turn of it will start. */
export function cancelEcho(projectId: string, id: string): void {
  takeOne(echoes, keyOf(projectId, id));
}

/** Whether a turn that started is the echo of an own prompt (then counted no more). */
export const takeEcho = (projectId: string, id: string) => takeOne(echoes, keyOf(projectId, id));

/** The page ends the agent itself: its close must not read as the agent dying. */
export function expectClose(projectId: string, id: string): void {
  const s = stateOf(projectId, id).status;
  if (s !== "ready" && s !== "busy") return;
  const key = keyOf(projectId, id);
  expectedCloses.set(key, (expectedCloses.get(key) ?? 0) + 1);
}

/** Whether a close is one the page caused (then expected no more). */
export const takeExpectedClose = (projectId: string, id: string) => takeOne(expectedCloses, keyOf(projectId, id));

/** The agent closed: no turn of its prompts will start, and the turn taken up is over. */
export function agentClosed(projectId: string, id: string): void {
  const key = keyOf(projectId, id);
  echoes.delete(key);
  adopted.delete(key);
}

/** The page took up the turn running when it opened: its start is counted already. */
export function adoptTurn(projectId: string, id: string): void {
  adopted.add(keyOf(projectId, id));
}
export const hasAdoptedTurn = (projectId: string, id: string) => adopted.has(keyOf(projectId, id));
export function dropAdoptedTurn(projectId: string, id: string): void {
  adopted.delete(keyOf(projectId, id));
}

/** The saved transcript is read (or replaced): live events apply, and the page may write it. */
export function markLoaded(projectId: string, id: string): void {
  loaded.add(keyOf(projectId, id));
}
export const isLoaded = (projectId: string, id: string) => loaded.has(keyOf(projectId, id));

export function restartWhenTurnEnds(projectId: string, id: string): void {
  restartAfterTurn.add(keyOf(projectId, id));
}
/** Whether a restart waits for the turn that just ended (then it waits no more). */
export const takeRestartWhenTurnEnds = (projectId: string, id: string) => restartAfterTurn.delete(keyOf(projectId, id));

export function restartBeforeNextMessage(projectId: string, id: string): void {
  restartBeforeMessage.add(keyOf(projectId, id));
}
/** Whether the next message must find a fresh agent (then it is asked no more). */
export const takeRestartBeforeNextMessage = (projectId: string, id: string) => restartBeforeMessage.delete(keyOf(projectId, id));

/** The restart under way, which prompts and other restarts wait for. */
export const runningRestart = (projectId: string, id: string) => restarts.get(keyOf(projectId, id));
export function restartStarted(projectId: string, id: string, job: Promise<void>): void {
  restarts.set(keyOf(projectId, id), job);
}
export function restartEnded(projectId: string, id: string): void {
  restarts.delete(keyOf(projectId, id));
}

/** Whether the message the agent held may go again: once, until a turn goes through. */
export function takeRelaunch(projectId: string, id: string): boolean {
  const key = keyOf(projectId, id);
  if (relaunched.has(key)) return false;
  relaunched.add(key);
  return true;
}

/** A turn went through: a later held message may go again once more. */
export function rearmRelaunch(projectId: string, id: string): void {
  relaunched.delete(keyOf(projectId, id));
}

export function setForkParent(projectId: string, child: string, parent: string): void {
  forkParents.set(keyOf(projectId, child), parent);
}
export const forkParentOf = (projectId: string, child: string) => forkParents.get(keyOf(projectId, child));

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
  restartAfterTurn.clear();
  restartBeforeMessage.clear();
  restarts.clear();
  relaunched.clear();
  expectedCloses.clear();
  forkParents.clear();
  loaded.clear();
  adopted.clear();
}
