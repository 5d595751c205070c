// Following the conversation's end holds alike in the board's main conversation and in a tab:
// each case runs in both views, with the resize observer the web view has.
import { act, fireEvent, render, screen } from "@testing-library/react";
import { createEditor } from "lexical";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { emit, named, resetBridge } from "../../test/fakeBridge";
import { stubResizeObserver } from "../../test/resizeObserver";
import { sized } from "../../test/scrollBox";

vi.mock("../../bridge", async (importOriginal) =>
  (await import("../../test/fakeBridge")).mockBridge(await importOriginal<typeof import("../../bridge")>()),
);

import { setLanguage } from "../../i18n";
import { AgentTab } from "../agentTab/AgentTab";
import { $setText } from "../composer/text";
import { BlobNode, RefNode } from "../composer/nodes";
import { resetConversationsForTests } from "../model/controller";
import { draftKey } from "../model/tab";
import { Conversation } from "./Conversation";

const P = "pp";
const flush = () => act(async () => {});
const frame = () => act(() => new Promise((r) => setTimeout(r, 40)));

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

// Each view: how it is shown with a message ready to send, how that message is sent, and where
// the person types.
const VIEWS = [
  {
    name: "the main conversation",
    id: "main",
    show: () => render(<Conversation projectId={P} />),
    send: () => {
      const input = screen.getByTestId("conversation-input");
      fireEvent.change(input, { target: { value: "next question" } });
      fireEvent.keyDown(input, { key: "Enter" });
    },
    typing: () => screen.getByTestId("conversation-input"),
  },
  {
    name: "a tab",
    id: "c1",
    show: () => {
      localStorage.setItem(draftKey(P, "c1"), draftOf("next question"));
      return render(
        <AgentTab
          projectId={P}
          conversation={{ id: "c1", title: "Plan", pane: "c1", pending: false, color: "", kind: "", doc: "", parent: "" }}
          visible
          onRename={vi.fn()}
        />,
      );
    },
    send: () => fireEvent.click(screen.getByTestId("send")),
    typing: () => screen.getByTestId("composer-input"),
  },
];

beforeEach(() => {
  setLanguage("en");
  localStorage.clear();
  resetConversationsForTests();
  resetBridge({ acp_start: () => ({}), transcript_read: () => [] });
});
afterEach(() => vi.unstubAllGlobals());

describe.each(VIEWS)("following the end, in $name", ({ id, show, send, typing }) => {
  const opened = async () => {
    const { report } = stubResizeObserver();
    show();
    await flush();
    await frame();
    const area = document.querySelector<HTMLElement>("[data-stream-scroller]")!;
    const box = sized(area);
    // What the view holds grows to `height` and the frame lays it out: where the view is then.
    const grown = (height: number) => {
      box.height = height;
      report();
      return box.top;
    };
    const chunk = async (text: string) => {
      act(() =>
        emit("acp://notification", {
          projectId: P,
          conversation: id,
          method: "session/update",
          params: { update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text } } },
        }),
      );
      await frame();
    };
    await chunk("Hello");
    // A change alone reads no layout: the observer follows once the frame laid it out.
    expect(box.top).toBe(0);
    expect(grown(1000)).toBe(800);
    fireEvent.scroll(area); // the browser's event for that scroll
    return { area, box, grown, chunk };
  };

  it("at the end, follows each change, what an answer draws after it, and the permission", async () => {
    const { area, grown, chunk } = await opened();
    expect(grown(1200)).toBe(1000);
    fireEvent.scroll(area);
    await chunk(" world");
    expect(grown(1300)).toBe(1100);
    fireEvent.scroll(area);
    act(() =>
      emit("acp://permission", {
        projectId: P,
        conversation: id,
        requestId: 1,
        params: { toolCall: { title: "Write a.ts" }, options: [{ optionId: "y", name: "Yes", kind: "allow_once" }] },
      }),
    );
    await frame();
    expect(grown(1500)).toBe(1300);
  });

  // A scroll up is the person's just after their wheel, press or scrolling key on the stream:
  // the view then stays where they read, through later changes. Any other scroll up while at
  // the end is the layout's (a block above shrank and the stream grew again before the scroll
  // event came): the view goes back to the end.
  it.each([
    ["the wheel", "wheel", true],
    ["a press on the stream", "pointer", true],
    ["Page Up on the stream", "page up", true],
    ["nobody acted", null, false],
    ["a key typed in the message box", "typing", false],
  ])("a scroll up after %s", async (_what, how, stays) => {
    const { area, box, grown, chunk } = await opened();
    if (how === "wheel") fireEvent.wheel(area, { deltaY: -100 });
    if (how === "pointer") fireEvent.pointerDown(area);
    if (how === "page up") fireEvent.keyDown(area, { key: "PageUp" });
    if (how === "typing") fireEvent.keyDown(typing(), { key: "ArrowUp" });
    act(() => {
      box.top = 300;
      box.height = 1400;
      fireEvent.scroll(area);
    });
    expect(box.top).toBe(stays ? 300 : 1200);
    await chunk(" more");
    expect(grown(1800)).toBe(stays ? 300 : 1600);
    act(() => emit("acp://turn-end", { projectId: P, conversation: id, turn: { ok: true, text: "Hello more" } }));
    await frame();
    expect(grown(1900)).toBe(stays ? 300 : 1700);
  });

  it("scrolled back near the end, follows it again", async () => {
    const { area, box, grown } = await opened();
    fireEvent.wheel(area, { deltaY: -100 });
    box.top = 300;
    fireEvent.scroll(area);
    expect(grown(1100)).toBe(300);
    fireEvent.wheel(area, { deltaY: 100 });
    box.top = 830; // 70 px above the end
    fireEvent.scroll(area);
    expect(grown(1300)).toBe(1100);
  });

  it("scrolled up to read, goes back to the end when the person sends, and follows the answer", async () => {
    const { area, box, grown } = await opened();
    fireEvent.wheel(area, { deltaY: -100 });
    box.top = 300;
    fireEvent.scroll(area);
    expect(grown(1100)).toBe(300);
    await act(async () => send());
    await flush();
    expect(named("acp_prompt")[0][1]).toMatchObject({ conversation: id, text: "next question" });
    expect(box.top).toBe(900);
    fireEvent.scroll(area);
    expect(grown(1400)).toBe(1200);
  });
});
