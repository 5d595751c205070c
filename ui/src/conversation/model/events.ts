// The back end's agent events turned into conversation state: streamed updates become entries,
// turn starts and ends are counted, failed turns reported (and relaunched once when the agent
// holds the message), compaction, parallel conversations and usage followed. Every event
// carries its project: one of another project, or without one, is not this page's.
import { translate } from "../../i18n";
import { errorText } from "../../lib/errors";
import { agentApi, onAgentEvent, PAGE_EVENTS, type AgentEvent, type HeldText } from "./api";
import type {
  AgentEvents,
  ContentBlock,
  ConversationEvent,
  ConversationEvents,
  PlanEntry,
  SessionUpdate,
  ToolContent,
  ToolInput,
  Turn,
} from "./agentEvents";
import type { Diff, Entry } from "./entries";
import {
  adoptTurn,
  agentClosed,
  allStates,
  appendEntry,
  configOf,
  dropAdoptedTurn,
  forkParentOf,
  hasAdoptedTurn,
  isKnownProject,
  isLoaded,
  markLoaded,
  patchEntries,
  permissionAsked,
  rearmRelaunch,
  restartBeforeNextMessage,
  runningRestart,
  setForkState,
  stateOf,
  storedEntries,
  takeEcho,
  takeExpectedClose,
  updateState,
  writeUsage,
  type AgentCommand,
  type ConversationState,
  type Usage,
} from "./state";
import { quietly } from "../../quietly";

export const COMPACT_UNRECOGNISED = "rien n'a été compacté — la commande n'a pas été reconnue";
export const SERVICE_TOOL = /pellow-marsk__service_(start|stop|restart)$/;
const BRIEF_KEYS = ["file_path", "path", "pattern", "command", "query", "url", "description", "prompt", "name", "id"];

const k = (projectId: string, id: string) => `${projectId}/${id}`;

/** What the page does when a turn ended here: the queue, a pending restart, a relaunch. */
export interface PageHooks {
  turnDone: (projectId: string, id: string, remaining: number, delivered: boolean) => void;
  tools: (projectId: string, ids: string[]) => void;
}
let hooks: PageHooks | null = null;
/** The id of the agent message whose chunks came last, per conversation. */
const lastMessage = new Map<string, string>();
const asText = (v: unknown) => (v === undefined || v === null ? "" : typeof v === "string" ? v : (JSON.stringify(v) ?? String(v)));
const chunkText = (content: ContentBlock | undefined) =>
  content && content.type === "text" && typeof content.text === "string" ? content.text : "";

// ---- Tool input

export function toolBrief(input: unknown): string {
  if (!input || typeof input !== "object" || Array.isArray(input)) return "";
  const o = input as Record<string, unknown>;
  let text = "";
  for (const key of BRIEF_KEYS) {
    const v = o[key];
    if (typeof v === "string" && v.trim()) {
      text = v;
      break;
    }
  }
  if (!text) {
    const v = Object.values(o).find((x) => typeof x === "string" && x.trim());
    if (typeof v === "string") text = v;
  }
  return [...text.split(/\r?\n/)[0].trim()].slice(0, 200).join("");
}

export function toolInput(input: unknown): string {
  if (!input || typeof input !== "object" || (!Array.isArray(input) && !Object.keys(input).length)) return "";
  try {
    return (JSON.stringify(input, null, 2) ?? "").slice(0, 4000);
  } catch {
    return "";
  }
}

const subAgent = (input: ToolInput | undefined) =>
  input && typeof input.subagent_type === "string" && input.subagent_type.trim() ? input.subagent_type.trim() : "";

export function toolDiffs(content: unknown): Diff[] {
  if (!Array.isArray(content)) return [];
  const parts: Array<ToolContent | null> = content;
  return parts
    .filter((c): c is ToolContent => !!c && c.type === "diff")
    .map((c) => ({
      path: typeof c.path === "string" ? c.path : "",
      oldText: typeof c.oldText === "string" ? c.oldText : "",
      newText: typeof c.newText === "string" ? c.newText : "",
    }));
}

// ---- Compaction

type Notice = { state: "running" } | { state: "done" | "failed"; reason?: string };

export function compactionNotice(text: string): Notice | null {
  const t = text.trim();
  if (t === "Compacting...") return { state: "running" };
  if (t === "Compacting completed.") return { state: "done" };
  if (t.startsWith("Compacting failed")) {
    const reason = t
      .slice(17)
      .replace(/^[:.\s]+/, "")
      .trim();
    return reason ? { state: "failed", reason } : { state: "failed" };
  }
  return null;
}

// ACP's `authRequired` error: the agent has no sign-in to answer with. Its code is JSON-RPC's
// first server error, which other failures may use too: its message names it.
const AUTH_REQUIRED = -32000;
export const authRefused = (error: unknown) => {
  if (!error || typeof error !== "object") return false;
  const { code, message } = error as { code?: unknown; message?: unknown };
  return code === AUTH_REQUIRED && typeof message === "string" && message.startsWith("Authentication required");
};

// The model API refused the CLI's key: its "Invalid API key" comes as the turn's text under
// `authRequired`, or in an internal error's message when the key could not even be sent.
const INTERNAL_ERROR = -32603;
const INVALID_KEY = "Invalid API key";
export const keyRefused = (error: unknown, text = "") => {
  if (!error || typeof error !== "object") return false;
  const { code, message } = error as { code?: unknown; message?: unknown };
  if (code !== AUTH_REQUIRED && code !== INTERNAL_ERROR) return false;
  return (typeof message === "string" && message.includes(INVALID_KEY)) || text.includes(INVALID_KEY);
};

const runningCompact = (e: Entry) => e.kind === "compact" && e.state === "running";

function applyNotice(projectId: string, id: string, notice: Notice): void {
  const hasRunning = stateOf(projectId, id).entries.some(runningCompact);
  if (notice.state === "running") {
    if (!hasRunning) appendEntry(projectId, id, { kind: "compact", state: "running" });
    return;
  }
  const fields: Entry = { kind: "compact", state: notice.state, ...("reason" in notice && notice.reason ? { reason: notice.reason } : {}) };
  if (!patchEntries(projectId, id, runningCompact, (e) => ({ ...e, ...fields }), true)) appendEntry(projectId, id, fields);
}

// ---- Updates

function agentUpdate(projectId: string, id: string, u: SessionUpdate): void {
  const s = stateOf(projectId, id);
  switch (u.sessionUpdate) {
    case "agent_message_chunk": {
      const text = chunkText(u.content);
      const notice = compactionNotice(text);
      if (notice) return applyNotice(projectId, id, notice);
      if (s.commandTurn === "/compact") {
        patchEntries(projectId, id, runningCompact, (e) => ({ ...e, summary: String(e.summary ?? "") + text }), true);
        return;
      }
      // Chunks of another message of the agent (a notice, the rest of an answer cut at its
      // length) start an entry of their own rather than run on from the last word.
      const message = typeof u.messageId === "string" && u.messageId ? u.messageId : null;
      const before = lastMessage.get(k(projectId, id));
      if (message) lastMessage.set(k(projectId, id), message);
      const apart = !!message && before !== undefined && before !== message;
      appendEntry(projectId, id, { kind: "agent", text, ...(s.commandTurn ? { command: s.commandTurn } : {}) }, apart);
      return;
    }
    case "agent_thought_chunk":
      appendEntry(projectId, id, { kind: "thought", text: chunkText(u.content) });
      return;
    case "tool_call": {
      const title = asText(u.title || u.kind || "outil");
      const input = u.rawInput;
      if (SERVICE_TOOL.test(title) && input && typeof input === "object" && input.id != null) {
        appendEntry(projectId, id, { kind: "service", serviceId: asText(input.id) });
        return;
      }
      const entry: Entry = {
        kind: "tool",
        id: u.toolCallId == null ? "" : asText(u.toolCallId),
        title,
        status: u.status == null ? "pending" : asText(u.status),
        brief: toolBrief(input),
        input: toolInput(input),
      };
      const agent = subAgent(input);
      if (agent) entry.agent = agent;
      const diffs = toolDiffs(u.content);
      if (diffs.length) entry.diffs = diffs;
      updateState(projectId, id, { entries: [...s.entries, entry] });
      return;
    }
    case "tool_call_update": {
      const key = asText(u.toolCallId);
      patchEntries(
        projectId,
        id,
        (e) => e.kind === "tool" && e.id === key,
        (e) => {
          const next: Entry = { ...e };
          if (u.status != null) next.status = asText(u.status);
          if (u.title) next.title = asText(u.title);
          const brief = toolBrief(u.rawInput);
          if (brief) next.brief = brief;
          const input = toolInput(u.rawInput);
          if (input) next.input = input;
          const agent = subAgent(u.rawInput);
          if (agent) next.agent = agent;
          const diffs = toolDiffs(u.content);
          if (diffs.length) next.diffs = diffs;
          return next;
        },
      );
      return;
    }
    case "plan":
      updateState(projectId, id, {
        plan: (Array.isArray(u.entries) ? u.entries : [])
          .filter((p): p is PlanEntry => !!p && p.content != null)
          .map((p) => ({ text: asText(p.content), status: p.status == null ? "pending" : asText(p.status) })),
      });
      return;
    case "config_option_update":
      updateState(projectId, id, { config: configOf(u.configOptions) });
      return;
    case "available_commands_update":
      updateState(projectId, id, {
        commands: (Array.isArray(u.availableCommands) ? u.availableCommands : []).filter((c): c is AgentCommand => !!c && c.name != null),
      });
      return;
    case "usage_update": {
      const usage: Usage = {
        ...s.usage,
        used: Number(u.used) || 0,
        size: Number(u.size) || 0,
        at: Date.now(),
      };
      if (u.cost && u.cost.amount != null && Number.isFinite(Number(u.cost.amount))) usage.cost = Number(u.cost.amount);
      writeUsage(projectId, id, usage);
      updateState(projectId, id, { usage });
      return;
    }
  }
}

// ---- Turns

function turnStarted(projectId: string, id: string): void {
  // The turn the page took up when it opened is counted already, and so is an own prompt's.
  if (hasAdoptedTurn(projectId, id) || takeEcho(projectId, id)) return;
  const s = stateOf(projectId, id);
  updateState(projectId, id, { inFlight: s.inFlight + 1, busySince: s.busySince || Date.now(), status: "busy" });
}

function turnEnded(projectId: string, id: string, turn: Turn): void {
  const s = stateOf(projectId, id);
  dropAdoptedTurn(projectId, id);
  // The close of the agent already ended this turn; a dead conversation stays dead.
  if (s.status === "dead" || s.inFlight === 0) return;
  const remaining = Math.max(0, s.inFlight - 1);
  const usage: Usage = { ...s.usage, at: Date.now() };
  const u = turn.result && typeof turn.result === "object" ? turn.result.usage : undefined;
  if (u && typeof u === "object") {
    const n = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
    usage.input = (usage.input ?? 0) + n(u.inputTokens);
    usage.output = (usage.output ?? 0) + n(u.outputTokens);
    usage.cacheRead = (usage.cacheRead ?? 0) + n(u.cachedReadTokens);
    usage.cacheWrite = (usage.cacheWrite ?? 0) + n(u.cachedWriteTokens);
    usage.turns = (usage.turns ?? 0) + 1;
  }
  writeUsage(projectId, id, usage);
  const text = typeof turn.text === "string" ? turn.text : "";
  const wasCompact = s.commandTurn === "/compact";
  const held = heldTurn(turn);
  if (held) holdTurn(projectId, id, held, s.turnSeq + 1);
  else heldLast.delete(k(projectId, id));
  updateState(projectId, id, {
    inFlight: remaining,
    busySince: remaining === 0 ? 0 : s.busySince,
    status: remaining === 0 ? "ready" : "busy",
    usage,
    lastTurnText: text,
    turnSeq: s.turnSeq + 1,
    commandTurn: null,
  });
  const ok = turn.ok !== false;
  const error = ok ? "" : errorText(turn.error, { peer: true });
  let delivered = false;
  if (wasCompact) {
    if (ok) patchEntries(projectId, id, runningCompact, (e) => ({ ...e, state: "failed", reason: COMPACT_UNRECOGNISED }), true);
    else if (!patchEntries(projectId, id, runningCompact, (e) => ({ ...e, state: "failed", reason: error }), true))
      appendEntry(projectId, id, { kind: "compact", state: "failed", reason: error });
  } else if (ok) {
    rearmRelaunch(projectId, id);
    if (turn.result && typeof turn.result === "object" && turn.result.stopReason === "cancelled")
      appendEntry(projectId, id, { kind: "error", text: translate("stream.turnStopped"), stopped: true });
  } else {
    const empty = !text.trim();
    delivered = empty && error.includes("result_type=user");
    const entry: Entry = { kind: "error", text: error };
    if (turn.cut === true) entry.cut = true;
    if (typeof turn.why === "string" && turn.why) entry.why = turn.why;
    // The agent's program reads its sign-in when it starts: it starts again before the next
    // message, so that a sign-in made meanwhile is the one the resend finds. A refused key's
    // message goes again too, whatever the agent said of it.
    const key = keyRefused(turn.error, text);
    if (key || authRefused(turn.error)) {
      entry.auth = true;
      restartBeforeNextMessage(projectId, id);
    }
    if (key) entry.key = true;
    if (delivered) entry.delivered = true;
    else if (empty || entry.auth) {
      const last = [...stateOf(projectId, id).entries].reverse().find((e) => e.kind === "user" && !e.steering);
      if (last) entry.resend = String(last.text ?? "");
    }
    appendEntry(projectId, id, entry);
  }
  const parent = forkParentOf(projectId, id);
  if (parent && remaining === 0) endFork(projectId, parent, id, ok ? { state: "done" } : { state: "failed", reason: error });
  hooks?.turnDone(projectId, id, remaining, delivered);
  for (const fn of [...turnEndWatchers]) fn(projectId, id);
  saveTranscript(projectId, id);
}

// ---- Giant turns: the end event carries the text's head only, and the back end holds the rest

/** Entry texts past this are written by naming the held turn, when the back end holds it. */
export const HELD_MIN = 256 * 1024;
/** The head and the tail a named text goes with, which the back end checks its own against. */
const HELD_EDGE = 4096;
/** The id of a turn whose end event carried only the head of its text (`textBytes`). */
const heldTurn = (turn: Turn & HeldText): string | null =>
  typeof turn.textBytes === "number" && typeof turn.id === "string" && turn.id ? turn.id : null;
/** Each conversation's last ended turn when the back end holds it, with the `turnSeq` it ended at. */
const heldLast = new Map<string, { turn: string; seq: number }>();
/** The turn whose text the back end holds, of each long entry of it. */
const heldIn = new WeakMap<Entry, string>();
const HELD_GONE = /is no longer held$/;

function holdTurn(projectId: string, id: string, turn: string, seq: number): void {
  heldLast.set(k(projectId, id), { turn, seq });
  const s = stateOf(projectId, id);
  for (const e of s.entries.slice(s.turnStart))
    if ((e.kind === "agent" || e.kind === "thought") && typeof e.text === "string" && e.text.length >= HELD_MIN) heldIn.set(e, turn);
}

/** The whole text of a turn's end: read from the back end when its event carried only the head. */
export async function turnText(projectId: string, id: string, turn: Turn): Promise<string> {
  const text = typeof turn.text === "string" ? turn.text : "";
  const held = heldTurn(turn);
  if (!held) return text;
  return agentApi.turnText(projectId, id, held).catch(() => text);
}

/** The whole text of the conversation's last ended turn (`lastTurnText` is the head of a giant one). */
export async function lastTurnWhole(projectId: string, id: string): Promise<string> {
  const s = stateOf(projectId, id);
  const held = heldLast.get(k(projectId, id));
  if (!held || held.seq !== s.turnSeq) return s.lastTurnText;
  return agentApi.turnText(projectId, id, held.turn).catch(() => s.lastTurnText);
}

/** An entry as it goes to the transcript: a long text of a held turn goes as its head and tail. */
function wire(e: Entry): Entry {
  const turn = heldIn.get(e);
  const text = e.text;
  if (turn === undefined || typeof text !== "string") return e;
  // Never half a surrogate pair at a cut: the back end reads the edges as UTF-8.
  const high = (i: number) => {
    const c = text.charCodeAt(i);
    return c >= 0xd800 && c <= 0xdbff;
  };
  const head = high(HELD_EDGE - 1) ? HELD_EDGE - 1 : HELD_EDGE;
  const from = text.length - HELD_EDGE;
  const tail = high(from - 1) ? from + 1 : from;
  return { ...e, text: text.slice(0, head), held: { turn, length: text.length, tail: text.slice(tail) } };
}

/** The entries to send, and whether any goes by the held turn. */
function onWire(entries: Entry[]): [Entry[], boolean] {
  let named = false;
  const out = entries.map((e) => {
    const w = wire(e);
    if (w !== e) named = true;
    return w;
  });
  return [out, named];
}

/** A write refused for a turn the back end no longer holds goes again with the texts. */
async function sending(entries: Entry[], send: (entries: Entry[]) => Promise<unknown>): Promise<void> {
  const [out, named] = onWire(entries);
  try {
    await send(out);
  } catch (e) {
    if (!named || !HELD_GONE.test(String(e))) throw e;
    for (const x of entries) heldIn.delete(x);
    await send(entries);
  }
}

/** How long a failed transcript write waits before it tries again (a full disk may free up). */
export const SAVE_RETRY_MS = 5000;
const retries = new Map<string, ReturnType<typeof setTimeout>>();
/** The entries each conversation's last write of this page left in its transcript. */
const written = new Map<string, Entry[]>();

/**
 * What `now` adds to `before`, when it is `before` (less entries dropped from its front, as the
 * kept count drops them) followed by new entries, compared by identity: records are replaced,
 * never changed, so an entry changed since (a run's end, a fork's state) breaks the match.
 */
export function addedSince(before: Entry[], now: Entry[]): Entry[] | null {
  if (!before.length) return null;
  for (let k = before.indexOf(now[0]); k >= 0 && k < before.length; k = before.indexOf(now[0], k + 1)) {
    const kept = before.length - k;
    if (kept > now.length) continue;
    let same = true;
    for (let i = 0; i < kept && same; i++) same = before[k + i] === now[i];
    if (same) return now.slice(kept);
  }
  return null;
}

/** Each conversation's writes, one after the other: each compares with what the last one left. */
const writing = new Map<string, Promise<void>>();

/** Writes the entries: only those added since this page's last write when it can, else all. */
function writeEntries(projectId: string, id: string, entries: Entry[]): Promise<void> {
  const key = k(projectId, id);
  const next = (writing.get(key) ?? Promise.resolve())
    .catch(quietly("the write before tells its own caller; this one goes ahead"))
    .then(() => writeNow(projectId, id, entries));
  writing.set(key, next);
  void next
    .finally(() => {
      if (writing.get(key) === next) writing.delete(key);
    })
    .catch(quietly("the write's caller is told its failure"));
  return next;
}

async function writeNow(projectId: string, id: string, entries: Entry[]): Promise<void> {
  const key = k(projectId, id);
  const before = written.get(key);
  const added = before ? addedSince(before, entries) : null;
  if (added && before) {
    if (!added.length) return;
    try {
      await sending(added, (out) => agentApi.transcriptAppend(projectId, id, out, before.length));
      written.set(key, entries);
      return;
    } catch {
      // The file is not as this page left it (or not written): it is written whole.
    }
  }
  written.delete(key);
  await sending(entries, (out) => agentApi.transcriptWrite(projectId, id, out));
  written.set(key, entries);
}

/** A clear empties the saved transcript: what this page wrote is gone with it. */
export function forgetWritten(projectId: string, id: string): void {
  written.delete(k(projectId, id));
}

/**
 * Saves the conversation's entries, once the page holds what was saved before. A write that
 * fails is said where the conversation is shown, until a later write lands: the entries stay
 * here (and in the back end's journal of the turn), and the write is tried again.
 */
export function saveTranscript(projectId: string, id: string): void {
  const key = k(projectId, id);
  if (!isLoaded(projectId, id)) return;
  const pending = retries.get(key);
  if (pending !== undefined) clearTimeout(pending);
  retries.delete(key);
  writeEntries(projectId, id, stateOf(projectId, id).entries).then(
    () => {
      if (stateOf(projectId, id).unsaved !== null) updateState(projectId, id, { unsaved: null });
    },
    (e) => {
      updateState(projectId, id, { unsaved: errorText(e, { peer: true }) });
      scheduleRetry(projectId, id);
    },
  );
}

/**
 * Saves a change made to the entries between turns (a run's or a fork's end, a refusal whose
 * answer came late): a turn's end saves what changed during it, and nothing else would save
 * this before the next one, so a page closed meanwhile would read the card back as it was.
 */
function saveWhenIdle(projectId: string, id: string): void {
  if (stateOf(projectId, id).inFlight === 0) saveTranscript(projectId, id);
}

/** Changes the last card `pick` finds, saved at once between turns (see saveWhenIdle). */
export function patchCard(projectId: string, id: string, pick: (e: Entry) => boolean, patch: (e: Entry) => Entry): boolean {
  const hit = patchEntries(projectId, id, pick, patch, true);
  if (hit) saveWhenIdle(projectId, id);
  return hit;
}

/** A fork is over: its card in the parent says how, saved at once between the parent's turns. */
export function endFork(projectId: string, parent: string, child: string, fields: Partial<Entry>): void {
  setForkState(projectId, parent, child, fields);
  saveWhenIdle(projectId, parent);
}

function scheduleRetry(projectId: string, id: string): void {
  const key = k(projectId, id);
  if (!retries.has(key))
    retries.set(
      key,
      setTimeout(() => (retries.delete(key), saveTranscript(projectId, id)), SAVE_RETRY_MS),
    );
}

/** Told of every turn end (the plan limits read again after one). */
const turnEndWatchers = new Set<(projectId: string, id: string) => void>();
export function onTurnEnd(fn: (projectId: string, id: string) => void): () => void {
  turnEndWatchers.add(fn);
  return () => {
    turnEndWatchers.delete(fn);
  };
}

function closed(projectId: string, id: string): void {
  const s = stateOf(projectId, id);
  if (runningRestart(projectId, id) && s.inFlight === 0) return;
  // The page ended this agent itself (a clear or a restart), perhaps after its next start.
  if (takeExpectedClose(projectId, id) && s.inFlight === 0) return;
  agentClosed(projectId, id);
  const wasBusy = s.inFlight > 0;
  updateState(projectId, id, {
    status: "dead",
    inFlight: 0,
    busySince: 0,
    permission: null,
    permissions: [],
    answering: false,
    permissionError: null,
    ask: null,
    commandTurn: null,
    ...(wasBusy ? { turnSeq: s.turnSeq + 1, lastTurnText: "" } : {}),
  });
  if (wasBusy) heldLast.delete(k(projectId, id));
  if (!wasBusy) return;
  const died = translate("conversation.died");
  appendEntry(projectId, id, { kind: "error", text: died, cut: true });
  const parent = forkParentOf(projectId, id);
  if (parent) endFork(projectId, parent, id, { state: "failed", reason: died });
}

// ---- Opening a conversation: what was saved, then the turn running now, then live events

export const FORK_INTERRUPTED = "interrompue à la fermeture — ouvre-la pour voir où elle en est";

/** A stored fork or run that was still running when the page closed is over now. */
function reopened(e: Entry): Entry {
  if (e.kind === "fork" && e.state === "running") return { ...e, state: "failed", reason: FORK_INTERRUPTED };
  if (e.kind === "run" && e.state === "running") return { ...e, state: "failed", seen: true };
  return e;
}

/** Live events of a conversation that arrived before its transcript was read, in order. */
interface Held {
  seq: number | null;
  apply: () => void;
}
const held = new Map<string, Held[]>();
const loads = new Map<string, Promise<void>>();
/** Events held per conversation at most; past it the oldest go (a stream of many chunks). */
const HELD_MAX = 20_000;
/** How many times a transcript read is tried, and the wait before each try after the first
 * (a page opened while the program is still busy folding what a killed run left). */
export const READ_TRIES = 3;
export const READ_RETRY_MS = 1000;

/**
 * The saved transcript, tried again after a failure. One that still fails is no history: it
 * fails the opening in the page's words, and nothing is shown (or written) in its place.
 */
async function readSaved(projectId: string, id: string): Promise<unknown> {
  for (let attempt = 1; ; attempt++) {
    try {
      return await agentApi.transcriptRead(projectId, id);
    } catch (e) {
      if (attempt >= READ_TRIES) throw translate("conversation.notRead", { error: errorText(e, { peer: true }) });
      await new Promise((go) => setTimeout(go, READ_RETRY_MS * attempt));
    }
  }
}

/**
 * Reads the conversation's saved transcript and takes up the turn its agent is running (its
 * message and the answer so far), then applies the events that came meanwhile, those the
 * answer so far does not hold. Once per conversation and page.
 */
export function loadConversation(projectId: string, id: string): Promise<void> {
  const key = k(projectId, id);
  if (isLoaded(projectId, id)) return Promise.resolve();
  const running = loads.get(key);
  if (running) return running;
  if (!held.has(key)) held.set(key, []);
  const job = (async () => {
    // The running turn first: asking for it takes the conversation on, so a turn that ends
    // from now on is this page's to store, and one that ended before is in the transcript.
    const turn = await agentApi.turn(projectId, id).catch(() => null);
    const saved = await readSaved(projectId, id);
    const stored = storedEntries(saved).map(reopened);
    // Read as the file holds it (nothing skipped, nothing closed on reopening): the first save
    // adds to it rather than writing it whole.
    if (Array.isArray(saved) && stored.length === saved.length && stored.every((e, i) => e === saved[i])) written.set(key, stored);
    // Whatever the page holds already (a seed, a fork's entry) follows what was saved.
    const entries = [...stored, ...stateOf(projectId, id).entries];
    let since = 0;
    const fields: Partial<ConversationState> = {};
    if (turn && turn.running) {
      if (typeof turn.prompt === "string" && turn.prompt && !turn.bare) entries.push({ kind: "user", text: turn.prompt });
      fields.turnStart = entries.length;
      // The answer so far starts an entry of its own: it never joins the last saved answer.
      const produced = Array.isArray(turn.entries) ? storedEntries(turn.entries) : null;
      const text = typeof turn.text === "string" ? turn.text : "";
      if (produced) entries.push(...produced);
      else if (text || entries.at(-1)?.kind === "agent") entries.push({ kind: "agent", text });
      const s = stateOf(projectId, id);
      fields.inFlight = Math.max(1, s.inFlight);
      fields.busySince = s.busySince || Date.now();
      fields.status = s.status === "ready" ? "busy" : s.status;
      adoptTurn(projectId, id);
    } else fields.turnStart = entries.length;
    if (turn && typeof turn.seq === "number") since = turn.seq;
    updateState(projectId, id, { ...fields, entries });
    markLoaded(projectId, id);
    loads.delete(key);
    const waiting = held.get(key) ?? [];
    held.delete(key);
    for (const h of waiting) if (h.seq === null || h.seq > since) h.apply();
  })();
  // A failed read leaves the conversation unread: its events stay held for the next try.
  job.catch(() => {
    if (loads.get(key) === job) loads.delete(key);
  });
  loads.set(key, job);
  return job;
}

/** Applies a live event now, or holds it until the conversation's transcript is read. */
function route(projectId: string, id: string, seq: unknown, apply: () => void): void {
  if (isLoaded(projectId, id)) {
    apply();
    return;
  }
  const key = k(projectId, id);
  let list = held.get(key);
  if (!list) held.set(key, (list = []));
  list.push({ seq: typeof seq === "number" ? seq : null, apply });
  if (list.length > HELD_MAX) list.shift();
  loadConversation(projectId, id).catch(quietly("the view that opens the conversation reads it again and says why it could not"));
}

// ---- Subscription

let registered = false;
let disposers: Array<() => void> = [];

/** Subscribes once per page to the agent's events; later calls do nothing. */
export function registerPageEvents(pageHooks: PageHooks): void {
  hooks = pageHooks;
  if (registered) return;
  registered = true;
  const on = <E extends AgentEvent>(name: E, fn: (p: AgentEvents[E]) => unknown) => disposers.push(onAgentEvent(name, fn));
  const ours = (p: ConversationEvent | null | undefined): boolean =>
    !!p && typeof p.projectId === "string" && isKnownProject(p.projectId) && typeof p.conversation === "string";
  const routed = <E extends keyof ConversationEvents>(name: E, fn: (p: ConversationEvents[E]) => void) =>
    on(name, (p) => ours(p) && route(p.projectId, p.conversation, "seq" in p ? p.seq : undefined, () => fn(p)));
  routed("acp://turn-start", (p) => turnStarted(p.projectId, p.conversation));
  routed("acp://turn-end", (p) => turnEnded(p.projectId, p.conversation, p.turn ?? {}));
  routed("acp://notification", (p) => {
    if (p.method !== "session/update") return;
    const u = p.params?.update;
    if (u && typeof u === "object") agentUpdate(p.projectId, p.conversation, u);
  });
  routed("acp://permission", (p) => permissionAsked(p));
  routed("acp://redirect", (p) => updateState(p.projectId, p.conversation, { redirect: p }));
  routed("acp://ask", (p) => updateState(p.projectId, p.conversation, { ask: p }));
  routed("acp://closed", (p) => closed(p.projectId, p.conversation));
  // The page holds that turn now (it was read with the transcript): it says so, and its own
  // write stores it once the disk allows.
  routed("acp://unsaved", (p) => {
    updateState(p.projectId, p.conversation, { unsaved: errorText(p.error, { peer: true }) });
    scheduleRetry(p.projectId, p.conversation);
  });
  on(PAGE_EVENTS.tools, (projectId) => {
    if (typeof projectId !== "string" || !isKnownProject(projectId)) return;
    hooks?.tools(
      projectId,
      allStates()
        .filter(([p]) => p === projectId)
        .map(([, id]) => id),
    );
  });
}

export function resetEventsForTests(): void {
  registered = false;
  hooks = null;
  for (const dispose of disposers) dispose();
  disposers = [];
  turnEndWatchers.clear();
  held.clear();
  loads.clear();
  lastMessage.clear();
  for (const timer of retries.values()) clearTimeout(timer);
  retries.clear();
  written.clear();
  writing.clear();
  heldLast.clear();
}
