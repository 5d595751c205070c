import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { emit, named, resetBridge } from "../../test/fakeBridge";

vi.mock("../../bridge", async (importOriginal) =>
  (await import("../../test/fakeBridge")).mockBridge(await importOriginal<typeof import("../../bridge")>()),
);

import { createEditor } from "lexical";
import { setLanguage } from "../../i18n";
import { BlobNode, RefNode } from "../composer/nodes";
import { $setText } from "../composer/text";
import { AgentTab } from "./AgentTab";
import { resetConversationsForTests } from "../model/controller";
import { useDictation } from "./dictation";
import type { ConversationRecord } from "../model/records";
import { releaseMicrophone } from "../model/microphone";
import { stateOf, updateState } from "../model/state";
import { composeMessage, draftKey, outlineLabel, recordingOutcome, routeSend, visibleRuns, wantsTitle } from "../model/tab";

const P = "pp";
const flush = () => act(async () => {});
const frame = () => act(() => new Promise((r) => setTimeout(r, 40)));

beforeEach(() => {
  setLanguage("en");
  resetConversationsForTests();
  resetBridge({ acp_start: () => ({}), transcript_read: () => [] });
});

describe("send routing", () => {
  const none: Array<{ name: string }> = [];
  const some = [{ name: "compact", description: "compact it" }, { name: "/review" }];
  const cases: Array<[string, string, boolean, Array<{ name: string }>, object]> = [
    ["empty", "", false, none, { kind: "none" }],
    ["plain", "hello", false, none, { kind: "steer", message: "hello" }],
    ["rename with a title", "/rename Plan B", false, none, { kind: "local", name: "/rename", arg: "Plan B" }],
    ["rename alone", "/rename", false, some, { kind: "local", name: "/rename", arg: "" }],
    ["clear", "/clear", false, some, { kind: "local", name: "/clear", arg: "" }],
    ["any command when none is announced", "/foo bar", false, none, { kind: "command", message: "/foo bar", command: "/foo" }],
    ["an announced command", "/compact", false, some, { kind: "command", message: "/compact", command: "/compact" }],
    [
      "an unknown command once some are announced",
      "/foo bar",
      false,
      some,
      { kind: "refused", name: "/foo", list: "/rename · /clear · /compact · /review" },
    ],
    ["a question takes a plain message", "yes", true, none, { kind: "answer", message: "yes" }],
    ["a question takes even a command", "/compact", true, some, { kind: "answer", message: "/compact" }],
    ["a local command stays local during a question", "/clear", true, none, { kind: "local", name: "/clear", arg: "" }],
    ["a slash and a digit is plain text", "/2 apples", false, some, { kind: "steer", message: "/2 apples" }],
  ];
  it.each(cases)("%s", (_name, message, ask, agent, action) => {
    expect(routeSend(message, ask, agent)).toEqual(action);
  });

  it.each([
    ["text alone", "  hi  ", [], [], "hi"],
    ["tray paths follow, one per line", "look", [], ["/a.png", "/b.txt"], "look\n/a.png\n/b.txt"],
    ["a path the text already names is not repeated", "see /a.png", ["/a.png"], ["/a.png", "/b.txt"], "see /a.png\n/b.txt"],
    ["the tray alone", "", [], ["/a.png"], "/a.png"],
  ])("message: %s", (_n, text, used, tray, out) => {
    expect(composeMessage(text, used, tray)).toBe(out);
  });

  it.each([
    ["", true],
    ["Untitled", true],
    [" Untitled ", true],
    ["Plan", false],
  ])("title %j takes a suggestion: %s", (title, yes) => {
    expect(wantsTitle(title)).toBe(yes);
  });

  it.each([
    ["  short  ", "short"],
    ["first line\nsecond", "first line…"],
    ["\n  \nafter blank", "after blank"],
    ["x".repeat(130), "x".repeat(120) + "…"],
  ])("outline label of %j", (request, label) => {
    expect(outlineLabel(request)).toBe(label);
  });

  it("shows runs that run or were not seen", () => {
    const runs = visibleRuns([
      { kind: "run", id: "a", name: "a", state: "running" },
      { kind: "run", id: "b", name: "b", state: "done", seen: true },
      { kind: "run", id: "c", name: "c", state: "failed", code: 2 },
      { kind: "user", text: "x" },
    ]);
    expect(runs.map((r) => r.id)).toEqual(["a", "c"]);
  });
});

describe("dictation", () => {
  it.each([
    [499, false, 100, { kind: "drop" }],
    [499, true, 0, { kind: "drop" }],
    [800, true, 100, { kind: "error", key: "conversation.micNothing" }],
    [800, false, 0, { kind: "error", key: "conversation.nothingRecorded" }],
    [800, false, 10, { kind: "transcribe" }],
  ])("%i ms, silent %s, %i bytes", (ms, silent, size, outcome) => {
    expect(recordingOutcome(ms, silent, size)).toEqual(outcome);
  });

  class FakeRecorder {
    static last: FakeRecorder | null = null;
    static isTypeSupported = (t: string) => t === "audio/webm";
    state = "inactive";
    mimeType: string;
    ondataavailable: ((e: { data: Blob }) => void) | null = null;
    onstop: (() => void) | null = null;
    constructor(_s: MediaStream, o?: { mimeType?: string }) {
      this.mimeType = o?.mimeType ?? "";
      FakeRecorder.last = this;
    }
    start() {
      this.state = "recording";
    }
    stop() {
      this.state = "inactive";
      this.ondataavailable?.({ data: new Blob(FakeRecorder.bytes ? [FakeRecorder.bytes] : []) });
      this.onstop?.();
    }
    static bytes = "";
  }
  const track = { readyState: "live", muted: false, stop: vi.fn() };

  function Probe({ onText }: { onText: (t: string) => void }) {
    const d = useDictation(P, onText);
    return (
      <div>
        <button onClick={d.toggle}>{d.listening ? "stop" : "talk"}</button>
        <span data-testid="err">{d.error ?? ""}</span>
      </div>
    );
  }

  beforeEach(() => {
    vi.stubGlobal("MediaRecorder", FakeRecorder);
    Object.defineProperty(navigator, "mediaDevices", {
      configurable: true,
      value: { getUserMedia: vi.fn(async () => ({ getAudioTracks: () => [track], getTracks: () => [track] })) },
    });
    track.muted = false;
    FakeRecorder.bytes = "";
  });
  afterEach(() => {
    releaseMicrophone();
    vi.useRealTimers();
  });

  async function record(ms: number) {
    const now = Date.now();
    const spy = vi.spyOn(Date, "now").mockReturnValue(now);
    await act(async () => fireEvent.click(screen.getByRole("button")));
    await flush();
    expect(screen.getByRole("button").textContent).toBe("stop");
    spy.mockReturnValue(now + ms);
    await act(async () => fireEvent.click(screen.getByRole("button")));
    await flush();
    spy.mockRestore();
  }

  it("a recording under half a second gives nothing", async () => {
    const onText = vi.fn();
    render(<Probe onText={onText} />);
    FakeRecorder.bytes = "abc";
    await record(300);
    expect(screen.getByTestId("err").textContent).toBe("");
    expect(named("voice_transcribe")).toHaveLength(0);
  });

  it("a silent microphone and an empty recording say so", async () => {
    render(<Probe onText={vi.fn()} />);
    track.muted = true;
    FakeRecorder.bytes = "abc";
    await record(900);
    expect(screen.getByTestId("err").textContent).toBe("the microphone gave nothing — another application may be holding it");
    track.muted = false;
    FakeRecorder.bytes = "";
    await record(900);
    expect(screen.getByTestId("err").textContent).toBe("nothing was recorded");
  });

  it("a recording is transcribed with its type and the words come back", async () => {
    resetBridge({ voice_transcribe: () => "hello there" });
    const onText = vi.fn();
    render(<Probe onText={onText} />);
    FakeRecorder.bytes = "abc";
    await record(900);
    await flush();
    const [, args] = named("voice_transcribe")[0];
    expect(args).toMatchObject({ projectId: P, mime: "audio/webm", audio: [97, 98, 99] });
    expect(onText).toHaveBeenCalledWith("hello there");
  });

  it("no microphone gives the unavailable line", async () => {
    (navigator.mediaDevices.getUserMedia as ReturnType<typeof vi.fn>).mockRejectedValueOnce(new Error("denied"));
    render(<Probe onText={vi.fn()} />);
    await act(async () => fireEvent.click(screen.getByRole("button")));
    await flush();
    expect(screen.getByTestId("err").textContent).toBe("microphone unavailable — denied");
  });
});

describe("the agent tab", () => {
  const record = (over: Partial<ConversationRecord> = {}): ConversationRecord => ({
    id: "c1",
    title: "Plan",
    pane: "c1",
    pending: false,
    color: "",
    kind: "",
    doc: "",
    parent: "",
    ...over,
  });

  it("starts its agent unless pending, and shows a dead session", async () => {
    resetBridge({ acp_start: () => Promise.reject("no agent"), transcript_read: () => [] });
    const view = render(<AgentTab projectId={P} conversation={record({ pending: true })} visible onRename={vi.fn()} />);
    await flush();
    expect(named("acp_start")).toHaveLength(0);
    view.rerender(<AgentTab projectId={P} conversation={record()} visible onRename={vi.fn()} />);
    await flush();
    await frame();
    expect(named("acp_start")[0][1]).toEqual({ projectId: P, conversation: "c1", kind: "conversation" });
    expect(screen.getByTestId("agent-dead").textContent).toBe("no agent — write to reopen it.");
  });

  it("shows the question and answers it with an option", async () => {
    render(<AgentTab projectId={P} conversation={record()} visible onRename={vi.fn()} />);
    await flush();
    await act(async () =>
      emit("acp://ask", {
        conversation: "c1",
        projectId: P,
        askId: 4,
        question: "Which?",
        options: [{ label: "A", hint: "the first" }, { label: "B" }],
      }),
    );
    await frame();
    expect(screen.getByTestId("agent-question").textContent).toContain("…or write your own answer below.");
    await act(async () => fireEvent.click(screen.getByText("A")));
    expect(named("ask_answer")[0][1]).toEqual({ askId: 4, answer: "A", picked: 0 });
  });

  it("lists runs, opens and dismisses them, stops a running one", async () => {
    render(<AgentTab projectId={P} conversation={record()} visible onRename={vi.fn()} />);
    await flush();
    await act(async () => {
      updateState(P, "c1", {
        entries: [
          { kind: "run", id: "run-1", name: "build", state: "running" },
          { kind: "run", id: "run-2", name: "test", state: "failed", code: 2 },
        ],
      });
    });
    await frame();
    expect(screen.getByTestId("runs").textContent).toBe("buildrunning…testfailed");
    await act(async () => fireEvent.click(screen.getByTitle("Stop")));
    expect(named("service_stop")[0][1]).toEqual({ projectId: P, serviceId: "run-1" });
    await act(async () => fireEvent.click(screen.getByTitle("Dismiss")));
    await frame();
    expect(stateOf(P, "c1").entries[1].seen).toBe(true);
    expect(screen.getByTestId("runs").textContent).toBe("buildrunning…");
  });

  it("files dropped on the tab join its tray, with a thumbnail asked for each", async () => {
    resetBridge({
      acp_start: () => ({}),
      transcript_read: () => [],
      file_thumb: ({ path }: { path: string }) => (path.endsWith(".png") ? "data:image/png;base64,AA" : Promise.reject("not an image")),
    });
    render(<AgentTab projectId={P} conversation={record()} visible onRename={vi.fn()} />);
    await flush();
    const tab = screen.getByTestId("agent-tab");
    tab.getBoundingClientRect = () => ({
      left: 0,
      top: 0,
      right: 500,
      bottom: 500,
      width: 500,
      height: 500,
      x: 0,
      y: 0,
      toJSON: () => ({}),
    });
    await act(async () => emit("webview://drag-drop", { type: "over", position: { x: 10, y: 10 }, paths: [] }));
    expect(tab.className).toContain("dropping");
    await act(async () => emit("webview://drag-drop", { type: "drop", position: { x: 900, y: 10 }, paths: ["/x/out.png"] }));
    expect(tab.className).not.toContain("dropping");
    expect(screen.queryByTestId("tray")).toBeNull();
    await act(async () =>
      emit("webview://drag-drop", { type: "drop", position: { x: 10, y: 10 }, paths: ["/x/a.png", "/x/b.txt", "/x/a.png"] }),
    );
    await flush();
    const chips = [...document.querySelectorAll(".at-chip")];
    expect(chips.map((c) => c.getAttribute("data-path"))).toEqual(["/x/a.png", "/x/b.txt"]);
    expect(chips[0].querySelector("img")?.getAttribute("src")).toBe("data:image/png;base64,AA");
    expect(chips[1].textContent).toBe("b.txt");
    expect(named("file_thumb").map(([, a]) => a)).toEqual([{ path: "/x/a.png" }, { path: "/x/b.txt" }]);
  });

  const draftOf = (text: string) => {
    const ed = createEditor({
      namespace: "t",
      nodes: [RefNode, BlobNode],
      onError: (e) => {
        throw e;
      },
    });
    ed.update(() => $setText(text), { discrete: true });
    return JSON.stringify(ed.getEditorState().toJSON());
  };
  const sendDraft = async (text: string, over: Partial<ConversationRecord> = {}, onRename = vi.fn()) => {
    localStorage.setItem(draftKey(P, "c1"), draftOf(text));
    render(<AgentTab projectId={P} conversation={record(over)} visible onRename={onRename} />);
    await flush();
    await frame();
    expect(screen.getByTestId("composer-input").textContent).toBe(text);
    await act(async () => fireEvent.click(screen.getByTestId("send")));
    await flush();
    return onRename;
  };

  it("a hidden tab drops its editor and gets the same text back, before any stored draft", async () => {
    localStorage.setItem(draftKey(P, "c1"), draftOf("first words"));
    const view = render(<AgentTab projectId={P} conversation={record()} visible onRename={vi.fn()} />);
    await flush();
    expect(screen.getByTestId("composer-input").textContent).toBe("first words");
    view.rerender(<AgentTab projectId={P} conversation={record()} visible={false} onRename={vi.fn()} />);
    await flush();
    expect(screen.queryByTestId("composer-input")).toBeNull();
    expect(screen.getByTestId("agent-tab").style.display).toBe("none");
    // The draft went stale meanwhile; the kept state wins.
    localStorage.setItem(draftKey(P, "c1"), draftOf("stale"));
    view.rerender(<AgentTab projectId={P} conversation={record()} visible onRename={vi.fn()} />);
    await flush();
    expect(screen.getByTestId("composer-input").textContent).toBe("first words");
  });

  it("a bad stored draft leaves the editor empty", async () => {
    localStorage.setItem(draftKey(P, "c1"), "{bad");
    render(<AgentTab projectId={P} conversation={record()} visible onRename={vi.fn()} />);
    await flush();
    expect(screen.getByTestId("composer-input").textContent).toBe("");
  });

  it("/rename with a title renames and clears the draft", async () => {
    const renamed = await sendDraft("/rename Plan B");
    expect(renamed).toHaveBeenCalledWith("Plan B");
    expect(localStorage.getItem(draftKey(P, "c1"))).toBeNull();
    expect(screen.getByTestId("composer-input").textContent).toBe("");
  });

  it("/rename alone renames nothing", async () => {
    const renamed = await sendDraft("/rename");
    expect(renamed).not.toHaveBeenCalled();
    expect(named("acp_prompt")).toHaveLength(0);
  });

  it("an unknown command is refused, sends nothing and keeps the text", async () => {
    updateState(P, "c1", { commands: [{ name: "compact" }] });
    await sendDraft("/foo bar");
    expect(screen.getByTestId("unknown-command").textContent).toBe("/foo doesn't exist here. Known: /rename · /clear · /compact");
    expect(named("acp_prompt")).toHaveLength(0);
    expect(screen.getByTestId("composer-input").textContent).toBe("/foo bar");
    await act(async () => fireEvent.click(screen.getByTestId("unknown-command")));
    expect(screen.queryByTestId("unknown-command")).toBeNull();
  });

  it("an Untitled conversation takes the suggested title", async () => {
    resetBridge({ acp_start: () => ({}), transcript_read: () => [], conversation_suggest_title: () => "Fix the build" });
    const renamed = await sendDraft("fix the build please", { title: "Untitled" });
    expect(named("conversation_suggest_title")[0][1]).toEqual({ projectId: P, text: "fix the build please" });
    expect(renamed).toHaveBeenCalledWith("Fix the build");
    expect(named("acp_prompt")[0][1]).toMatchObject({ conversation: "c1", text: "fix the build please", bare: false });
  });

  it.each([
    ["**Fix** the `build`", "Fix the build"],
    ["| row | text | mark |", "row · text · mark"],
    ["## [Docs](http://x.test) update", "Docs update"],
    ["`**`", null],
  ])("a suggested title in Markdown, %j, names the tab with its words", async (suggested, title) => {
    resetBridge({ acp_start: () => ({}), transcript_read: () => [], conversation_suggest_title: () => suggested });
    const renamed = await sendDraft("a message", { title: "" });
    if (title) expect(renamed).toHaveBeenCalledWith(title);
    else expect(renamed).not.toHaveBeenCalled();
  });

  it("a command goes out bare, and a named conversation keeps its title", async () => {
    await sendDraft("/compact", { title: "Plan" });
    expect(named("conversation_suggest_title")).toHaveLength(0);
    expect(named("acp_prompt")[0][1]).toMatchObject({ text: "/compact", bare: true });
    expect(stateOf(P, "c1").commandTurn).toBe("/compact");
  });
});
