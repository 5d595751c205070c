import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { named, resetBridge } from "../test/fakeBridge";

vi.mock("../bridge", async (importOriginal) =>
  (await import("../test/fakeBridge")).mockBridge(await importOriginal<typeof import("../bridge")>()),
);

import { resetConversationsForTests } from "../conversation/controller";
import { setLanguage } from "../i18n";
import { BottomBar, rankEntries } from "./BottomBar";
import { bottomBar, resetBottomBarForTests } from "./bottomStore";

const flush = () => act(async () => {});

beforeEach(() => {
  setLanguage("en");
  resetBottomBarForTests();
  resetConversationsForTests();
});

describe("the bottom bar", () => {
  it("ranks pinned running entries first, then pinned, then running", () => {
    const e = (id: string, running: boolean) => ({ id, name: id, state: running ? ("running" as const) : ("idle" as const) });
    const ranked = rankEntries([e("a", false), e("b", true), e("c", false), e("d", true)], ["c", "d"]);
    expect(ranked.map((x) => x.id)).toEqual(["d", "c", "b", "a"]);
  });

  it("lists services and runs, draws the shown output and asks about its last 200 lines", async () => {
    const lines = Array.from({ length: 300 }, (_, i) => `\x1b[32mline ${i + 1}\x1b[0m`);
    resetBridge({
      services_read: () => [{ id: "web", name: "Web", dir: "", command: "x", port: null, description: "", kind: "service", locks: [] }],
      services_status: () => [{ id: "web", running: true, pid: 1, startedAt: 1, lastExit: null, ready: null, detectedPort: null }],
      runs_list: () => [{ id: "run-0000000000001", name: "npm test", running: false, code: 1 }],
      service_logs: ({ serviceId }) => (serviceId === "web" ? lines : []),
      acp_start: () => ({}),
    });
    render(<BottomBar projectId="p" />);
    await act(async () => bottomBar.show("web", "Web"));
    await flush();
    await flush();
    expect(screen.getByText("Commands")).toBeTruthy();
    expect(screen.getByTestId("bb-entry-web").querySelector(".bb-dot.running")).toBeTruthy();
    expect(screen.getByTestId("bb-entry-run-0000000000001").querySelector(".bb-dot.failed")).toBeTruthy();
    expect(screen.getByTestId("log-body").children).toHaveLength(300);

    fireEvent.click(screen.getByTitle("Ask about this output"));
    const input = screen.getByPlaceholderText("Why this change? What does it break?");
    fireEvent.change(input, { target: { value: "why?" } });
    fireEvent.keyDown(input, { key: "Enter" });
    await flush();
    const text: string = named("acp_prompt")[0][1].text;
    const context = text.split("```\n")[1];
    expect(text.startsWith("why?\n\n---\nContexte — output of Web :\n\n```\n")).toBe(true);
    expect(context.split("\n").slice(0, 2)).toEqual(["line 101", "line 102"]);
    expect(context).not.toContain("\x1b");

    fireEvent.click(screen.getByTitle("Hide the bar — Ctrl+ù"));
    await flush();
    expect(screen.queryByTestId("bottom-bar")).toBeNull();
  });
});
