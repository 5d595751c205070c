import { afterEach, describe, expect, it, vi } from "vitest";
import { currentWindowLabel, invoke, listen, listenWithDisposer, type NativeBridge } from "./bridge";
import { currentWindow } from "./window/api";

// The shell's object as the shell leaves it on the window.
const shell = window as Window & { __PM__?: NativeBridge };

function fakeBridge(overrides: Partial<NativeBridge> = {}): NativeBridge {
  return {
    label: "project:abc",
    invoke: vi.fn(() => Promise.resolve(null)),
    listen: vi.fn(() => 7),
    unlisten: vi.fn(),
    ...overrides,
  };
}

afterEach(() => {
  delete shell.__PM__;
});

describe("bridge", () => {
  it("rejects with a plain text and listens to nothing without the shell", async () => {
    await expect(invoke("about")).rejects.toBe("bridge unavailable");
    const off = await listen("settings://tools", () => {});
    expect(() => off()).not.toThrow();
    expect(currentWindowLabel()).toBe("");
  });

  it("passes commands and arguments through and keeps the error text unchanged", async () => {
    const pm = fakeBridge({ invoke: vi.fn(() => Promise.reject("projet inconnu : x")) });
    shell.__PM__ = pm;
    await expect(invoke("get_project", { id: "x" })).rejects.toBe("projet inconnu : x");
    expect(pm.invoke).toHaveBeenCalledWith("get_project", { id: "x" });
    await currentWindow.setTitle("Site — pellow-marsk").catch(() => {});
    expect(pm.invoke).toHaveBeenLastCalledWith("plugin:window|set_title", { title: "Site — pellow-marsk" });
    await currentWindow.isMaximized().catch(() => {});
    expect(pm.invoke).toHaveBeenLastCalledWith("plugin:window|is_maximized", {});
    expect(currentWindowLabel()).toBe("project:abc");
  });

  it("hands events to the handler with their name and payload, and unlistens once", async () => {
    let push: (p: unknown) => void = () => {};
    const pm = fakeBridge({
      listen: vi.fn((_e: string, cb: (p: unknown) => void) => {
        push = cb;
        return 3;
      }),
    });
    shell.__PM__ = pm;
    const seen: unknown[] = [];
    const off = await listen("settings://tools", (ev) => seen.push(ev));
    push("p1");
    expect(seen).toEqual([{ event: "settings://tools", payload: "p1" }]);
    off();
    off();
    expect(pm.unlisten).toHaveBeenCalledTimes(1);
    expect(pm.unlisten).toHaveBeenCalledWith(3);
  });

  it("disposer: ends a subscription that settles after it was called, and ignores failures", async () => {
    const fn = vi.fn();
    let settle: (f: () => void) => void = () => {};
    const dispose = listenWithDisposer(new Promise((r) => (settle = r)));
    dispose();
    dispose();
    settle(fn);
    await Promise.resolve();
    await Promise.resolve();
    expect(fn).toHaveBeenCalledTimes(1);

    const later = vi.fn();
    const dispose2 = listenWithDisposer(Promise.resolve(later));
    await Promise.resolve();
    expect(later).not.toHaveBeenCalled();
    dispose2();
    dispose2();
    expect(later).toHaveBeenCalledTimes(1);

    expect(() => listenWithDisposer(Promise.reject("no"))()).not.toThrow();
  });
});
