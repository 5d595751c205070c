// The page's side of an agent conversation: one state record per conversation id, fed by
// the back end's "acp://" events, and the operations the views use to talk to the agent.
// The board and the preview drive the project's conversation `main` through `promptWhenIdle`.
import { useSyncExternalStore } from "react";
import { AGENT_EVENTS, agentApi, onAgentEvent } from "./api";

/** One stream entry, stored unchanged as the transcript. */
export interface Entry {
  kind: string;
  text?: string;
  [field: string]: unknown;
}

export interface Permission {
  conversation: string;
  requestId: unknown;
  params: { toolCall?: { title?: string }; options?: Array<{ optionId: string; name: string; kind?: string }> };
}

export interface ConversationState {
  status: "idle" | "starting" | "ready" | "busy" | "dead";
  entries: Entry[];
  permission: Permission | null;
  queued: string[];
  error: string | null;
  turnStart: number;
  inFlight: number;
  busySince: number;
  lastTurnText: string;
  turnSeq: number;
  canSteer: boolean;
}

const MAX_ENTRIES = 250;

const fresh = (): ConversationState => ({
  status: "idle",
  entries: [],
  permission: null,
  queued: [],
  error: null,
  turnStart: 0,
  inFlight: 0,
  busySince: 0,
  lastTurnText: "",
  turnSeq: 0,
  canSteer: false,
});

const states = new Map<string, ConversationState>();
const listeners = new Map<string, Set<() => void>>();
const projects = new Map<string, string>();
const echoes = new Map<string, number>();
const starts = new Map<string, Promise<void>>();

export function getState(id: string): ConversationState {
  let s = states.get(id);
  if (!s) states.set(id, (s = fresh()));
  return s;
}

function update(id: string, fields: Partial<ConversationState>): void {
  const next = { ...getState(id), ...fields };
  if (next.entries.length > MAX_ENTRIES) {
    const drop = next.entries.length - MAX_ENTRIES;
    next.entries = next.entries.slice(drop);
    next.turnStart = Math.max(0, next.turnStart - drop);
  }
  states.set(id, next);
  for (const fn of [...(listeners.get(id) ?? [])]) fn();
}

export function subscribe(id: string, fn: () => void): () => void {
  let set = listeners.get(id);
  if (!set) listeners.set(id, (set = new Set()));
  set.add(fn);
  return () => {
    set.delete(fn);
  };
}

function append(id: string, entry: Entry): void {
  const s = getState(id);
  const last = s.entries[s.entries.length - 1];
  if ((entry.kind === "agent" || entry.kind === "thought") && last && last.kind === entry.kind) {
    const merged = { ...last, text: String(last.text ?? "") + String(entry.text ?? "") };
    update(id, { entries: [...s.entries.slice(0, -1), merged] });
  } else {
    update(id, { entries: [...s.entries, entry] });
  }
}

/** One line of text for any failure value. */
export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  if (e && typeof e === "object") {
    const o = e as { message?: unknown; data?: { details?: unknown } };
    const details = typeof o.data?.details === "string" ? o.data.details : null;
    if (typeof o.message === "string") return details && details !== o.message ? `${o.message} — ${details}` : o.message;
    if (details) return details;
  }
  try {
    return JSON.stringify(e) ?? String(e);
  } catch {
    return String(e);
  }
}

let subscribed = false;

function subscribeAgentEvents(): void {
  if (subscribed) return;
  subscribed = true;
  const handlers: Record<(typeof AGENT_EVENTS)[number], (p: any) => void> = {
    "acp://turn-start": ({ conversation }) => {
      const echo = echoes.get(conversation) ?? 0;
      if (echo > 0) {
        echoes.set(conversation, echo - 1);
        return;
      }
      const s = getState(conversation);
      update(conversation, { inFlight: s.inFlight + 1, busySince: s.busySince || Date.now(), status: "busy" });
    },
    "acp://turn-end": ({ conversation, turn }) => turnEnded(conversation, turn ?? {}),
    "acp://notification": ({ conversation, method, params }) => {
      if (method !== "session/update" || !params?.update || typeof params.update !== "object") return;
      agentUpdate(conversation, params.update);
    },
    "acp://permission": (payload) => update(payload.conversation, { permission: payload }),
    "acp://closed": ({ conversation }) => {
      const s = getState(conversation);
      echoes.delete(conversation);
      const wasBusy = s.inFlight > 0;
      update(conversation, {
        status: "dead",
        inFlight: 0,
        busySince: 0,
        permission: null,
        ...(wasBusy ? { turnSeq: s.turnSeq + 1, lastTurnText: "" } : {}),
      });
      if (wasBusy) append(conversation, { kind: "error", text: "The agent stopped during the turn." });
    },
  };
  for (const name of AGENT_EVENTS) onAgentEvent(name, handlers[name]);
}

const chunkText = (content: any) => (content && content.type === "text" && typeof content.text === "string" ? content.text : "");

function agentUpdate(id: string, u: any): void {
  switch (u.sessionUpdate) {
    case "agent_message_chunk":
      append(id, { kind: "agent", text: chunkText(u.content) });
      break;
    case "agent_thought_chunk":
      append(id, { kind: "thought", text: chunkText(u.content) });
      break;
    case "tool_call":
      append(id, {
        kind: "tool",
        id: u.toolCallId == null ? "" : String(u.toolCallId),
        title: String(u.title || u.kind || "outil"),
        status: u.status == null ? "pending" : String(u.status),
      });
      break;
    case "tool_call_update": {
      const s = getState(id);
      const key = String(u.toolCallId);
      if (!s.entries.some((e) => e.kind === "tool" && e.id === key)) return;
      update(id, {
        entries: s.entries.map((e) =>
          e.kind === "tool" && e.id === key
            ? { ...e, ...(u.status != null ? { status: String(u.status) } : {}), ...(u.title ? { title: String(u.title) } : {}) }
            : e,
        ),
      });
      break;
    }
  }
}

function turnEnded(id: string, turn: { ok?: boolean; error?: unknown; text?: string }): void {
  const s = getState(id);
  const remaining = Math.max(0, s.inFlight - 1);
  update(id, {
    inFlight: remaining,
    busySince: remaining === 0 ? 0 : s.busySince,
    status: remaining === 0 ? "ready" : "busy",
    lastTurnText: typeof turn.text === "string" ? turn.text : "",
    turnSeq: s.turnSeq + 1,
  });
  if (turn.ok === false) append(id, { kind: "error", text: errorText(turn.error) });
  if (remaining === 0) flush(id);
  const project = projects.get(id);
  if (project) agentApi.transcriptWrite(project, id, getState(id).entries).catch(() => {});
}

async function start(id: string, projectId: string): Promise<void> {
  subscribeAgentEvents();
  projects.set(id, projectId);
  const s = getState(id);
  if (s.status === "ready" || s.status === "busy") return;
  // Views and the board may start together: one agent session per conversation.
  const running = starts.get(id);
  if (running) return running;
  const job = (async () => {
    update(id, { status: "starting", error: null });
    try {
      const answer = await agentApi.start(projectId, id, id === "main" ? "work" : "conversation");
      if (!getState(id).entries.length) {
        const stored = await agentApi.transcriptRead(projectId, id);
        if (Array.isArray(stored) && stored.length) update(id, { entries: stored as Entry[], turnStart: stored.length });
      }
      update(id, { status: "ready", canSteer: answer?.initialize?._meta?.steering?.supported === true });
    } catch (e) {
      update(id, { status: "dead", error: errorText(e) });
      throw e;
    } finally {
      starts.delete(id);
    }
  })();
  starts.set(id, job);
  return job;
}

export interface PromptOptions {
  echo?: boolean;
  echoText?: string;
}

async function prompt(id: string, text: string, options: PromptOptions = {}): Promise<void> {
  subscribeAgentEvents();
  const projectId = projects.get(id);
  if (!projectId) throw "conversation without a project";
  const echo = options.echo !== false;
  if (getState(id).inFlight > 0 && echo) {
    update(id, { queued: [...getState(id).queued, text] });
    return;
  }
  const st = getState(id).status;
  if (st !== "ready" && st !== "busy") await start(id, projectId);
  if (echo) append(id, { kind: "user", text: options.echoText ?? text });
  const s = getState(id);
  update(id, {
    turnStart: s.entries.length,
    inFlight: s.inFlight + 1,
    busySince: s.busySince || Date.now(),
    status: "busy",
  });
  echoes.set(id, (echoes.get(id) ?? 0) + 1);
  try {
    await agentApi.prompt(projectId, id, text, false);
  } catch (e) {
    echoes.set(id, Math.max(0, (echoes.get(id) ?? 0) - 1));
    const now = getState(id);
    const remaining = Math.max(0, now.inFlight - 1);
    update(id, { inFlight: remaining, busySince: remaining ? now.busySince : 0, status: remaining ? "busy" : "ready" });
    append(id, { kind: "error", text: errorText(e) });
    throw e;
  }
}

function flush(id: string): void {
  const q = getState(id).queued;
  if (!q.length) return;
  update(id, { queued: [] });
  prompt(id, q.join("\n\n")).catch(() => {});
}

async function steer(id: string, text: string): Promise<void> {
  const projectId = projects.get(id);
  if (!projectId) return;
  const s = getState(id);
  if (s.canSteer && s.inFlight > 0) {
    try {
      const answer = await agentApi.steer(projectId, id, text);
      if (answer?.outcome === "injected") {
        append(id, { kind: "user", text, steering: true });
        return;
      }
    } catch {
      // Sent as a plain message below.
    }
  }
  await prompt(id, text).catch(() => {});
}

function answerPermission(id: string, optionId: string | null): void {
  const s = getState(id);
  const projectId = projects.get(id);
  if (!s.permission || !projectId) return;
  agentApi.respondPermission(projectId, id, s.permission.requestId, optionId).catch(() => {});
  update(id, { permission: null });
}

// Board prompts, per conversation: sent one at a time, only while no turn runs and nothing
// is queued, each taking exactly the turn it opens.
interface BoardJob {
  projectId: string;
  text: string;
  options: PromptOptions;
  resolve: (text: string) => void;
  reject: (e: unknown) => void;
}
const boardQueues = new Map<string, BoardJob[]>();
const boardBusy = new Set<string>();
const boardWatching = new Set<string>();

const idle = (s: ConversationState) => s.inFlight === 0 && s.queued.length === 0;

function pump(id: string): void {
  const queue = boardQueues.get(id) ?? [];
  if (boardBusy.has(id) || !queue.length || !idle(getState(id))) return;
  const job = queue.shift()!;
  boardBusy.add(id);
  const release = () => {
    boardBusy.delete(id);
    queueMicrotask(() => pump(id));
  };
  (async () => {
    try {
      await start(id, job.projectId);
    } catch (e) {
      release();
      job.reject(e);
      return;
    }
    if (!idle(getState(id))) {
      // Someone else's turn began while the agent started: wait for it.
      queue.unshift(job);
      boardBusy.delete(id);
      return;
    }
    const n = getState(id).turnSeq;
    let settled = false;
    const stop = subscribe(id, () => {
      const s = getState(id);
      if (settled || s.turnSeq <= n) return;
      settled = true;
      stop();
      release();
      job.resolve(s.lastTurnText);
    });
    prompt(id, job.text, job.options).catch((e) => {
      if (settled) return;
      settled = true;
      stop();
      release();
      job.reject(e);
    });
  })();
}

/** Sends `text` once the conversation is idle in this page; resolves with the text of the turn it opens. */
function promptWhenIdle(id: string, projectId: string, text: string, options: PromptOptions = {}): Promise<string> {
  subscribeAgentEvents();
  projects.set(id, projectId);
  if (!boardWatching.has(id)) {
    boardWatching.add(id);
    subscribe(id, () => pump(id));
  }
  return new Promise<string>((resolve, reject) => {
    let queue = boardQueues.get(id);
    if (!queue) boardQueues.set(id, (queue = []));
    queue.push({ projectId, text, options, resolve, reject });
    pump(id);
  });
}

/** Board prompts waiting or in flight. */
export const boardPending = (id: string) => (boardQueues.get(id)?.length ?? 0) + (boardBusy.has(id) ? 1 : 0);

export function conversationController(id: string) {
  return {
    id,
    get: () => getState(id),
    start: (projectId: string) => start(id, projectId),
    prompt: (text: string, options?: PromptOptions) => prompt(id, text, options),
    promptWhenIdle: (projectId: string, text: string, options?: PromptOptions) =>
      promptWhenIdle(id, projectId, text, options),
    steer: (text: string) => steer(id, text),
    answerPermission: (optionId: string | null) => answerPermission(id, optionId),
    subscribe: (fn: () => void) => subscribe(id, fn),
  };
}

export type ConversationController = ReturnType<typeof conversationController>;

export const mainConversation = conversationController("main");

export function useConversation(id = "main"): ConversationState {
  return useSyncExternalStore(
    (fn) => subscribe(id, fn),
    () => getState(id),
    () => getState(id),
  );
}

export function resetConversationsForTests(): void {
  states.clear();
  listeners.clear();
  projects.clear();
  echoes.clear();
  starts.clear();
  boardQueues.clear();
  boardBusy.clear();
  boardWatching.clear();
  subscribed = false;
}
