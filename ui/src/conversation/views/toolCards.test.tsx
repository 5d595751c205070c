// A tool card says what became of the call, counts a write's change the same live and stored, and
// shows the agent's paths from the project's folder.
import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { emit, named, resetBridge } from "../../test/fakeBridge";

vi.mock("../../bridge", async (importOriginal) =>
  (await import("../../test/fakeBridge")).mockBridge(await importOriginal<typeof import("../../bridge")>()),
);

import { setLanguage } from "../../i18n";
import { resetConversationsForTests } from "../model/controller";
import type { Entry } from "../model/entries";
import { stateOf } from "../model/state";
import { Conversation } from "./Conversation";
import { Stream } from "./Stream";

const P = "pp";
const ROOT = "/home/ada/site";
const flush = () => act(async () => {});
const frame = () => act(() => new Promise((r) => setTimeout(r, 40)));
const update = (u: object) =>
  act(() => emit("acp://notification", { projectId: P, conversation: "main", method: "session/update", params: { update: u } }));

beforeEach(() => {
  setLanguage("en");
  resetConversationsForTests();
  resetBridge({ acp_start: () => ({}), transcript_read: () => [], get_project: () => ({ id: P, name: "Site", path: ROOT }) });
});

describe("a tool card's outcome", () => {
  it.each([
    ["en", "completed", false, "done"],
    ["en", "failed", false, "failed"],
    ["en", "failed", true, "refused"],
    ["en", "pending", false, "running"],
    ["fr", "completed", false, "fait"],
    ["fr", "failed", false, "échoué"],
    ["fr", "failed", true, "refusé"],
    ["fr", "in_progress", false, "en cours"],
  ])("in %s, a call %s (refused: %s) reads %s, on a plain card and on a change's card", (language, status, refused, word) => {
    setLanguage(language);
    const plain: Entry = { kind: "tool", id: "1", title: "Read a.ts", status, ...(refused ? { refused } : {}) };
    const write: Entry = { ...plain, id: "2", diffs: [{ path: `${ROOT}/a.ts`, oldText: "", newText: "x\n" }] };
    render(<Stream entries={[plain, { kind: "agent", text: "then" }, write]} projectId={P} />);
    expect([...document.querySelectorAll(".cs-tag")].map((e) => e.textContent)).toEqual([word, word]);
    const applied = status === "completed";
    expect(screen.getByTestId("tool-change").classList.contains("o-done")).toBe(applied);
  });

  it("a write the person refuses reads refused, and is stored so", async () => {
    render(<Conversation projectId={P} />);
    await flush();
    update({
      sessionUpdate: "tool_call",
      toolCallId: "w1",
      title: `Write ${ROOT}/index.html`,
      status: "pending",
      content: [{ type: "diff", path: `${ROOT}/index.html`, oldText: null, newText: "<p>hi</p>\n" }],
    });
    act(() =>
      emit("acp://permission", {
        projectId: P,
        conversation: "main",
        requestId: 2,
        params: {
          toolCall: { toolCallId: "w1", title: `Write ${ROOT}/index.html` },
          options: [
            { optionId: "yes", name: "Yes", kind: "allow_once" },
            { optionId: "no", name: "No", kind: "reject_once" },
          ],
        },
      }),
    );
    await frame();
    expect(screen.getByTestId("permission").textContent).toContain("Write index.html");
    fireEvent.click(screen.getByText("No"));
    await flush();
    update({ sessionUpdate: "tool_call_update", toolCallId: "w1", status: "failed" });
    await frame();
    expect(named("acp_respond_permission")[0][1]).toMatchObject({ optionId: "no" });
    expect(screen.getByTestId("tool-change").querySelector(".cs-tag")!.textContent).toBe("refused");
    expect(stateOf(P, "main").entries.at(-1)).toMatchObject({ id: "w1", status: "failed", refused: true });
  });
});

describe("a write's change", () => {
  it("counts what goes and what comes once the update brings the file's old text, as the stored card does", async () => {
    render(<Conversation projectId={P} />);
    await flush();
    const path = `${ROOT}/notes.txt`;
    update({
      sessionUpdate: "tool_call",
      toolCallId: "w2",
      title: "Write",
      status: "pending",
      content: [{ type: "diff", path, newText: "one\nfive\n" }],
    });
    await frame();
    await frame();
    const counts = () => [...screen.getByTestId("tool-change").querySelectorAll(".cs-diff-add, .cs-diff-del")].map((e) => e.textContent);
    expect(counts()).toEqual(["+3"]);
    update({
      sessionUpdate: "tool_call_update",
      toolCallId: "w2",
      status: "completed",
      content: [{ type: "diff", path, oldText: "one\ntwo\nthree\nfour\n", newText: "one\nfive\n" }],
    });
    await frame();
    await frame();
    const live = counts();
    expect(live).toEqual(["+1", "\u22123"]);
    const stored = stateOf(P, "main").entries.at(-1)!;
    render(<Stream entries={[stored]} projectId={P} />);
    await frame();
    const cards = screen.getAllByTestId("tool-change");
    expect([...cards[1].querySelectorAll(".cs-diff-add, .cs-diff-del")].map((e) => e.textContent)).toEqual(live);
    expect(cards[1].querySelector(".cs-diff-name")!.getAttribute("title")).toBe("notes.txt");
  });
});

describe("a tool's name", () => {
  it.each([
    ["mcp__pellow-marsk__fork", "fork"],
    ["mcp__pellow-marsk__service_start", "service start"],
    ["mcp__db__run_query", "run query (db)"],
    ["Write /tmp/a.ts", "Write /tmp/a.ts"],
  ])("%s reads %s on its card and on its permission", async (raw, shown) => {
    render(<Conversation projectId={P} />);
    await flush();
    update({ sessionUpdate: "tool_call", toolCallId: "t1", title: raw, status: "pending" });
    act(() =>
      emit("acp://permission", {
        projectId: P,
        conversation: "main",
        requestId: 3,
        params: { toolCall: { toolCallId: "t1", title: raw }, options: [{ optionId: "y", name: "Yes", kind: "allow_once" }] },
      }),
    );
    await frame();
    expect(document.querySelector(".cs-tools-title")!.textContent).toBe(shown);
    expect(document.querySelector(".cv-permission-title")!.textContent).toBe(`Permission requested · ${shown}`);
  });
});
