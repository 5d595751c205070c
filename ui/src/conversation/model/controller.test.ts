import { act } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { bridge, emit, named, resetBridge } from "../../test/fakeBridge";

vi.mock("../../bridge", async (importOriginal) =>
  (await import("../../test/fakeBridge")).mockBridge(await importOriginal<typeof import("../../bridge")>()),
);

import { setLanguage } from "../../i18n";
import {
  conversationController,
  endRunEntry,
  mainConversation,
  openForkEntry,
  openRunEntry,
  resetConversationsForTests,
} from "./controller";
import { errorText } from "../../lib/errors";
import { COMPACT_UNRECOGNISED, compactionNotice, SAVE_RETRY_MS, toolBrief } from "./events";
import { stateOf } from "./state";

const flush = () => act(async () => {});
const A = "aaaa";
const B = "bbbb";

// Events as the back end sends them, for project A's main conversation unless told otherwise.
const ev = {
  start: (conversation = "main", projectId = A) => emit("acp://turn-start", { projectId, conversation }),
  end: (turn: object, conversation = "main", projectId = A) => emit("acp://turn-end", { projectId, conversation, turn }),
  chunk: (text: string, kind = "agent_message_chunk", projectId = A, conversation = "main") =>
    emit("acp://notification", {
      projectId,
      conversation,
      method: "session/update",
      params: { update: { sessionUpdate: kind, content: { type: "text", text } } },
    }),
  update: (update: object, projectId = A, conversation = "main") =>
    emit("acp://notification", { projectId, conversation, method: "session/update", params: { update } }),
  closed: (conversation = "main", projectId = A) => emit("acp://closed", { projectId, conversation }),
  permission: (requestId: unknown, projectId = A) =>
    emit("acp://permission", {
      projectId,
      conversation: "main",
      requestId,
      params: { toolCall: { title: "Run ls" }, options: [{ optionId: "ok", name: "Allow", kind: "allow_once" }] },
    }),
};

const prompts = () => named("acp_prompt").map(([, a]) => a.text);
const kinds = (projectId = A, id = "main") => stateOf(projectId, id).entries.map((e) => e.kind);

async function ready(answers: Record<string, (a: any) => unknown> = {}) {
  resetConversationsForTests();
  resetBridge({ acp_start: () => ({ initialize: { _meta: { steering: { supported: false } } } }), transcript_read: () => [], ...answers });
  await mainConversation.start(A);
}

beforeEach(() => setLanguage("en"));

describe("starts", () => {
  it("shares one start between views and never calls acp_start twice", async () => {
    resetConversationsForTests();
    let answer!: (v: unknown) => void;
    resetBridge({ acp_start: () => new Promise((r) => (answer = r)), transcript_read: () => [] });
    const one = mainConversation.start(A);
    const two = conversationController("main").start(A);
    await flush();
    answer({});
    await Promise.all([one, two]);
    expect(named("acp_start")).toHaveLength(1);
    expect(named("acp_start")[0][1]).toEqual({ projectId: A, conversation: "main", kind: "work" });
    expect(mainConversation.get().status).toBe("ready");
  });

  it.each([
    ["a non-list", {}, []],
    ["unknown kinds and mistyped fields", [{ kind: "x" }, { kind: "agent", text: 5 }, { kind: "agent", text: "ok" }], ["agent"]],
  ])("reads %s from the transcript as only its good entries", async (_name, stored, expected) => {
    await ready({ transcript_read: () => stored });
    expect(kinds()).toEqual(expected);
  });

  it("keeps the last 250 stored entries and closes forks and runs left running", async () => {
    const many = Array.from({ length: 300 }, (_, i) => ({ kind: "agent", text: String(i) }));
    await ready({
      transcript_read: () => [
        ...many,
        { kind: "fork", id: "c", title: "T", state: "running" },
        { kind: "run", id: "r", name: "n", state: "running" },
      ],
    });
    const s = mainConversation.get();
    expect(s.entries).toHaveLength(250);
    expect(s.entries.at(-2)).toMatchObject({ state: "failed", reason: "interrompue à la fermeture — ouvre-la pour voir où elle en est" });
    expect(s.entries.at(-1)).toMatchObject({ state: "failed", seen: true });
  });

  it("a prompt whose start fails keeps the text for a resend", async () => {
    resetConversationsForTests();
    resetBridge({ acp_start: () => Promise.reject("Node is not installed") });
    await mainConversation.start(A).catch(() => {});
    await expect(mainConversation.prompt("hello")).rejects.toBe("Node is not installed");
    expect(mainConversation.get().entries).toEqual([{ kind: "error", text: "Node is not installed", resend: "hello" }]);
    expect(mainConversation.get().status).toBe("dead");
    expect(named("acp_prompt")).toHaveLength(0);
  });
});

describe("a page opened while a turn runs", () => {
  const saved = [
    { kind: "user", text: "first" },
    { kind: "agent", text: "first answer" },
  ];
  const chunkAt = (text: string, seq: number, projectId = A, conversation = "main") =>
    emit("acp://notification", {
      projectId,
      conversation,
      seq,
      method: "session/update",
      params: { update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text } } },
    });
  const written = () => named("transcript_write").map(([, a]) => a);
  // The saved transcript of the conversation after the page's writes: an addition goes after
  // the entries it names, a whole write replaces.
  const file = (conversation = "main") =>
    written()
      .filter((w) => w.conversation === conversation)
      .reduce((held: unknown[], w) => {
        if (w.after === undefined) return w.entries;
        expect(w.after).toBe(held.length);
        return [...held, ...w.entries];
      }, saved);

  it("shows the running turn with its message, appends only what follows, queues, and saves it all at its end", async () => {
    resetConversationsForTests();
    let running!: (v: unknown) => void;
    resetBridge({
      acp_start: () => ({}),
      transcript_read: () => saved,
      acp_turn: () => new Promise((r) => (running = r)),
    });
    const started = mainConversation.start(A);
    await flush();
    // Events that come before the saved transcript and the turn are read wait for them.
    chunkAt("Hel", 3);
    ev.start();
    chunkAt("lo", 5);
    expect(mainConversation.get().entries).toEqual([]);
    running({ running: true, prompt: "second", text: "Hel", seq: 4 });
    await started;
    expect(mainConversation.get().entries).toEqual([...saved, { kind: "user", text: "second" }, { kind: "agent", text: "Hello" }]);
    expect(mainConversation.get()).toMatchObject({ status: "busy", inFlight: 1, turnStart: 3 });
    await mainConversation.prompt("third");
    expect(mainConversation.get().queued).toEqual(["third"]);
    expect(named("acp_prompt")).toHaveLength(0);
    chunkAt(" world", 6);
    ev.end({ ok: true, text: "Hello world" });
    await flush();
    // Read as the file holds it: the turn goes after it, the history is not sent again.
    expect(written()[0].after).toBe(saved.length);
    expect(file()).toEqual([
      ...saved,
      { kind: "user", text: "second" },
      { kind: "agent", text: "Hello world" },
      { kind: "user", text: "third" },
    ]);
    expect(written()[0].replace).toBeUndefined();
    expect(prompts()).toEqual(["third"]);
  });

  it("takes up the running turn's thoughts and tool calls, not only its text, and saves them at its end", async () => {
    resetConversationsForTests();
    const produced = [
      { kind: "thought", text: "let me look" },
      { kind: "tool", id: "t1", title: "Read", status: "pending", brief: "a.md", input: "" },
      { kind: "agent", text: "Read" },
    ];
    resetBridge({
      acp_start: () => ({}),
      transcript_read: () => saved,
      acp_turn: () => ({ running: true, prompt: "look", text: "Read", entries: produced, seq: 7 }),
    });
    await mainConversation.start(A);
    ev.update({ sessionUpdate: "tool_call_update", toolCallId: "t1", status: "completed" });
    chunkAt("ing done", 9);
    ev.end({ ok: true, text: "Reading done" });
    await flush();
    const turn = [
      { kind: "user", text: "look" },
      produced[0],
      { ...produced[1], status: "completed" },
      { kind: "agent", text: "Reading done" },
    ];
    expect(mainConversation.get().entries).toEqual([...saved, ...turn]);
    expect(file()).toEqual([...saved, ...turn]);
  });

  it("reads the saved transcript before live events of a conversation it has not opened, and adds its tail only after it", async () => {
    resetConversationsForTests();
    resetBridge({
      acp_start: () => ({}),
      transcript_read: (a: any) => (a.conversation === "c2" ? saved : []),
      acp_turn: (a: any) => (a.conversation === "c2" ? { running: true, prompt: "", bare: true, text: "", seq: 0 } : null),
    });
    await mainConversation.start(A);
    chunkAt("tail", 1, A, "c2");
    ev.end({ ok: true, text: "tail" }, "c2");
    await flush();
    expect(stateOf(A, "c2").entries).toEqual([...saved, { kind: "agent", text: "tail" }]);
    expect(stateOf(A, "c2").inFlight).toBe(0);
    expect(written().map((w) => [w.after, w.entries])).toEqual([[saved.length, [{ kind: "agent", text: "tail" }]]]);
    expect(file("c2")).toEqual([...saved, { kind: "agent", text: "tail" }]);
  });

  it("a clear replaces the saved transcript on purpose", async () => {
    await ready({ transcript_read: () => saved });
    await mainConversation.clear();
    expect(written()[0]).toMatchObject({ entries: [], replace: true });
  });

  // A clear or a seed the page shows at once: a write that fails says so where the conversation
  // is shown, as a turn's failed save does, instead of the old transcript coming back unsaid.
  it.each([
    ["a clear", () => mainConversation.clear()],
    ["a seed", () => mainConversation.seed([{ kind: "user", text: "resumed" }])],
  ])("%s whose write fails says the conversation is not saved", async (_what, change) => {
    await ready({
      transcript_read: () => saved,
      transcript_write: () => Promise.reject("cannot write: No space left on device (os error 28)"),
    });
    await change();
    await flush();
    expect(mainConversation.get().unsaved).toBe(errorText("cannot write: No space left on device (os error 28)", { peer: true }));
  });
});

describe("turns", () => {
  it("counts its own turn once, a foreign one too, and queues during a turn", async () => {
    await ready();
    await mainConversation.prompt("one");
    ev.start();
    expect(mainConversation.get().inFlight).toBe(1);
    await mainConversation.prompt("two");
    await mainConversation.prompt("three");
    expect(kinds()).toEqual(["user"]);
    expect(mainConversation.get().queued).toEqual(["two", "three"]);
    ev.end({ ok: true, text: "done" });
    await flush();
    expect(prompts()).toEqual(["one", "two\n\nthree"]);
    expect(
      mainConversation
        .get()
        .entries.filter((e) => e.kind === "user")
        .map((e) => e.text),
    ).toEqual(["one", "two\n\nthree"]);
    ev.start(); // the queued prompt's own start
    ev.end({ ok: true, text: "" });
    ev.start(); // another window's turn
    expect(mainConversation.get()).toMatchObject({ inFlight: 1, status: "busy" });
  });

  it("merges chunks of one kind and keeps tools apart", async () => {
    await ready();
    ev.chunk("a");
    ev.chunk("b");
    ev.chunk("t", "agent_thought_chunk");
    ev.chunk("c");
    ev.update({ sessionUpdate: "tool_call", toolCallId: "1", title: "Read", rawInput: { file_path: "src/a.ts\nmore", x: 1 } });
    ev.update({ sessionUpdate: "tool_call_update", toolCallId: "1", status: "completed" });
    const e = mainConversation.get().entries;
    expect(e.map((x) => [x.kind, x.text])).toEqual([
      ["agent", "ab"],
      ["thought", "t"],
      ["agent", "c"],
      ["tool", undefined],
    ]);
    expect(e[3]).toMatchObject({ status: "completed", brief: "src/a.ts", title: "Read" });
    expect(e[3].input).toContain('"file_path"');
  });

  it("starts a new agent entry when the agent's message changes, not within one message", async () => {
    await ready();
    const said = (text: string, messageId?: string) =>
      ev.update({ sessionUpdate: "agent_message_chunk", content: { type: "text", text }, ...(messageId ? { messageId } : {}) });
    said("The readme ", "m1");
    said("has a title.", "m1");
    said("**Warning:** changing.", "m2");
    said(" Still m2.");
    said("Again m2.", "m2");
    expect(mainConversation.get().entries.map((x) => [x.kind, x.text])).toEqual([
      ["agent", "The readme has a title."],
      ["agent", "**Warning:** changing. Still m2.Again m2."],
    ]);
  });

  it("shows a service tool as a live service line", async () => {
    await ready();
    ev.update({ sessionUpdate: "tool_call", toolCallId: "2", title: "mcp__pellow-marsk__service_start", rawInput: { id: "web" } });
    expect(mainConversation.get().entries).toEqual([{ kind: "service", serviceId: "web" }]);
  });

  it("after the agent closed, the late turn end changes nothing and waiters get ''", async () => {
    await ready();
    await mainConversation.prompt("hi");
    const waited = mainConversation.waitTurn();
    ev.closed();
    expect(await waited).toBe("");
    const before = mainConversation.get();
    expect(before.status).toBe("dead");
    expect(before.entries.at(-1)).toEqual({
      kind: "error",
      text: "the agent stopped mid-turn — send your message again to resume",
      cut: true,
    });
    const writes = named("transcript_write").length;
    ev.end({ ok: false, error: "turn with no answer (timed out)", text: "" });
    expect(mainConversation.get()).toBe(before);
    expect(named("transcript_write")).toHaveLength(writes);
  });

  it("a prompt refused after its agent closed leaves the conversation dead, and the next one starts it", async () => {
    await ready({
      acp_prompt: () => {
        ev.closed();
        return Promise.reject("Broken pipe");
      },
    });
    await expect(mainConversation.prompt("hi")).rejects.toBe("Broken pipe");
    expect(mainConversation.get().status).toBe("dead");
    bridge.answers.acp_prompt = () => ({ turn: "t" });
    await mainConversation.prompt("again");
    expect(named("acp_start")).toHaveLength(2);
  });

  it("a clear's own close of the agent, even late, leaves the new session ready", async () => {
    await ready();
    await mainConversation.clear();
    expect(named("acp_reset")).toHaveLength(1);
    expect(mainConversation.get().status).toBe("ready");
    ev.closed();
    expect(mainConversation.get().status).toBe("ready");
    ev.closed();
    expect(mainConversation.get().status).toBe("dead");
  });

  it("marks a parallel conversation's fork failed when its agent dies", async () => {
    await ready();
    openForkEntry(A, "main", "kid", "Side work");
    await conversationController("kid").start(A);
    await conversationController("kid").prompt("go");
    ev.closed("kid");
    expect(mainConversation.get().entries.at(-1)).toMatchObject({
      kind: "fork",
      state: "failed",
      reason: "the agent stopped mid-turn — send your message again to resume",
    });
  });

  it("offers a resend only for a turn with no text, and relaunches a delivered message once", async () => {
    await ready();
    await mainConversation.prompt("first");
    ev.end({ ok: false, error: { message: "boom" }, text: "partial" });
    expect(mainConversation.get().entries.at(-1)).toEqual({ kind: "error", text: "boom" });
    await mainConversation.prompt("second");
    ev.end({ ok: false, error: "boom", text: " " });
    expect(mainConversation.get().entries.at(-1)).toEqual({ kind: "error", text: "boom", resend: "second" });
    await mainConversation.prompt("third");
    ev.end({ ok: false, error: "x result_type=user y", text: "" });
    await flush();
    expect(mainConversation.get().entries.at(-1)).toEqual({ kind: "error", text: "x result_type=user y", delivered: true });
    expect(named("acp_prompt").at(-1)![1]).toMatchObject({ text: "", bare: false });
    ev.end({ ok: false, error: "x result_type=user y", text: "" });
    await flush();
    expect(named("acp_prompt")).toHaveLength(4);
  });

  it("follows a /compact turn", async () => {
    await ready();
    await mainConversation.prompt("/compact", { command: "/compact" });
    expect(named("acp_prompt")[0][1].bare).toBe(true);
    ev.end({ ok: true, text: "" });
    expect(mainConversation.get().entries.at(-1)).toEqual({ kind: "compact", state: "failed", reason: COMPACT_UNRECOGNISED });
    await mainConversation.prompt("/compact", { command: "/compact" });
    ev.chunk("Compacting failed: quota");
    expect(mainConversation.get().entries.at(-1)).toEqual({ kind: "compact", state: "failed", reason: "quota" });
    ev.end({ ok: true, text: "" });
    await mainConversation.prompt("/compact", { command: "/compact" });
    ev.chunk("Summary of it all");
    ev.chunk("Compacting completed.");
    expect(mainConversation.get().entries.at(-1)).toEqual({ kind: "compact", state: "done", summary: "Summary of it all" });
  });

  it.each([
    ["Compacting...", { state: "running" }],
    ["  Compacting completed.  ", { state: "done" }],
    ["Compacting failed: quota", { state: "failed", reason: "quota" }],
    ["Compacting failed.", { state: "failed" }],
    ["Compacting", null],
  ])("reads the notice %j", (text, expected) => {
    expect(compactionNotice(text)).toEqual(expected);
  });

  it("sums usage at turn ends and keeps it per project", async () => {
    await ready();
    ev.update({ sessionUpdate: "usage_update", used: 160000, size: 200000, cost: { amount: 0.1234 } });
    await mainConversation.prompt("x");
    ev.end({ ok: true, text: "", result: { usage: { inputTokens: 10, outputTokens: 5, cachedReadTokens: 45600 } } });
    const stored = JSON.parse(localStorage.getItem(`usage:${A}:main`)!);
    expect(stored).toMatchObject({
      used: 160000,
      size: 200000,
      cost: 0.1234,
      input: 10,
      output: 5,
      cacheRead: 45600,
      cacheWrite: 0,
      turns: 1,
    });
  });

  it("restarts after the turn when the tool setting changes, then sends the queue", async () => {
    await ready();
    await mainConversation.prompt("busy");
    emit("settings://tools", A);
    await mainConversation.prompt("later");
    await flush();
    expect(named("acp_stop")).toHaveLength(0);
    ev.end({ ok: true, text: "" });
    await flush();
    const order = bridge.calls.map(([c]) => c).filter((c) => ["acp_stop", "acp_start", "acp_prompt"].includes(c));
    expect(order).toEqual(["acp_start", "acp_prompt", "acp_stop", "acp_start", "acp_prompt"]);
    expect(prompts().at(-1)).toBe("later");
  });
});

describe("saving", () => {
  it("says a failed save where the conversation is shown until a later write lands, and tries it again", async () => {
    vi.useFakeTimers();
    try {
      let full = true;
      await ready({ transcript_write: () => (full ? Promise.reject("cannot write: No space left on device (os error 28)") : null) });
      await mainConversation.prompt("hello");
      ev.start();
      ev.chunk("a long answer");
      ev.end({ ok: true, text: "a long answer" });
      await flush();
      expect(mainConversation.get().unsaved).toBe(errorText("cannot write: No space left on device (os error 28)", { peer: true }));
      // The turn stays on the page; the next try stores it all once space is back.
      expect(kinds()).toEqual(["user", "agent"]);
      const tries = named("transcript_write").length;
      await act(() => vi.advanceTimersByTimeAsync(SAVE_RETRY_MS));
      expect(named("transcript_write").length).toBe(tries + 1);
      expect(mainConversation.get().unsaved).not.toBeNull();
      full = false;
      await act(() => vi.advanceTimersByTimeAsync(SAVE_RETRY_MS));
      expect(named("transcript_write").at(-1)![1].entries).toEqual([
        { kind: "user", text: "hello" },
        { kind: "agent", text: "a long answer" },
      ]);
      expect(mainConversation.get().unsaved).toBeNull();
      // Nothing more is tried once it is written.
      const done = named("transcript_write").length;
      await act(() => vi.advanceTimersByTimeAsync(SAVE_RETRY_MS * 3));
      expect(named("transcript_write").length).toBe(done);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("a turn read but not stored", () => {
  it("is said on the page, and the page's own write stores it once the disk allows", async () => {
    vi.useFakeTimers();
    try {
      let full = true;
      await ready({ transcript_write: () => (full ? Promise.reject("cannot write: No space left on device (os error 28)") : null) });
      emit("acp://unsaved", { projectId: A, conversation: "main", error: "cannot write: No space left on device (os error 28)" });
      await flush();
      expect(mainConversation.get().unsaved).toBe(errorText("cannot write: x", { peer: true }));
      full = false;
      await act(() => vi.advanceTimersByTimeAsync(SAVE_RETRY_MS));
      expect(named("transcript_write")).toHaveLength(1);
      expect(mainConversation.get().unsaved).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("saving only what a turn added", () => {
  const turn = async (ask: string, answer: string) => {
    await mainConversation.prompt(ask);
    ev.start();
    ev.chunk(answer);
    ev.end({ ok: true, text: answer });
    await flush();
  };
  const writes = () => named("transcript_write").map(([, a]) => a);

  it("writes the transcript whole once, then sends each turn's entries after those it holds", async () => {
    let held = 0;
    await ready({
      transcript_write: (a) => {
        if (a.after !== undefined && a.after !== held) throw `transcript not written: it holds ${held} entries, not ${a.after}`;
        held = a.after !== undefined ? held + a.entries.length : a.entries.length;
        return null;
      },
    });
    await turn("one", "first");
    await turn("two", "second");
    expect(writes().map((w) => [w.after, w.entries.map((e: { text: string }) => e.text)])).toEqual([
      [undefined, ["one", "first"]],
      [2, ["two", "second"]],
    ]);
    // An entry changed since (here a run's end, saved at once between turns) is not an
    // addition: the transcript is written whole, and the next turn adds to it again.
    openRunEntry(A, "main", "r1", "build");
    await turn("three", "third");
    endRunEntry(A, "main", "r1", 0);
    await flush();
    expect(writes().at(-1)!.after).toBeUndefined();
    expect(writes().at(-1)!.entries).toHaveLength(7);
    await turn("four", "fourth");
    expect(writes().at(-1)!.after).toBe(7);
    // A file not as the page left it refuses the addition: the page writes it whole at once.
    held = 0;
    await turn("five", "fifth");
    expect(
      writes()
        .slice(-2)
        .map((w) => w.after),
    ).toEqual([9, undefined]);
    expect(held).toBe(11);
  });
});

describe("a card changed between turns", () => {
  const mains = () => named("transcript_write").filter(([, a]) => a.conversation === "main");
  const saved = () => mains().at(-1)?.[1].entries as Record<string, unknown>[];
  // Each change comes after the turn that made the card was saved; nothing else would save it
  // before the next turn, and a page closed meanwhile would read the card back as running.
  it.each([
    ["a run's end", () => endRunEntry(A, "main", "r1", 0), { kind: "run", state: "done", code: 0 }],
    ["a run's failure", () => endRunEntry(A, "main", "r1", 2), { kind: "run", state: "failed", code: 2 }],
    ["a run marked seen", () => conversationController("main").seenRun("r1"), { kind: "run", seen: true }],
    ["a fork's end", () => (ev.start("kid"), ev.end({ ok: true, text: "done" }, "kid")), { kind: "fork", state: "done" }],
  ])("%s is saved at once", async (_name, change, card) => {
    await ready();
    openRunEntry(A, "main", "r1", "build");
    openForkEntry(A, "main", "kid", "Side work");
    await conversationController("kid").start(A);
    await conversationController("kid").prompt("go");
    await mainConversation.prompt("ask");
    ev.start();
    ev.end({ ok: true, text: "answer" });
    await flush();
    const before = mains().length;
    change();
    await flush();
    expect(mains().length).toBe(before + 1);
    expect(saved().find((e) => e.kind === card.kind)).toMatchObject(card);
  });

  it("waits for the turn's end while one runs", async () => {
    await ready();
    openRunEntry(A, "main", "r1", "build");
    await mainConversation.prompt("ask");
    ev.start();
    const before = mains().length;
    endRunEntry(A, "main", "r1", 0);
    await flush();
    expect(mains().length).toBe(before);
    ev.end({ ok: true, text: "answer" });
    await flush();
    expect(saved().find((e) => e.kind === "run")).toMatchObject({ state: "done" });
  });
});

describe("a giant turn", () => {
  // Its edges fall on surrogate pairs: a cut never splits one.
  const text = "c".repeat(4095) + "😀" + "x".repeat(300 * 1024) + "😀" + "b".repeat(4095);
  const end = { ok: true, id: "turn-9", text: text.slice(0, 100), textBytes: 999_999 };
  const writes = () => named("transcript_write").map(([, a]) => a);
  const giant = async () => {
    await mainConversation.prompt("big");
    ev.start();
    ev.chunk(text);
    ev.end(end);
    await flush();
  };

  it("writes its long entry by naming the turn the back end holds, and reads the whole text from it", async () => {
    await ready({ acp_turn_text: (a) => (a.turn === "turn-9" ? text : Promise.reject("the text of turn x is no longer held")) });
    const waited = mainConversation.waitTurn();
    await giant();
    expect(writes()).toHaveLength(1);
    expect(writes()[0].entries).toEqual([
      { kind: "user", text: "big" },
      { kind: "agent", text: "c".repeat(4095), held: { turn: "turn-9", length: text.length, tail: "b".repeat(4095) } },
    ]);
    // The page keeps the whole answer, and a waiter gets it whole.
    expect(mainConversation.get().entries.at(-1)!.text).toBe(text);
    expect(mainConversation.get().lastTurnText).toBe(end.text);
    expect(await waited).toBe(text);
    // The next turn's write sends only what it added, texts as they are.
    await mainConversation.prompt("small");
    ev.start();
    ev.chunk("ok");
    ev.end({ ok: true, id: "turn-10", text: "ok" });
    await flush();
    expect(writes().at(-1)!.entries).toEqual([
      { kind: "user", text: "small" },
      { kind: "agent", text: "ok" },
    ]);
  });

  it("sends the text when the back end no longer holds the turn", async () => {
    await ready({
      transcript_write: (a) =>
        a.entries.some((e: { held?: unknown }) => e.held)
          ? Promise.reject("transcript not written: the text of turn turn-9 is no longer held")
          : null,
    });
    await giant();
    expect(writes().map((w) => w.entries.at(-1).held === undefined && w.entries.at(-1).text === text)).toEqual([false, true]);
    expect(mainConversation.get().unsaved).toBeNull();
  });

  it("a board prompt gets the whole text, or the head when the back end let it go", async () => {
    for (const [answer, expected] of [
      [() => text, text],
      [() => Promise.reject("the text of turn turn-9 is no longer held"), end.text],
    ] as const) {
      await ready({ acp_prompt: () => ({ turn: "turn-9" }), acp_turn_text: answer });
      const turn = mainConversation.promptWhenIdleTurn(A, "frame it");
      await flush();
      ev.start();
      ev.end(end);
      expect(await turn).toEqual({ text: expected, died: false });
    }
  });
});

describe("projects and permissions", () => {
  it("never lets project B's events touch project A's main", async () => {
    await ready();
    ev.chunk("for B", "agent_message_chunk", B);
    ev.permission(7, B);
    emit("acp://notification", {
      conversation: "main",
      method: "session/update",
      params: { update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text: "no project" } } },
    });
    expect(mainConversation.get().entries).toEqual([]);
    expect(mainConversation.get().permission).toBeNull();
  });

  it("clears the prompt only when the answer went through, sending the request id as it came", async () => {
    let fail = true;
    await ready({ acp_respond_permission: () => (fail ? Promise.reject("aucune session ouverte pour cette conversation") : null) });
    ev.permission({ n: 7 });
    mainConversation.answerPermission("ok");
    expect(mainConversation.get().answering).toBe(true);
    await flush();
    // The back end's French text shows in the page's language.
    expect(mainConversation.get()).toMatchObject({ answering: false, permissionError: "no session open for this conversation" });
    expect(mainConversation.get().permission).not.toBeNull();
    fail = false;
    mainConversation.answerPermission("ok");
    await flush();
    expect(mainConversation.get().permission).toBeNull();
    expect(named("acp_respond_permission").map(([, a]) => a.requestId)).toEqual([{ n: 7 }, { n: 7 }]);
  });

  it.each([
    ["before the turn ends", false],
    ["after the turn ended and was saved", true],
  ])("a refusal whose answer comes back %s is in the saved transcript", async (_name, late) => {
    let answered!: () => void;
    await ready({ acp_respond_permission: () => new Promise<null>((r) => (answered = () => r(null))) });
    ev.start();
    ev.update({ sessionUpdate: "tool_call", toolCallId: "w1", title: "Write", kind: "edit", status: "pending" });
    emit("acp://permission", {
      projectId: A,
      conversation: "main",
      requestId: 3,
      params: { toolCall: { toolCallId: "w1", title: "Write" }, options: [{ optionId: "no", name: "No", kind: "reject_once" }] },
    });
    mainConversation.answerPermission("no");
    await flush();
    if (!late) answered();
    await flush();
    ev.update({ sessionUpdate: "tool_call_update", toolCallId: "w1", status: "failed" });
    ev.chunk("Left it.");
    ev.end({ ok: true, text: "Left it." });
    await flush();
    if (late) answered();
    await flush();
    const saved = named("transcript_write").at(-1)?.[1].entries as { kind: string; refused?: boolean }[];
    expect(saved.find((e) => e.kind === "tool")).toMatchObject({ refused: true });
  });

  it("keeps every waiting request: one asked again replaces its own, the end of the session takes them all", async () => {
    await ready();
    ev.permission(1);
    ev.permission(2);
    const first = mainConversation.get().permission;
    ev.permission(1);
    // The adapter asked 1 again: the newer stands in its place, still the one shown.
    expect(mainConversation.get().permissions.map((p) => p.requestId)).toEqual([2, 1]);
    expect(mainConversation.get().permission).not.toBe(first);
    expect(mainConversation.get().permission?.requestId).toBe(1);
    ev.closed();
    expect(mainConversation.get()).toMatchObject({ permission: null, permissions: [] });
  });

  it("answers a question with whole numbers", async () => {
    await ready();
    emit("acp://ask", { projectId: A, conversation: "main", askId: 3, question: "Which?", options: ["a", "b"] });
    mainConversation.answerAsk("b", 1);
    expect(named("ask_answer")[0][1]).toEqual({ askId: 3, answer: "b", picked: 1 });
    expect(mainConversation.get().entries).toEqual([{ kind: "user", text: "b", question: "Which?" }]);
  });

  it("an answer the agent never got says so under it", async () => {
    await ready({ ask_answer: () => Promise.reject("aucune session ouverte pour cette conversation") });
    emit("acp://ask", { projectId: A, conversation: "main", askId: 3, question: "Which?", options: ["a", "b"] });
    mainConversation.answerAsk("b", 1);
    await flush();
    expect(mainConversation.get().entries).toEqual([
      { kind: "user", text: "b", question: "Which?" },
      { kind: "error", text: "no session open for this conversation" },
    ]);
  });
});

describe("texts", () => {
  it.each([
    // A text the page has no words for reads as its sentence (the back end's log keeps it).
    ["text", "Something went wrong. The details are in the program's log."],
    [new Error("e"), "Something went wrong. The details are in the program's log."],
    [{ message: "m", data: { details: "d" } }, "m — d"],
    [{ message: "m", data: { details: "m" } }, "m"],
    [{ data: { details: "d" } }, "d"],
    [{ code: 1 }, '{"code":1}'],
    // An adapter's failure passed on as JSON text shows its message.
    ['{"code":-32603,"data":{"startupFailureReason":"bypass_root"},"message":"Internal error: refused"}', "Internal error: refused"],
    ['{"code":-32603}', "Something went wrong. The details are in the program's log."],
    ["{not json", "Something went wrong. The details are in the program's log."],
    // The back end's French texts follow the page's language.
    ["session introuvable", "session not found"],
    ["suppression impossible : Permission denied", "cannot delete: Permission denied"],
  ])("errorText(%j)", (value, text) => {
    expect(errorText(value)).toBe(text);
  });

  it("briefs a tool by its preferred key, first line, 200 characters", () => {
    expect(toolBrief({ z: "other", command: "  ls -la\r\nnext" })).toBe("ls -la");
    expect(toolBrief({ z: "x".repeat(300) })).toHaveLength(200);
    expect(toolBrief({ n: 1 })).toBe("");
  });
});
