// What surrounds the stream holds alike in the board's main conversation and in a tab: each case
// runs in both views.
import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { emit, named, resetBridge } from "../../test/fakeBridge";

vi.mock("../../bridge", async (importOriginal) =>
  (await import("../../test/fakeBridge")).mockBridge(await importOriginal<typeof import("../../bridge")>()),
);

import { setLanguage } from "../../i18n";
import { AgentTab } from "../agentTab/AgentTab";
import { resetConversationsForTests } from "../model/controller";
import { READ_RETRY_MS, READ_TRIES } from "../model/events";
import type { Entry } from "../model/entries";
import { Conversation } from "./Conversation";

const P = "pp";
const flush = () => act(async () => {});
const frame = () => act(() => new Promise((r) => setTimeout(r, 40)));

const VIEWS = [
  ["the main conversation", "main", () => render(<Conversation projectId={P} />)],
  [
    "a tab",
    "c1",
    () =>
      render(
        <AgentTab
          projectId={P}
          conversation={{ id: "c1", title: "Plan", pane: "c1", pending: false, color: "", kind: "", doc: "", parent: "" }}
          visible
          onRename={vi.fn()}
        />,
      ),
  ],
] as const;

const userTexts = () => [...document.querySelectorAll(".cs-user .cs-user-text")].map((e) => e.textContent);

// A transcript as a program killed mid-turn leaves it once folded: two turns, the second cut off.
const CRASHED: Entry[] = [
  { kind: "user", text: "First question" },
  { kind: "agent", text: "First answer." },
  { kind: "user", text: "Second question" },
  { kind: "agent", text: "Half an ans" },
  { kind: "error", text: "pellow-marsk stopped mid-turn", cut: true, why: "program" },
];

beforeEach(() => {
  setLanguage("en");
  resetConversationsForTests();
  resetBridge({ acp_start: () => ({}), transcript_read: () => [] });
});

describe.each(VIEWS)("around the stream, in %s", (_name, id, show) => {
  const permission = (options: unknown[]) =>
    act(() =>
      emit("acp://permission", { projectId: P, conversation: id, requestId: 9, params: { toolCall: { title: "Write a.ts" }, options } }),
    );

  it("after a crash, shows every stored message, the cut-off turn once, and that the session was resumed", async () => {
    resetBridge({ acp_start: () => ({ resumed: true }), transcript_read: () => CRASHED, acp_turn: () => ({ running: false }) });
    show();
    await flush();
    await frame();
    expect(userTexts()).toEqual(["First question", "Second question"]);
    expect(screen.getAllByTestId("stream-error")).toHaveLength(1);
    expect(screen.getByTestId("stream-error").textContent).toContain("Cut off mid-turn");
    expect(screen.getByTestId("agent-resumed").textContent).toBe("conversation resumed");
  });

  it("shows the permission mode the agent reports, in the page's words", async () => {
    const mode = (currentValue: string) => ({
      id: "mode",
      currentValue,
      options: [
        { value: "default", name: "Manual" },
        { value: "auto", name: "Auto" },
      ],
    });
    resetBridge({ acp_start: () => ({ session: { configOptions: [mode("default")] } }), transcript_read: () => [] });
    show();
    await flush();
    await frame();
    expect(screen.getByTestId("permission-mode").textContent).toBe("Permissions: asks before changes");
    act(() =>
      emit("acp://notification", {
        projectId: P,
        conversation: id,
        method: "session/update",
        params: { update: { sessionUpdate: "config_option_update", configOptions: [mode("auto")] } },
      }),
    );
    expect(screen.getByTestId("permission-mode").textContent).toBe("Permissions: the agent decides");
  });

  it("tries a failed transcript read again, and says one that keeps failing rather than show an empty history", async () => {
    vi.useFakeTimers();
    try {
      let failures = 2;
      resetBridge({ acp_start: () => ({}), transcript_read: () => (failures-- > 0 ? Promise.reject("bridge timed out") : CRASHED) });
      show();
      await act(() => vi.advanceTimersByTimeAsync(READ_RETRY_MS * READ_TRIES * READ_TRIES));
      expect(named("transcript_read")).toHaveLength(3);
      expect(userTexts()).toEqual(["First question", "Second question"]);

      resetConversationsForTests();
      document.body.innerHTML = "";
      resetBridge({ acp_start: () => ({}), transcript_read: () => Promise.reject("bridge timed out") });
      show();
      await act(() => vi.advanceTimersByTimeAsync(READ_RETRY_MS * READ_TRIES * READ_TRIES));
      expect(named("transcript_read")).toHaveLength(READ_TRIES);
      expect(screen.getByTestId("agent-dead").textContent).toBe(
        "The saved conversation could not be read (bridge timed out); nothing is shown in its place — write to reopen it.",
      );
      expect(userTexts()).toEqual([]);
      // No agent starts on a history it could not read, and nothing is written over it.
      expect(named("acp_start")).toHaveLength(0);
      act(() => emit("acp://turn-end", { projectId: P, conversation: id, turn: { ok: true, text: "late" } }));
      await act(() => vi.advanceTimersByTimeAsync(100));
      expect(named("transcript_write")).toHaveLength(0);
    } finally {
      vi.useRealTimers();
    }
  });

  it("counts the stream's nearness to the view inside the view's own scroller", async () => {
    const roots: Array<Element | Document | null | undefined> = [];
    const Real = globalThis.IntersectionObserver;
    globalThis.IntersectionObserver = class {
      constructor(_fn: unknown, options?: IntersectionObserverInit) {
        roots.push(options?.root);
      }
      observe() {}
      unobserve() {}
      disconnect() {}
      takeRecords() {
        return [];
      }
    } as unknown as typeof IntersectionObserver;
    try {
      // A long answer's far parts are drawn only near the view too.
      const long = Array.from({ length: 1200 }, (_, i) => `Paragraph ${i} of a long answer, with words enough to fill a line.`).join(
        "\n\n",
      );
      const entries: Entry[] = [{ kind: "user", text: "Write a lot" }, { kind: "agent", text: long }, ...CRASHED];
      resetBridge({ acp_start: () => ({}), transcript_read: () => entries });
      show();
      await flush();
      await frame();
      const scroller = document.querySelector("[data-stream-scroller]");
      expect(scroller).not.toBeNull();
      expect(roots.length).toBeGreaterThan(entries.length);
      expect(roots.every((r) => r === scroller)).toBe(true);
    } finally {
      globalThis.IntersectionObserver = Real;
    }
  });

  it("says a transcript the disk refused is not saved, in the page's language", async () => {
    setLanguage("fr");
    show();
    await flush();
    act(() => emit("acp://unsaved", { projectId: P, conversation: id, error: "cannot write: No space left on device" }));
    await frame();
    expect(screen.getByTestId("transcript-unsaved").textContent).toMatch(/^Cette conversation n’est pas enregistrée/);
  });

  it("says a session that could not start, and how to reopen it", async () => {
    resetBridge({ acp_start: () => Promise.reject("no agent"), transcript_read: () => [] });
    show();
    await flush();
    await frame();
    expect(screen.getByTestId("agent-dead").textContent).toBe("no agent — write to reopen it.");
  });

  it.each([
    ["en", "Claude Code is not installed on this machine. Install it from https://claude.com/code, then restart pellow-marsk."],
    ["fr", "Claude Code n’est pas installé sur cette machine. Installe-le depuis https://claude.com/code, puis relance pellow-marsk."],
  ])("says in %s a missing agent and the restart it needs, without offering to reopen", async (lang, said) => {
    setLanguage(lang);
    resetBridge({
      acp_start: () =>
        Promise.reject("Claude Code is not installed on this machine. Install it from https://claude.com/code, then restart pellow-marsk."),
      transcript_read: () => [],
    });
    show();
    await flush();
    await frame();
    expect(screen.getByTestId("agent-dead").textContent).toBe(said);
  });

  it("marks a turn the person stopped as theirs", async () => {
    show();
    await flush();
    act(() => {
      emit("acp://turn-start", { projectId: P, conversation: id });
      emit("acp://turn-end", { projectId: P, conversation: id, turn: { ok: true, result: { stopReason: "cancelled" }, text: "" } });
    });
    await frame();
    expect(screen.getByTestId("stream-error").textContent).toBe("Stopped by you — what the agent had produced stays above.");
  });

  it("shows a permission with the agent's options and no second refusal, and Escape answers the agent's own", async () => {
    show();
    await flush();
    await permission([
      { optionId: "y", name: "Yes", kind: "allow_once" },
      { optionId: "n", name: "No", kind: "reject_once" },
    ]);
    await frame();
    const card = screen.getByTestId("permission");
    expect(card.textContent).toContain("Write a.ts");
    expect([...card.querySelectorAll("button")].map((b) => b.textContent)).toEqual(["Yes", "No"]);
    const yes = [...card.querySelectorAll("button")].find((b) => b.textContent === "Yes")!;
    fireEvent.keyDown(yes, { key: "Escape" });
    await flush();
    await frame();
    expect(named("acp_respond_permission")[0][1]).toMatchObject({ requestId: 9, optionId: "n" });
    expect(screen.queryByTestId("permission")).toBeNull();
  });

  it("keeps every waiting permission: the one shown stays, a count and the way to each, answered in any order", async () => {
    show();
    await flush();
    const ask = (requestId: number, title: string) =>
      act(() =>
        emit("acp://permission", {
          projectId: P,
          conversation: id,
          requestId,
          params: { toolCall: { title }, options: [{ optionId: "y", name: "Yes", kind: "allow_once" }] },
        }),
      );
    await ask(1, "Write a.ts");
    await frame();
    expect(screen.queryByTestId("permission-queue")).toBeNull();
    await ask(2, "Write b.ts");
    await ask(3, "Write c.ts");
    await frame();
    const card = () => screen.getByTestId("permission");
    // A request that comes later never takes the place of the one under the person's pointer.
    expect(card().textContent).toContain("Write a.ts");
    expect(screen.getByTestId("permission-count").textContent).toBe("Request 1 of 3");
    expect(screen.getByTestId("permission-previous")).toHaveProperty("disabled", true);
    fireEvent.click(screen.getByTestId("permission-next"));
    fireEvent.click(screen.getByTestId("permission-next"));
    await frame();
    expect(card().textContent).toContain("Write c.ts");
    expect(screen.getByTestId("permission-next")).toHaveProperty("disabled", true);
    fireEvent.click(screen.getByText("Yes"));
    await flush();
    await frame();
    // The last answered, the one before it shows; then the first, and the one left stands alone.
    expect(card().textContent).toContain("Write b.ts");
    expect(screen.getByTestId("permission-count").textContent).toBe("Request 2 of 2");
    fireEvent.click(screen.getByTestId("permission-previous"));
    await frame();
    fireEvent.click(screen.getByText("Yes"));
    await flush();
    await frame();
    expect(card().textContent).toContain("Write b.ts");
    expect(screen.queryByTestId("permission-queue")).toBeNull();
    fireEvent.click(screen.getByText("Yes"));
    await flush();
    await frame();
    expect(screen.queryByTestId("permission")).toBeNull();
    expect(named("acp_respond_permission").map(([, a]) => a.requestId)).toEqual([3, 1, 2]);
  });

  it("folds a long title, the options right after it, and shows it whole on a click", async () => {
    show();
    await flush();
    const title = "Run " + "x".repeat(5000);
    await act(() =>
      emit("acp://permission", {
        projectId: P,
        conversation: id,
        requestId: 4,
        params: { toolCall: { title }, options: [{ optionId: "y", name: "y".repeat(200), kind: "allow_once" }] },
      }),
    );
    await frame();
    const shown = () => screen.getByTestId("permission-title").textContent!;
    expect(shown().length).toBeLessThanOrEqual(241);
    expect(shown().endsWith("…")).toBe(true);
    fireEvent.click(screen.getByTestId("permission-title-fold"));
    expect(shown()).toBe(title);
    fireEvent.click(screen.getByTestId("permission-title-fold"));
    expect(shown().length).toBeLessThanOrEqual(241);
    // The option's name can be read whole on its button's tooltip.
    expect(screen.getByText("y".repeat(200)).closest("button")!.title).toBe("y".repeat(200));
  });

  it("shows a refused service start and dismisses it", async () => {
    show();
    await flush();
    act(() => emit("acp://redirect", { projectId: P, conversation: id, serviceId: "web", serviceName: "Web" }));
    await frame();
    expect(screen.getByTestId("redirect").textContent).toContain("“Web” starts from the services panel.");
    fireEvent.click(screen.getByText("Dismiss"));
    await frame();
    expect(screen.queryByTestId("redirect")).toBeNull();
  });

  it("shows the agent's question and answers it with an option", async () => {
    show();
    await flush();
    act(() =>
      emit("acp://ask", { projectId: P, conversation: id, askId: 3, question: "Which one?", options: [{ label: "A" }, { label: "B" }] }),
    );
    await frame();
    expect(screen.getByTestId("agent-question").textContent).toBe("Which one?AB…or write your own answer below.");
    await act(async () => fireEvent.click(screen.getByText("B")));
    expect(named("ask_answer")[0][1]).toEqual({ askId: 3, answer: "B", picked: 1 });
    await frame();
    expect(screen.queryByTestId("agent-question")).toBeNull();
    expect(userTexts()).toEqual(["B"]);
  });
});
