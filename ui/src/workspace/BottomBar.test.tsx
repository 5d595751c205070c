import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { named, resetBridge } from "../test/fakeBridge";

vi.mock("../bridge", async (importOriginal) =>
  (await import("../test/fakeBridge")).mockBridge(await importOriginal<typeof import("../bridge")>()),
);

import { resetConversationsForTests } from "../conversation/model/controller";
import { setLanguage } from "../i18n";
import { BottomBar, rankEntries, serviceEntryState } from "./BottomBar";
import { bottomBar } from "../services/bottomStore";
import { OVERSCAN, PLAIN_CHUNK } from "../services/LogView";

const flush = () => act(async () => {});

beforeEach(() => {
  setLanguage("en");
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
      // Stuck to the end: the last 10 lines and OVERSCAN more above are drawn.
      const rich = () => [...logBody.querySelectorAll(".log-line")].map((e) => e.textContent);
      const blocks = () => [...logBody.querySelectorAll<HTMLElement>(".log-plain")];
      const plain = () => blocks().map((e) => e.textContent!.split("\n"));
      const cut = 300 - 10 - OVERSCAN;
      // The colour codes of the lines, taken off.
      // eslint-disable-next-line no-control-regex
      expect(rich()).toEqual(lines.slice(cut).map((l) => l.replace(/\x1b\[\d*m/g, "")));
      // In blocks of PLAIN_CHUNK lines, each of a given height, so that it need not be laid out
      // while off screen.
      const sizes = [...Array(Math.floor(cut / PLAIN_CHUNK)).fill(PLAIN_CHUNK), cut % PLAIN_CHUNK].filter(Boolean);
      expect(plain().map((p) => p.length)).toEqual(sizes);
      expect(blocks().map((e) => e.style.containIntrinsicSize)).toEqual(sizes.map((n) => `none ${n * 17}px`));
      expect(plain().flat()).toHaveLength(cut);
      expect(plain().flat()[5]).toBe("\u00a0");
      expect(plain().flat()[0]).toBe("line 1");
      // Scrolled to the top: the first 10 + OVERSCAN lines drawn, the rest plain below.
      logBody.scrollTop = 0;
      fireEvent.scroll(logBody);
      await flush();
      expect(rich()).toHaveLength(10 + OVERSCAN);
      expect(rich()[0]).toBe("line 1");
      // eslint-disable-next-line no-control-regex
      expect(plain().flat()).toEqual(lines.slice(10 + OVERSCAN).map((l) => l.replace(/\x1b\[\d*m/g, "")));
      expect(blocks()[0].style.containIntrinsicSize).toBe(`none ${(PLAIN_CHUNK - 10 - OVERSCAN) * 17}px`);
      expect(logBody.querySelector(".log-line")?.previousElementSibling).toBeNull();
    } finally {
      height.mockRestore();
    }
  });

  it("keeps the drawn lines across polls: lines cut at the cap go, new ones are added, the rest stay as they are", async () => {
    let lines = Array.from({ length: 30 }, (_, i) => `\x1b[3${i % 8}mline ${i + 1}\x1b[0m`);
    resetBridge({ services_read: () => [], services_status: () => [], runs_list: () => [], service_logs: () => lines });
    render(<BottomBar projectId="p" />);
    await act(async () => bottomBar.show("web", "Web"));
    await flush();
    const drawn = () => [...screen.getByTestId("log-body").querySelectorAll(".log-line")];
    const before = new Map(drawn().map((e) => [e.textContent, e]));
    expect(before.size).toBe(30);
    // The buffer full: its three oldest lines cut, three new ones (one a repeat of a kept line).
    lines = [...lines.slice(3), "\x1b[1mline 31\x1b[0m", lines[10], "line 33"];
    await act(async () => new Promise((r) => setTimeout(r, 1100)));
    const after = drawn();
    expect(after.map((e) => e.textContent)).toEqual([
      ...Array.from({ length: 27 }, (_, i) => `line ${i + 4}`),
      "line 31",
      "line 11",
      "line 33",
    ]);
    after.slice(0, 27).forEach((e) => expect(e).toBe(before.get(e.textContent)));
    after.slice(27).forEach((e) => expect([...before.values()]).not.toContain(e));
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
