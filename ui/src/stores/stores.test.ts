import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const calls: Array<[string, any]> = [];
let answer: (cmd: string, args: any) => Promise<unknown> = () => Promise.resolve(null);
vi.mock("../bridge", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../bridge")>()),
  invoke: (cmd: string, args: object = {}) => {
    calls.push([cmd, args]);
    return answer(cmd, args);
  },
}));

import { prefsStore } from "./prefsStore";
import { themeStore } from "./themeStore";

beforeEach(() => {
  calls.length = 0;
});
afterEach(() => {
  document.documentElement.removeAttribute("data-theme");
});

function systemLight(light: boolean) {
  window.matchMedia = ((q: string) => ({ matches: light && q.includes("light") })) as unknown as typeof window.matchMedia;
}

describe("themeStore", () => {
  it.each([
    [null, true, "light"],
    [null, false, "dark"],
    ["dark", true, "dark"],
    ["light", false, "light"],
  ])("stored %s, system light %s → %s", (stored, light, expected) => {
    if (stored) localStorage.setItem("theme", stored);
    systemLight(light);
    expect(themeStore.init()).toBe(expected);
    expect(document.documentElement.getAttribute("data-theme")).toBe(expected);
  });

  it("a choice is stored, applied, told to subscribers and to the back end", () => {
    answer = () => Promise.reject("cannot write: disk full");
    const seen: string[] = [];
    const off = themeStore.subscribe((t) => seen.push(t));
    themeStore.set("light");
    off();
    expect(seen).toEqual(["light"]);
    expect(localStorage.getItem("theme")).toBe("light");
    expect(document.documentElement.getAttribute("data-theme")).toBe("light");
    expect(calls).toEqual([["prefs_write", { key: "theme", value: "light" }]]);
  });
});

describe("prefsStore", () => {
  it("reads once, and is ready even when the read fails", async () => {
    answer = () => Promise.reject("boom");
    prefsStore.load();
    prefsStore.load();
    await Promise.resolve();
    await Promise.resolve();
    expect(calls).toEqual([["prefs_read", {}]]);
    expect(prefsStore.state()).toEqual({ map: {}, ready: true });
  });

  it("applies a write at once, sends writes one after the other and keeps the back end's answer", async () => {
    const pending: Array<() => void> = [];
    const stored: Record<string, string> = {};
    answer = (_cmd, args) =>
      new Promise((resolve) =>
        pending.push(() => {
          if (args.value) stored[args.key] = args.value.trim();
          else delete stored[args.key];
          resolve({ ...stored });
        }),
      );
    const a = prefsStore.write("personName", " Ada ");
    const b = prefsStore.write("streamDensity", "quiet");
    expect(prefsStore.get("personName")).toBe(" Ada ");
    expect(prefsStore.quietStream()).toBe(true);
    await Promise.resolve();
    expect(calls.map((c) => c[1].key)).toEqual(["personName"]);
    pending.shift()!();
    await a;
    expect(calls.map((c) => c[1].key)).toEqual(["personName", "streamDensity"]);
    expect(prefsStore.get("personName")).toBe("Ada");
    pending.shift()!();
    await b;
    expect(prefsStore.state().map).toEqual({ personName: "Ada", streamDensity: "quiet" });
  });

  it("says a failed write until one lands, and writes the failed change again after it", async () => {
    let full = true;
    const stored: Record<string, string> = {};
    answer = (_cmd, args) => {
      if (full) return Promise.reject("cannot write: No space left on device (os error 28)");
      stored[args.key] = args.value;
      return Promise.resolve({ ...stored });
    };
    await prefsStore.write("personName", "Ada");
    expect(prefsStore.state().failed).toBe("cannot write: No space left on device (os error 28)");
    expect(prefsStore.get("personName")).toBe("Ada");
    full = false;
    await prefsStore.write("streamDensity", "quiet");
    expect(calls.map((c) => c[1].key)).toEqual(["personName", "streamDensity", "personName"]);
    expect(prefsStore.state()).toMatchObject({ map: { personName: "Ada", streamDensity: "quiet" }, failed: null });
  });
});
