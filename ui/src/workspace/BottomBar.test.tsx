import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { named, resetBridge } from "../test/fakeBridge";

vi.mock("../bridge", async (importOriginal) =>
  (await import("../test/fakeBridge")).mockBridge(await importOriginal<typeof import("../bridge")>()),
);

import { resetConversationsForTests } from "../conversation/model/controller";
import { setLanguage } from "../i18n";
import { BottomBar, rankEntries, serviceEntryState } from "./BottomBar";
import { bottomBar, resetBottomBarForTests } from "../services/bottomStore";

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

  it.each([
    ["a service whose port has not answered", "service", { running: true, ready: false }, "starting"],
    ["a service whose port answers", "service", { running: true, ready: true }, "running"],
    ["a service without a port", "service", { running: true, ready: null }, "running"],
    ["a build under way", "build", { running: true, ready: null }, "starting"],
    ["a failed check", "check", { running: false, ready: null, lastExit: 2 }, "failed"],
  ] as const)("shows %s in the panel's colour", (_, kind, st, state) => {
    const status = { id: "s", pid: 1, startedAt: 1, lastExit: null, detectedPort: null, ...st };
    expect(serviceEntryState({ kind }, status)).toBe(state);
  });

  it("draws only the lines near the view; the others are plain text of the same height, selectable", async () => {
    const lines = Array.from({ length: 300 }, (_, i) => (i === 5 ? "" : `\x1b[31mline ${i + 1}\x1b[0m`));
    resetBridge({
      services_read: () => [],
      services_status: () => [],
      runs_list: () => [],
      service_logs: () => lines,
    });
    // A view 10 lines high (jsdom lays nothing out).
    const height = vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(170);
    try {
      render(<BottomBar projectId="p" />);
      await act(async () => bottomBar.show("web", "Web"));
      await flush();
      const logBody = screen.getByTestId("log-body");
      let top = 300 * 17 + 12 - 170;
      Object.defineProperty(logBody, "scrollHeight", { get: () => 300 * 17 + 12 });
      Object.defineProperty(logBody, "scrollTop", {
        get: () => top,
        set: (v: number) => {
          top = Math.min(v, 300 * 17 + 12 - 170);
        },
      });
      fireEvent.scroll(logBody);
      await flush();
      // Stuck to the end: the last 10 lines and 40 more above are drawn.
      const rich = () => [...logBody.querySelectorAll(".log-line")].map((e) => e.textContent);
      const plain = () => [...logBody.querySelectorAll(".log-plain")].map((e) => e.textContent!.split("\n"));
      // The colour codes of the lines, taken off.
      // eslint-disable-next-line no-control-regex
      expect(rich()).toEqual(lines.slice(250).map((l) => l.replace(/\x1b\[\d*m/g, "")));
      expect(plain()).toHaveLength(1);
      expect(plain()[0]).toHaveLength(250);
      expect(plain()[0][5]).toBe("\u00a0");
      expect(plain()[0][0]).toBe("line 1");
      // Scrolled to the top: the first 50 lines drawn, the rest plain below.
      logBody.scrollTop = 0;
      fireEvent.scroll(logBody);
      await flush();
      expect(rich()).toHaveLength(50);
      expect(rich()[0]).toBe("line 1");
      expect(plain().map((p) => p.length)).toEqual([250]);
      expect(logBody.querySelector(".log-line")?.previousElementSibling).toBeNull();
    } finally {
      height.mockRestore();
    }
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

  it("shows the supervisor's end notes in the chosen language, copies an empty line as empty, and resizes from where the grip was taken", async () => {
    resetBridge({
      services_read: () => [],
      services_status: () => [],
      runs_list: () => [],
      service_logs: () => ["first", "", "\u2014 terminé, code 2", "\u2014 arrêté depuis l'atelier"],
    });
    render(<BottomBar projectId="p" />);
    await act(async () => bottomBar.show("web", "Web"));
    await flush();
    const logBody = screen.getByTestId("log-body");
    expect([...logBody.querySelectorAll(".log-line")].map((e) => e.textContent)).toEqual([
      "first",
      "\u00a0",
      "\u2014 ended, code 2",
      "\u2014 stopped from the workbench",
    ]);

    const selection = vi.spyOn(window, "getSelection").mockReturnValue({ toString: () => "first\n\u00a0\n" } as Selection);
    const copied: string[] = [];
    fireEvent.copy(logBody, { clipboardData: { setData: (_: string, v: string) => copied.push(v) } });
    expect(copied[0].split("\n").slice(1)).toEqual(["first", ""]);
    selection.mockRestore();

    // The bar is 240 high wherever its lower edge is: the grip taken at y 500 and moved up 60 px.
    const grip = document.querySelector(".bb-grip")!;
    fireEvent.pointerDown(grip, { clientY: 500 });
    act(() => {
      window.dispatchEvent(Object.assign(new Event("pointermove"), { clientY: 440 }));
      window.dispatchEvent(new Event("pointerup"));
    });
    expect(bottomBar.get().height).toBe(300);

    setLanguage("fr");
    await act(async () => new Promise((r) => setTimeout(r, 1100)));
    expect([...logBody.querySelectorAll(".log-line")].map((e) => e.textContent)[2]).toBe("\u2014 terminé, code 2");
  });
});
