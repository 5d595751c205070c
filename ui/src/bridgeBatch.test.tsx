/// <reference types="node" />
// The shell's own bridge script (the one it injects at document start), run as the web view runs
// it: events sent a frame at a time reach every listener as if each had come alone.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { render, screen, waitFor } from "@testing-library/react";
import { useEffect, useState } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { listen, type NativeBridge } from "./bridge";

// The shell's object as the shell leaves it on the window.
const shell = window as Window & { __PM__?: NativeBridge };

const header = readFileSync(resolve(process.cwd(), "../src/shell/page_scripts.hpp"), "utf8");
const source = /kBridgeScript = R"JS\(([\s\S]*?)\)JS"/.exec(header)![1];

interface Page {
  __PM__: NativeBridge;
  __PM_EMIT__: (event: string, payload: unknown) => void;
  __PM_EMIT_BATCH__: (list: Array<[string, unknown]>) => void;
  thrown: unknown[];
}

// The script in a window of its own, with the program's origin and the shell's message handlers.
function page(): Page {
  const origin = "pm://localhost";
  const script = source
    .replace("TRUSTED", JSON.stringify([origin]))
    .replace("LABEL", '"project:p1"')
    .replace("DOUBLECLICKMS", "400")
    .replace("PROBE", "");
  const thrown: unknown[] = [];
  const handler = { postMessage: () => Promise.resolve('{"ok":null}') };
  const win: any = { webkit: { messageHandlers: { pm: handler, pm_dialog: handler, pm_open: handler } }, thrown };
  const later = (fn: () => void) => {
    try {
      fn();
    } catch (e) {
      thrown.push(e);
    }
  };
  new Function("window", "location", "document", "setTimeout", script)(win, { origin }, { addEventListener() {} }, later);
  return win as Page;
}

afterEach(() => {
  delete shell.__PM__;
});

describe("events delivered a frame at a time", () => {
  it("reach each listener in order with their payloads unchanged, past a failing listener", () => {
    const w = page();
    const seen: string[] = [];
    const payloads: unknown[] = [];
    w.__PM__.listen("acp://notification", (p: any) => {
      seen.push(`a${p.seq}`);
      payloads.push(p);
    });
    w.__PM__.listen("acp://notification", (p: any) => {
      if (p.seq === 2) throw new Error("listener failed");
      seen.push(`b${p.seq}`);
    });
    w.__PM__.listen("acp://turn-end", (p: any) => seen.push(`end${p.seq}`));
    const chunk = (seq: number) => ({ conversation: "main", projectId: "p1", seq, params: { update: { text: `t${seq}` } } });
    const batch: Array<[string, unknown]> = [
      ["acp://notification", chunk(1)],
      ["acp://notification", chunk(2)],
      ["service://changed", "p1"],
      ["acp://notification", chunk(3)],
      ["acp://turn-end", { seq: 4 }],
    ];
    w.__PM_EMIT_BATCH__(JSON.parse(JSON.stringify(batch)));
    expect(seen).toEqual(["a1", "b1", "a2", "a3", "b3", "end4"]);
    expect(payloads).toEqual([chunk(1), chunk(2), chunk(3)]);
    expect(w.thrown).toEqual([new Error("listener failed")]);
    // One event alone is heard the same way.
    w.__PM_EMIT__("acp://turn-end", { seq: 5 });
    expect(seen.at(-1)).toBe("end5");
  });

  it("stop at a listener that leaves in the middle of a batch, and reach one that joins there", () => {
    const w = page();
    const seen: string[] = [];
    let id = 0;
    id = w.__PM__.listen("e", (p) => {
      seen.push(`first ${p}`);
      if (p === 1) {
        w.__PM__.unlisten(id);
        w.__PM__.listen("e", (q) => seen.push(`joined ${q}`));
      }
    });
    w.__PM_EMIT_BATCH__([
      ["e", 1],
      ["e", 2],
    ]);
    expect(seen).toEqual(["first 1", "joined 1", "joined 2"]);
  });

  it("are applied by the page in one state update", async () => {
    const w = page();
    shell.__PM__ = w.__PM__;
    let renders = 0;
    function Lines() {
      const [lines, setLines] = useState<number[]>([]);
      useEffect(() => {
        const off = listen<{ seq: number }>("acp://notification", (ev) => setLines((l) => [...l, ev.payload.seq]));
        return () => void off.then((fn) => fn());
      }, []);
      renders++;
      return <div data-testid="lines">{lines.join(" ")}</div>;
    }
    render(<Lines />);
    await waitFor(() => expect(renders).toBeGreaterThan(0));
    await new Promise((r) => setTimeout(r, 10));
    const before = renders;
    w.__PM_EMIT_BATCH__([1, 2, 3, 4].map((seq): [string, unknown] => ["acp://notification", { seq }]));
    await waitFor(() => expect(screen.getByTestId("lines").textContent).toBe("1 2 3 4"));
    expect(renders - before).toBe(1);
  });
});
