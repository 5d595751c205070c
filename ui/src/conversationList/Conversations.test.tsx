import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { bridge, emit, named, resetBridge } from "../test/fakeBridge";

vi.mock("../bridge", async (importOriginal) =>
  (await import("../test/fakeBridge")).mockBridge(await importOriginal<typeof import("../bridge")>()),
);

import { setLanguage } from "../i18n";
import { emitOpenConversation, emitOpenDocument } from "../lib/signals";
import { resetConversationsForTests } from "../conversation/model/controller";
import type { ConversationRecord } from "../conversation/model/records";
import { stateOf } from "../conversation/model/state";
import { Conversations } from "./Conversations";

const P = "proj";
const flush = () => act(async () => {});
const rec = (id: string, fields: Partial<ConversationRecord> = {}): ConversationRecord => ({
  id,
  title: id.toUpperCase(),
  pane: id,
  pending: false,
  color: "",
  kind: "",
  doc: "",
  parent: "",
  ...fields,
});
const tabs = (frame: string) =>
  [...document.querySelectorAll(`[data-frame="${frame}"] [data-tab-id]`)].map((e) => e.getAttribute("data-tab-id"));
const activeTab = (frame: string) => document.querySelector(`[data-frame="${frame}"] .pm-tab.active`)?.getAttribute("data-tab-id");

async function mount(list: ConversationRecord[], answers: Record<string, (a: any) => unknown> = {}) {
  resetConversationsForTests();
  resetBridge({
    conversations_list: () => list,
    acp_start: () => ({}),
    transcript_read: () => [],
    sessions_list: () => [],
    ...answers,
  });
  bridge.label = "project";
  const view = render(<Conversations projectId={P} />);
  await flush();
  return view;
}

beforeEach(() => {
  localStorage.clear();
  setLanguage("en");
});

describe("Conversations", () => {
  it("a project with no conversation gets one ready conversation, which starts", async () => {
    await mount([]);
    const [[, created]] = named("conversation_create");
    expect(created).toMatchObject({ projectId: P, title: "Untitled", after: null, pane: null, pending: false });
    expect(named("acp_start").map(([, a]) => a.conversation)).toEqual([created.id]);
    expect(screen.getByTestId("close-frame").hasAttribute("disabled")).toBe(true);
    expect(document.querySelector(".pm-tab-close")).toBeNull();
  });

  it("a new tab opens on the picker and becomes notes; split adds a frame to the right", async () => {
    await mount([rec("a"), rec("b")]);
    fireEvent.click(screen.getAllByTestId("new-tab")[0]);
    const id = named("conversation_create")[0][1].id;
    expect(named("conversation_create")[0][1]).toMatchObject({ after: "a", pane: "a", pending: true });
    expect(tabs("a")).toEqual(["a", id]);
    expect(activeTab("a")).toBe(id);
    await flush();
    fireEvent.click(screen.getByTestId("pick-notes"));
    expect(named("conversation_rename").at(-1)![1]).toEqual({ projectId: P, id, title: "Notes" });
    expect(named("conversation_ready").at(-1)![1]).toEqual({ projectId: P, id, kind: "notes" });
    await flush();
    expect(screen.getByTestId("notes")).toBeTruthy();

    fireEvent.click(screen.getAllByTestId("split")[0]);
    const split = named("conversation_create")[1][1];
    expect(split).toMatchObject({ after: id, pane: null, pending: true });
    expect([...document.querySelectorAll("[data-frame]")].map((e) => e.getAttribute("data-frame"))).toEqual(["a", split.id, "b"]);
    expect(JSON.parse(localStorage.getItem("conv:active")!)).toMatchObject({ a: id, [split.id]: split.id });
  });

  it("resuming a session adopts it, seeds the stream and titles the tab before it starts", async () => {
    const tail = [
      { kind: "user", text: "hello" },
      { kind: "agent", text: "hi" },
    ];
    await mount([rec("a", { pending: true, title: "Untitled" })], {
      sessions_list: () => [{ id: "S1", started: "1", title: "", preview: "x".repeat(70), size: 10, origin: "cli", kind: "" }],
      session_tail: () => tail,
    });
    fireEvent.click(document.querySelector(".sp-row")!);
    await flush();
    expect(named("acp_adopt")[0][1]).toEqual({ projectId: P, conversation: "a", sessionId: "S1" });
    expect(named("session_tail")[0][1]).toEqual({ projectId: P, sessionId: "S1", limit: 60 });
    expect(named("conversation_rename")[0][1].title).toBe("x".repeat(60));
    expect(stateOf(P, "a").entries).toEqual(tail);
    const order = bridge.calls.map(([c]) => c).filter((c) => ["acp_adopt", "conversation_ready", "acp_start"].includes(c));
    expect(order).toEqual(["acp_adopt", "conversation_ready", "acp_start"]);
  });

  it("a document opens after the first frame's last tab, once; a second open only selects it", async () => {
    await mount([rec("a"), rec("b", { pane: "a" }), rec("x")], {
      document_read: ({ path }) => ({ path, name: path.split("/").pop(), text: "# Title" }),
    });
    emitOpenDocument("src/app.ts");
    await flush();
    const [[, created]] = named("conversation_create");
    expect(created).toMatchObject({ title: "app.ts", after: "b", pane: "a", pending: false });
    expect(named("conversation_ready")[0][1]).toEqual({ projectId: P, id: created.id, kind: "doc", doc: "src/app.ts" });
    expect(tabs("a")).toEqual(["a", "b", created.id]);
    fireEvent.click(screen.getAllByText("A")[0]);
    expect(activeTab("a")).toBe("a");
    emitOpenDocument("src/app.ts");
    await flush();
    expect(named("conversation_create")).toHaveLength(1);
    expect(activeTab("a")).toBe(created.id);
    act(() => emitOpenConversation("b"));
    expect(activeTab("a")).toBe("b");
  });

  it("a path to a missing document says so in the page's language, and opens nothing", async () => {
    await mount([rec("a")], {
      document_read: ({ path }) => {
        throw path === "gone.md" ? `fichier introuvable : ${path}` : "fichier hors du projet";
      },
    });
    emitOpenDocument("gone.md");
    await flush();
    expect(screen.getByTestId("document-problem").textContent).toBe(
      "There is no document at gone.md: the file was not found in the project.",
    );
    expect(named("conversation_create")).toHaveLength(0);
    setLanguage("fr");
    emitOpenDocument("../etc/passwd");
    await flush();
    expect(screen.getByTestId("document-problem").textContent).toBe(
      "Le document ../etc/passwd n'a pas pu être ouvert : Ce fichier est hors du projet.",
    );
    fireEvent.click(screen.getByTestId("document-problem").querySelector("button")!);
    expect(screen.queryByTestId("document-problem")).toBeNull();
  });

  it("the notice of a missing document sits in the frame, over nothing, and goes by itself", async () => {
    await mount([rec("a")], {
      document_read: ({ path }) => {
        throw `fichier introuvable : ${path}`;
      },
    });
    vi.useFakeTimers();
    try {
      emitOpenDocument("gone.md");
      await act(() => vi.advanceTimersByTimeAsync(0));
      const notice = screen.getByTestId("document-problem");
      // Laid out under the tabs, in the frame's own column: it pushes the tab down rather than
      // covering its composer.
      expect(notice.closest("[data-frame]")).not.toBeNull();
      expect(notice.nextElementSibling?.className).toBe("cw-body");
      await act(() => vi.advanceTimersByTimeAsync(8000));
      expect(screen.queryByTestId("document-problem")).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  it("closing stops the agent; closing a frame closes its tabs; a failed regroup reloads", async () => {
    await mount([rec("a"), rec("b", { pane: "a" }), rec("x")]);
    fireEvent.click(screen.getAllByRole("button", { name: "Close tab" })[1]);
    expect(named("acp_stop").map(([, a]) => a.conversation)).toEqual(["b"]);
    expect(named("conversation_delete").map(([, a]) => a.id)).toEqual(["b"]);
    fireEvent.click(screen.getAllByTestId("close-frame")[1]);
    // A frame without history closes at once, once its saved transcripts are read.
    await flush();
    expect(named("conversation_delete").map(([, a]) => a.id)).toEqual(["b", "x"]);
    expect(document.querySelectorAll("[data-frame]")).toHaveLength(1);
  });

  it("a frame holding a conversation with history asks before closing", async () => {
    await mount([rec("a"), rec("x"), rec("y", { pane: "x" })], {
      transcript_read: (a: any) => (a.conversation === "y" ? [{ kind: "user", text: "hello" }] : []),
    });
    fireEvent.click(screen.getAllByTestId("close-frame")[1]);
    await flush();
    expect(named("conversation_delete")).toHaveLength(0);
    expect(screen.getByText("1 conversation with its history will be deleted.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(screen.queryByTestId("confirm-close-frame")).toBeNull();
    expect(document.querySelectorAll("[data-frame]")).toHaveLength(2);
    fireEvent.click(screen.getAllByTestId("close-frame")[1]);
    await flush();
    fireEvent.click(screen.getByTestId("confirm-close-frame"));
    expect(named("conversation_delete").map(([, a]) => a.id)).toEqual(["x", "y"]);
    expect(document.querySelectorAll("[data-frame]")).toHaveLength(1);
  });

  it("starts a tab's agent only when the tab is first shown", async () => {
    await mount([rec("a"), rec("b", { pane: "a" }), rec("c", { pane: "a" })]);
    expect(named("acp_start").map(([, a]) => a.conversation)).toEqual(["a"]);
    fireEvent.click(document.querySelector('[data-tab-id="c"] .pm-tab-label')!);
    await flush();
    expect(named("acp_start").map(([, a]) => a.conversation)).toEqual(["a", "c"]);
    fireEvent.click(document.querySelector('[data-tab-id="a"] .pm-tab-label')!);
    fireEvent.click(document.querySelector('[data-tab-id="c"] .pm-tab-label')!);
    await flush();
    expect(named("acp_start")).toHaveLength(2);
  });

  it("tells tabs nobody named apart by their rank among them", async () => {
    await mount([rec("a", { title: "Untitled" }), rec("x", { title: "Plan" }), rec("b", { title: "" }), rec("c", { title: "Untitled" })]);
    const labels = [...document.querySelectorAll(".pm-tab-label")].map((e) => e.textContent);
    expect(labels).toEqual(["Untitled", "Plan", "Untitled 2", "Untitled 3"]);
  });

  it("names tabs and colours in the page's language", async () => {
    setLanguage("fr");
    await mount([rec("a", { title: "Untitled" }), rec("x", { title: "Plan" })]);
    expect(document.querySelector('[data-tab-id="a"] .pm-tab-label')!.textContent).toBe("Sans titre");
    expect(document.querySelector('[data-tab-id="x"] .pm-tab-label')!.textContent).toBe("Plan");
    setLanguage("en");
    await flush();
    expect(document.querySelector('[data-tab-id="a"] .pm-tab-label')!.textContent).toBe("Untitled");
    fireEvent.click(screen.getAllByTestId("colour-dot")[0]);
    expect([...document.querySelectorAll("[data-colour]")].map((e) => e.getAttribute("title"))).toEqual([
      "No colour",
      "Green",
      "Amber",
      "Red",
      "Blue",
      "Violet",
      "Turquoise",
    ]);
  });

  it("reloads the list when a fork of this project opens", async () => {
    await mount([rec("a")]);
    emit("forks://spawned", { projectId: "other", parent: "a", id: "f", title: "F", prompt: "", brief: "" });
    emit("forks://spawned", { projectId: P, parent: "a", id: "f", title: "F", prompt: "", brief: "" });
    await flush();
    expect(named("conversations_list")).toHaveLength(2);
    // The prompt itself is the project window's business, not this view's.
    expect(named("acp_prompt")).toHaveLength(0);
  });

  // A change the page shows at once but the back end refuses says why, and the tabs come back as
  // stored: the view never shows a list the next start would not.
  it.each([
    {
      change: "a new tab",
      command: "conversation_create",
      act: () => fireEvent.click(screen.getAllByTestId("new-tab")[0]),
    },
    {
      change: "a closed tab",
      command: "conversation_delete",
      act: () => fireEvent.click(screen.getAllByRole("button", { name: "Close tab" })[1]),
    },
    {
      change: "a colour",
      command: "conversation_color",
      act: () => {
        fireEvent.click(screen.getAllByTestId("colour-dot")[0]);
        fireEvent.click(document.querySelector('[data-colour="vert"]')!);
      },
    },
  ])("$change the back end refuses says why and shows the tabs as stored", async ({ command, act: change }) => {
    await mount([rec("a"), rec("b", { pane: "a" })], {
      [command]: () => {
        throw "cannot write: No space left on device (os error 28)";
      },
    });
    change();
    await flush();
    await flush();
    expect(screen.getByTestId("document-problem").textContent).toBe(
      "That change to the tabs was not saved — The change could not be saved on disk. They show what is stored.",
    );
    expect(named("conversations_list")).toHaveLength(command === "conversation_create" ? 1 : 2);
    expect(tabs("a")).toEqual(["a", "b"]);
    expect((screen.getAllByTestId("colour-dot")[0] as HTMLElement).style.background).not.toBe("rgb(127, 163, 131)");
  });

  it("colours a tab from its dot's palette", async () => {
    await mount([rec("a"), rec("x")]);
    fireEvent.click(screen.getAllByTestId("colour-dot")[0]);
    fireEvent.click(document.querySelector('[data-colour="vert"]')!);
    expect(named("conversation_color")[0][1]).toEqual({ projectId: P, id: "a", color: "vert" });
    expect(screen.queryByTestId("palette")).toBeNull();
    expect((screen.getAllByTestId("colour-dot")[0] as HTMLElement).style.background).toBe("rgb(127, 163, 131)");
  });
});
