import { describe, expect, it, vi } from "vitest";
import { inputWaiting } from "../../lib/inputFirst";
import { portParser } from "./markdownParser";

// A worker's stand-in that answers only when told to: each answer's HTML is the text asked.
function port() {
  const on: Record<string, ((e: { data?: unknown }) => void)[]> = {};
  const asked: { id: number; text: string }[] = [];
  const p = {
    addEventListener: (type: string, f: (e: { data?: unknown }) => void) => (on[type] ??= []).push(f),
    postMessage: (m: { id: number; text: string }) => asked.push(m),
  };
  const answer = () => {
    const m = asked.shift()!;
    on.message?.forEach((f) => f({ data: { id: m.id, html: m.text } }));
  };
  return { port: p as unknown as Worker, asked, answer, fail: () => on.error?.forEach((f) => f({})) };
}

const textOf = (parsed: unknown) => (typeof parsed === "string" ? parsed : null);
const frames = () => new Promise((r) => setTimeout(r, 50));

describe("pieces parsed by workers", () => {
  it("hands the worker a few requests at a time, the newest first, and never one taken back", async () => {
    const a = port();
    const parser = portParser(a.port);
    const got: (string | null)[] = [];
    const takeBack = ["1", "2", "3", "4", "5", "6"].map((t) => parser.parse(t, (tree) => got.push(textOf(tree))));
    expect(a.asked.map((m) => m.text)).toEqual(["1", "2"]);
    // One still waiting is taken back; one the worker has is not.
    expect(takeBack[4]()).toBe(true);
    expect(takeBack[0]()).toBe(false);
    a.answer();
    a.answer();
    expect(a.asked.map((m) => m.text)).toEqual(["6", "4"]);
    while (a.asked.length) a.answer();
    await frames();
    expect(got.sort()).toEqual(["1", "2", "3", "4", "6"]);
  });

  it("answers every request still open with nothing when a worker fails, and parses nothing more", async () => {
    const a = port();
    const parser = portParser(a.port);
    const got: (string | null)[] = [];
    for (const t of ["1", "2", "3"]) parser.parse(t, (tree) => got.push(textOf(tree)));
    a.fail();
    expect(got).toEqual([null, null, null]);
    expect(parser.failed).toBe(true);
    parser.parse("4", (tree) => got.push(textOf(tree)));
    expect(got).toEqual([null, null, null, null]);
    expect(a.asked).toHaveLength(2);
  });

  it("keeps the trees that come while a key waits for its frame until that frame has painted", async () => {
    const a = port();
    const parser = portParser(a.port);
    const got: (string | null)[] = [];
    parser.parse("1", (tree) => got.push(textOf(tree)));
    expect(inputWaiting()).toBe(false);
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "x" }));
    expect(inputWaiting()).toBe(true);
    a.answer();
    // The key's frame: the tree would be laid out in it, so it waits.
    await new Promise((r) => requestAnimationFrame(r));
    expect(got).toEqual([]);
    await frames();
    expect(inputWaiting()).toBe(false);
    expect(got).toEqual(["1"]);
  });

  it("stops waiting for a key's frame that does not come (a hidden window has none)", () => {
    expect(inputWaiting()).toBe(false);
    const frame = vi.spyOn(window, "requestAnimationFrame").mockImplementation(() => 0);
    const now = vi.spyOn(performance, "now");
    try {
      window.dispatchEvent(new KeyboardEvent("keydown", { key: "x" }));
      expect(inputWaiting()).toBe(true);
      const at = performance.now();
      now.mockReturnValue(at + 150);
      expect(inputWaiting()).toBe(false);
    } finally {
      frame.mockRestore();
      now.mockRestore();
    }
  });
});
