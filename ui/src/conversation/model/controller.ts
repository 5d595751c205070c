// The page's side of an agent conversation: the operations with which views talk to the
// agent, acting on the state record of one project's conversation (state.ts); the back end's
// events feed the same records (events.ts). The board and the preview drive the project's
// conversation `main` through `promptWhenIdle`.
import { useMemo, useSyncExternalStore } from "react";
import { agentApi, onAgentEvent } from "./api";
import type { Entry } from "./entries";
import type { Turn } from "./agentEvents";
import {
  endFork,
  forgetWritten,
  lastTurnWhole,
  loadConversation,
  patchCard,
  registerPageEvents,
  resetEventsForTests,
  turnText,
} from "./events";
import {
  appendEntry,
  bind,
  cancelEcho,
  configOf,
  dropAdoptedTurn,
  expectClose,
  expectEcho,
  forkParentOf,
  keyOf,
  markLoaded,
  permissionAnswered,
  projectOf,
  removeUsage,
  resetStatesForTests,
  restartEnded,
  restartStarted,
  restartWhenTurnEnds,
  runningRestart,
  setForkParent,
  setForkState,
  stateOf,
  storedEntries,
  subscribeState,
  takeRelaunch,
  takeRestartBeforeNextMessage,
  takeRestartWhenTurnEnds,
  updateState,
  type ConversationState,
} from "./state";
import { errorText, needsRestart } from "../../lib/errors";
import { quietly } from "../../quietly";

export type { Entry } from "./entries";
export type { ConversationState, Permission, Usage } from "./state";

const starts = new Map<string, Promise<void>>();
const k = keyOf;

/** Subscribes the page to the agent's events once, with what follows a turn's end here. */
function listen(): void {
  registerPageEvents({ turnDone, tools: restartProjectConversations });
}

// ---- Operations

export interface PromptOptions {
  echo?: boolean;
  echoText?: string;
  steering?: boolean;
  command?: string;
}

/** Agents starting at once at most: each start spawns a process tree and opens a session. */
export const MAX_STARTS = 4;
let startsInFlight = 0;
const startQueue: Array<() => void> = [];

async function startSlot<T>(run: () => Promise<T>): Promise<T> {
  // A start that ends hands its place to the next one waiting.
  if (startsInFlight >= MAX_STARTS) await new Promise<void>((go) => startQueue.push(go));
  else startsInFlight++;
  try {
    return await run();
  } finally {
    const next = startQueue.shift();
    if (next) next();
    else startsInFlight--;
  }
}

export function start(projectId: string, id: string): Promise<void> {
  listen();
  bind(id, projectId);
  const s = stateOf(projectId, id);
  if (s.status === "ready" || s.status === "busy") return Promise.resolve();
  // Views and the board start together: one start at a time, so never two agent sessions.
  const key = k(projectId, id);
  const running = starts.get(key);
  if (running) return running;
  const job = (async () => {
    updateState(projectId, id, { status: "starting", error: null, errorNeedsRestart: false });
    try {
      // What was saved and the turn running now come first: live events wait for them.
      await loadConversation(projectId, id);
      const answer = await startSlot(() => agentApi.start(projectId, id, id === "main" ? "work" : "conversation"));
      updateState(projectId, id, {
        status: stateOf(projectId, id).inFlight > 0 ? "busy" : "ready",
        resumed: answer?.resumed === true,
        config: configOf(answer?.session?.configOptions),
        canSteer: answer?.initialize?._meta?.steering?.supported === true,
      });
    } catch (e) {
      updateState(projectId, id, { status: "dead", error: errorText(e, { peer: true }), errorNeedsRestart: needsRestart(e) });
      throw e;
    } finally {
      starts.delete(key);
    }
  })();
  starts.set(key, job);
  return job;
}

/** Sends a prompt; answers the id the back end gave its turn, or null (queued, or no id given). */
export async function prompt(projectId: string | undefined, id: string, text: string, options: PromptOptions = {}): Promise<string | null> {
  listen();
  if (!projectId) throw "conversation without a project";
  if (takeRestartBeforeNextMessage(projectId, id) && stateOf(projectId, id).inFlight === 0) await restartConversation(id, projectId);
  const restart = runningRestart(projectId, id);
  if (restart) await restart;
  const echo = options.echo !== false;
  if (stateOf(projectId, id).inFlight > 0 && echo) {
    updateState(projectId, id, { queued: [...stateOf(projectId, id).queued, text] });
    return null;
  }
  const st = stateOf(projectId, id).status;
  if (st !== "ready" && st !== "busy") {
    try {
      await start(projectId, id);
    } catch (e) {
      // The composer has already let go of the message: keep it for a resend.
      if (echo) appendEntry(projectId, id, { kind: "error", text: errorText(e, { peer: true }), resend: text });
      throw e;
    }
    // The start may have found a turn still running (the page opened mid-turn): wait for it.
    if (stateOf(projectId, id).inFlight > 0 && echo) {
      updateState(projectId, id, { queued: [...stateOf(projectId, id).queued, text] });
      return null;
    }
  }
  if (echo) appendEntry(projectId, id, { kind: "user", text: options.echoText ?? text, ...(options.steering ? { steering: true } : {}) });
  if (options.command === "/compact") appendEntry(projectId, id, { kind: "compact", state: "running" });
  const s = stateOf(projectId, id);
  updateState(projectId, id, {
    ...(options.steering ? {} : { turnStart: s.entries.length }),
    commandTurn: options.command ?? null,
    inFlight: s.inFlight + 1,
    busySince: s.busySince || Date.now(),
    status: "busy",
  });
  const parent = forkParentOf(projectId, id);
  if (parent) setForkState(projectId, parent, id, { state: "running" });
  expectEcho(projectId, id);
  try {
    const answer = await agentApi.prompt(projectId, id, text, !!options.command, echo ? options.echoText : undefined);
    return answer && typeof answer.turn === "string" ? answer.turn : null;
  } catch (e) {
    cancelEcho(projectId, id);
    const now = stateOf(projectId, id);
    const remaining = Math.max(0, now.inFlight - 1);
    // An agent that closed while the prompt was refused stays dead: the next message restarts it.
    const status = now.status === "dead" ? "dead" : remaining ? "busy" : "ready";
    updateState(projectId, id, { inFlight: remaining, busySince: remaining ? now.busySince : 0, status });
    appendEntry(projectId, id, { kind: "error", text: errorText(e, { peer: true }) });
    throw e;
  }
}

export function flush(projectId: string, id: string): void {
  const q = stateOf(projectId, id).queued;
  if (!q.length) return;
  updateState(projectId, id, { queued: [] });
  prompt(projectId, id, q.join("\n\n")).catch(quietly("a refused prompt says so in the conversation"));
}

async function steer(projectId: string | undefined, id: string, text: string): Promise<void> {
  if (!projectId) return;
  const s = stateOf(projectId, id);
  if (s.canSteer && s.inFlight > 0 && !s.commandTurn) {
    try {
      const answer = await agentApi.steer(projectId, id, text);
      if (answer?.outcome === "injected") {
        appendEntry(projectId, id, { kind: "user", text, steering: true });
        return;
      }
    } catch {
      // Sent as a plain message below.
    }
  }
  await prompt(projectId, id, text).catch(quietly("a refused prompt says so in the conversation"));
}

function notify(projectId: string | undefined, id: string, text: string): void {
  if (!projectId) return;
  const s = stateOf(projectId, id);
  if (s.canSteer && s.inFlight > 0)
    agentApi.steer(projectId, id, text).catch(quietly("a run's notice is a courtesy to the turn under way; the run's end shows anyway"));
}

/** Resolves with the text of the next turn of this conversation to end. */
export function waitTurn(projectId: string, id: string): Promise<string> {
  const seq = stateOf(projectId, id).turnSeq;
  return new Promise((resolve) => {
    const test = () => {
      const s = stateOf(projectId, id);
      if (s.turnSeq > seq && s.inFlight === 0) {
        stop();
        resolve(lastTurnWhole(projectId, id));
        return true;
      }
      return false;
    };
    const stop = subscribeState(projectId, id, test);
    test();
  });
}

async function clear(projectId: string | undefined, id: string): Promise<void> {
  const pid = projectId ?? "";
  if (projectId) expectClose(projectId, id);
  updateState(pid, id, { entries: [], turnStart: 0, lastTurnText: "", status: "idle", usage: {} });
  if (!projectId) return;
  removeUsage(projectId, id);
  dropAdoptedTurn(projectId, id);
  markLoaded(projectId, id);
  forgetWritten(projectId, id);
  await agentApi
    .transcriptWrite(projectId, id, [], true)
    .catch((e) => updateState(projectId, id, { unsaved: errorText(e, { peer: true }) }));
  await agentApi.reset(projectId, id).catch(quietly("the agent starts afresh below, and a start that fails says so"));
  await start(projectId, id).catch(quietly("a start that fails says so in the conversation"));
}

function seed(projectId: string | undefined, id: string, entries: Entry[]): void {
  const list = storedEntries(entries);
  if (!list.length) return;
  const pid = projectId ?? "";
  updateState(pid, id, { entries: list, turnStart: list.length });
  if (projectId) {
    markLoaded(projectId, id);
    forgetWritten(projectId, id);
    agentApi
      .transcriptWrite(projectId, id, stateOf(projectId, id).entries)
      .catch((e) => updateState(projectId, id, { unsaved: errorText(e, { peer: true }) }));
  }
}

async function setConfig(projectId: string | undefined, id: string, configId: string, value: unknown): Promise<void> {
  if (!projectId) return;
  const answer = await agentApi.setConfig(projectId, id, configId, value);
  updateState(projectId, id, { config: configOf(answer?.configOptions) });
}

/** Answers the permission shown; it goes only once the back end took the answer. */
function answerPermission(projectId: string | undefined, id: string, optionId: string | null): void {
  if (!projectId) return;
  const s = stateOf(projectId, id);
  const pending = s.permission;
  if (!pending || s.answering) return;
  updateState(projectId, id, { answering: true, permissionError: null });
  agentApi.respondPermission(projectId, id, pending.requestId, optionId).then(
    () => {
      if (stateOf(projectId, id).permission !== pending) return;
      permissionAnswered(projectId, id, pending);
      // The agent reports a refused call as failed: its card says the person refused it.
      const call = pending.params?.toolCall?.toolCallId;
      const kind = pending.params?.options?.find((o) => o.optionId === optionId)?.kind ?? "";
      // The agent may have ended its turn, and the page saved it, before this answer came back
      // (a busy machine): the card is saved on its own then.
      if (typeof call === "string" && call && (optionId === null || kind.startsWith("reject")))
        patchCard(
          projectId,
          id,
          (e) => e.kind === "tool" && e.id === call,
          (e) => ({ ...e, refused: true }),
        );
    },
    (e) => {
      if (stateOf(projectId, id).permission !== pending) return;
      updateState(projectId, id, { answering: false, permissionError: errorText(e, { peer: true }) });
    },
  );
}

/** Shows another of the waiting permission requests; not while an answer is on its way. */
function showPermission(projectId: string | undefined, id: string, index: number): void {
  if (!projectId) return;
  const s = stateOf(projectId, id);
  const p = s.permissions[index];
  if (!p || s.answering || p === s.permission) return;
  updateState(projectId, id, { permission: p, permissionError: null });
}

function answerAsk(projectId: string | undefined, id: string, answer: string, picked: number | null): void {
  const pid = projectId ?? "";
  const ask = stateOf(pid, id).ask;
  if (!ask) return;
  updateState(pid, id, { ask: null });
  appendEntry(pid, id, { kind: "user", text: answer, question: ask.question });
  // The answer shows as given: one the agent never got says so beside it.
  agentApi
    .answerAsk(Math.trunc(Number(ask.askId)), answer, picked === null ? null : Math.trunc(picked))
    .catch((e) => appendEntry(pid, id, { kind: "error", text: errorText(e, { peer: true }) }));
}

// ---- Parallel conversations and runs

export function openForkEntry(projectId: string, parent: string, child: string, title: string): void {
  setForkParent(projectId, child, parent);
  appendEntry(projectId, parent, { kind: "fork", id: child, title, state: "running" });
}

export function linkFork(projectId: string, parent: string, child: string): void {
  setForkParent(projectId, child, parent);
}

export async function launchFork(parent: string, child: string, projectId: string, text: string, brief: string): Promise<void> {
  try {
    await start(projectId, child);
    await prompt(projectId, child, text, { echoText: brief });
  } catch (e) {
    endFork(projectId, parent, child, { state: "failed", reason: errorText(e, { peer: true }) });
  }
}

export function openRunEntry(projectId: string, id: string, runId: string, name: string): void {
  appendEntry(projectId, id, { kind: "run", id: runId, name, state: "running" });
}

export function endRunEntry(projectId: string, id: string, runId: string, code: number | null): void {
  patchCard(
    projectId,
    id,
    (e) => e.kind === "run" && e.id === runId,
    (e) => ({ ...e, state: code === 0 ? "done" : "failed", ...(code === null ? {} : { code }) }),
  );
}

export function markRunSeen(projectId: string, id: string, runId: string): void {
  patchCard(
    projectId,
    id,
    (e) => e.kind === "run" && e.id === runId,
    (e) => ({ ...e, seen: true }),
  );
}

/**
 * What follows a turn's end here: a restart the tool setting asked for, else the queued
 * messages; and a message the agent held after a failed turn goes again, once.
 */
function turnDone(projectId: string, id: string, remaining: number, delivered: boolean): void {
  if (remaining === 0) {
    if (takeRestartWhenTurnEnds(projectId, id)) void restartConversation(id, projectId);
    else flush(projectId, id);
  }
  if (delivered && remaining === 0 && takeRelaunch(projectId, id)) {
    prompt(projectId, id, "", { echo: false }).catch(quietly("a refused prompt says so in the conversation"));
  }
}

// ---- Restarts (the project's tool setting changed)

export function restartConversation(id: string, projectId: string): Promise<void> {
  const running = runningRestart(projectId, id);
  if (running) return running;
  if (stateOf(projectId, id).inFlight > 0) {
    restartWhenTurnEnds(projectId, id);
    return Promise.resolve();
  }
  const job = (async () => {
    try {
      expectClose(projectId, id);
      await agentApi
        .stop(projectId, id)
        .catch(quietly("the agent may have ended already; the start below gives the conversation a new one"));
      updateState(projectId, id, { status: "idle", inFlight: 0, busySince: 0 });
      await start(projectId, id).catch(quietly("a start that fails says so in the conversation"));
    } finally {
      restartEnded(projectId, id);
      flush(projectId, id);
    }
  })();
  restartStarted(projectId, id, job);
  return job;
}

export function restartProjectConversations(projectId: string, ids: string[]): void {
  for (const id of ids) {
    const s = stateOf(projectId, id);
    if (s.status === "idle" || s.status === "dead") continue;
    if (s.inFlight > 0) restartWhenTurnEnds(projectId, id);
    else void restartConversation(id, projectId);
  }
}

// ---- Board prompts: sent one at a time, only while no turn runs and nothing is queued, each
// taking exactly the turn it opens.

interface BoardJob {
  projectId: string;
  text: string;
  options: PromptOptions;
  resolve: (turn: IdleTurn) => void;
  reject: (e: unknown) => void;
}
const boardQueues = new Map<string, BoardJob[]>();
const boardBusy = new Set<string>();
const boardWatching = new Set<string>();

const idle = (s: ConversationState) => s.inFlight === 0 && s.queued.length === 0;

function pump(projectId: string, id: string): void {
  const key = k(projectId, id);
  const queue = boardQueues.get(key) ?? [];
  if (boardBusy.has(key) || !queue.length || !idle(stateOf(projectId, id))) return;
  const job = queue.shift()!;
  boardBusy.add(key);
  const release = () => {
    boardBusy.delete(key);
    queueMicrotask(() => pump(projectId, id));
  };
  (async () => {
    try {
      await start(projectId, id);
    } catch (e) {
      release();
      job.reject(e);
      return;
    }
    if (!idle(stateOf(projectId, id))) {
      // Someone else's turn began while the agent started: wait for it.
      queue.unshift(job);
      boardBusy.delete(key);
      return;
    }
    // The job takes the end of the turn its own prompt started, matched by the turn id the back
    // end answers: another window's prompt to the same conversation may end first. Ends seen
    // before that answer are kept until it comes. An end without an id is taken as before.
    const n = stateOf(projectId, id).turnSeq;
    let settled = false;
    let own: string | null | undefined;
    const ended = new Map<string, Turn>();
    const finish = (turn: IdleTurn | null, error?: unknown) => {
      if (settled) return;
      settled = true;
      stop();
      offEnd();
      release();
      if (turn) job.resolve(turn);
      else job.reject(error);
    };
    // A giant turn's event carries the head of its text: the whole is read from the back end.
    const take = (turn: Turn) => void turnText(projectId, id, turn).then((text) => finish({ text, died: false }));
    const offEnd = onAgentEvent("acp://turn-end", (p) => {
      if (settled || !p || p.projectId !== projectId || p.conversation !== id) return;
      const turn = p.turn ?? {};
      const turnId = turn.id;
      if (typeof turnId !== "string") {
        if (typeof own !== "string") take(turn);
      } else if (own === undefined) ended.set(turnId, turn);
      else if (own === turnId) take(turn);
    });
    // A turn released by "acp://closed" leaves the conversation dead: the agent died in it.
    const stop = subscribeState(projectId, id, () => {
      const s = stateOf(projectId, id);
      if (!settled && s.turnSeq > n && s.status === "dead") finish({ text: s.lastTurnText, died: true });
    });
    prompt(projectId, id, job.text, job.options).then(
      (turnId) => {
        if (settled) return;
        own = turnId;
        if (turnId !== null && ended.has(turnId)) take(ended.get(turnId)!);
      },
      (e) => finish(null, e),
    );
  })();
}

/** The end of a turn a prompt of `promptWhenIdleTurn` opened. */
export interface IdleTurn {
  text: string;
  died: boolean;
}

function promptWhenIdleTurn(id: string, projectId: string, text: string, options: PromptOptions = {}): Promise<IdleTurn> {
  listen();
  bind(id, projectId);
  const key = k(projectId, id);
  if (!boardWatching.has(key)) {
    boardWatching.add(key);
    subscribeState(projectId, id, () => pump(projectId, id));
  }
  return new Promise<IdleTurn>((resolve, reject) => {
    let queue = boardQueues.get(key);
    if (!queue) boardQueues.set(key, (queue = []));
    queue.push({ projectId, text, options, resolve, reject });
    pump(projectId, id);
  });
}

const promptWhenIdle = (id: string, projectId: string, text: string, options: PromptOptions = {}): Promise<string> =>
  promptWhenIdleTurn(id, projectId, text, options).then((turn) => turn.text);

/** Board prompts waiting or in flight. */
export const boardPending = (id: string, projectId = projectOf(id) ?? "") =>
  (boardQueues.get(k(projectId, id))?.length ?? 0) + (boardBusy.has(k(projectId, id)) ? 1 : 0);

// ---- Controllers

/**
 * The controller of a conversation. It holds no state: every controller of one id acts on the
 * same record, that of the project given here or, when none is, the one `start` recorded.
 */
export function conversationController(id: string, fixedProject?: string) {
  const pid = () => fixedProject ?? projectOf(id);
  return {
    id,
    get: () => stateOf(pid() ?? "", id),
    start: (projectId: string) => start(projectId, id),
    /** Follows the conversation's turns from now on without starting the agent. */
    watch: (projectId: string) => {
      listen();
      bind(id, projectId);
    },
    prompt: (text: string, options?: PromptOptions) => prompt(pid(), id, text, options),
    promptWhenIdle: (projectId: string, text: string, options?: PromptOptions) => promptWhenIdle(id, projectId, text, options),
    promptWhenIdleTurn: (projectId: string, text: string, options?: PromptOptions) => promptWhenIdleTurn(id, projectId, text, options),
    steer: (text: string) => steer(pid(), id, text),
    notify: (text: string) => notify(pid(), id, text),
    flush: () => {
      const p = pid();
      if (p) flush(p, id);
    },
    unqueue: (index: number) => {
      const p = pid() ?? "";
      updateState(p, id, { queued: stateOf(p, id).queued.filter((_, i) => i !== index) });
    },
    waitTurn: () => waitTurn(pid() ?? "", id),
    cancel: async () => {
      const p = pid();
      if (p) await agentApi.cancel(p, id);
    },
    stop: async () => {
      const p = pid();
      if (p) await agentApi.stop(p, id);
    },
    clear: () => clear(pid(), id),
    seed: (entries: Entry[]) => seed(pid(), id, entries),
    setConfig: (configId: string, value: unknown) => setConfig(pid(), id, configId, value),
    answerPermission: (optionId: string | null) => answerPermission(pid(), id, optionId),
    showPermission: (index: number) => showPermission(pid(), id, index),
    answerAsk: (answer: string, picked: number | null) => answerAsk(pid(), id, answer, picked),
    dismissRedirect: () => updateState(pid() ?? "", id, { redirect: null }),
    seenRun: (runId: string) => markRunSeen(pid() ?? "", id, runId),
    subscribe: (fn: () => void) => subscribeState(pid() ?? "", id, fn),
  };
}

export type ConversationController = ReturnType<typeof conversationController>;

export const mainConversation = conversationController("main");

const FRAME_MS = 16;
const nextFrame = (fn: () => void): (() => void) => {
  if (typeof requestAnimationFrame === "function") {
    const id = requestAnimationFrame(fn);
    return () => cancelAnimationFrame(id);
  }
  const id = setTimeout(fn, FRAME_MS);
  return () => clearTimeout(id);
};

/**
 * Tells a view of changes at most about once a frame: the first change at once, those that
 * follow within the frame together at the next one. An answer streams hundreds of chunks a
 * second; drawing each would keep the page from answering keystrokes.
 */
export function frameSubscriber(subscribe: (fn: () => void) => () => void) {
  return (fn: () => void) => {
    let last = -Infinity;
    let cancel: (() => void) | null = null;
    const stop = subscribe(() => {
      if (cancel) return;
      const now = performance.now();
      if (now - last >= FRAME_MS) {
        last = now;
        fn();
        return;
      }
      cancel = nextFrame(() => {
        cancel = null;
        last = performance.now();
        fn();
      });
    });
    return () => {
      stop();
      cancel?.();
    };
  };
}

export function useConversation(id = "main", projectId?: string): ConversationState {
  const pid = projectId ?? projectOf(id) ?? "";
  const subscribe = useMemo(() => frameSubscriber((fn) => subscribeState(pid, id, fn)), [pid, id]);
  return useSyncExternalStore(
    subscribe,
    () => stateOf(pid, id),
    () => stateOf(pid, id),
  );
}

export function usageOf(id: string, projectId = projectOf(id) ?? "") {
  return stateOf(projectId, id).usage;
}

export function resetConversationsForTests(): void {
  resetStatesForTests();
  resetEventsForTests();
  starts.clear();
  startsInFlight = 0;
  startQueue.length = 0;
  boardQueues.clear();
  boardBusy.clear();
  boardWatching.clear();
}
