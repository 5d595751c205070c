/// <reference types="node" />
import { readFileSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

// The shell's object as the shell leaves it on the window.
const shell = window as Window & { __PM__?: unknown };

const read = (rel: string) => readFileSync(resolve(dirname(fileURLToPath(import.meta.url)), rel), "utf8");
const html = read("../../index.html");
const css = read("../styles/global.css");

const inline = [...html.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => m[1]);

let panel: HTMLPreElement;
const listeners: Array<[string, EventListener]> = [];

beforeEach(() => {
  localStorage.setItem("locale", "fr");
  panel = document.createElement("pre");
  panel.id = "boot-error";
  document.body.appendChild(panel);
  // Keep track of what the script registers so each test starts clean.
  const add = window.addEventListener.bind(window);
  vi.spyOn(window, "addEventListener").mockImplementation((type: string, fn: any, opts?: any) => {
    listeners.push([type, fn]);
    add(type, fn, opts);
  });
  new Function(inline[0])();
});

afterEach(() => {
  for (const [type, fn] of listeners.splice(0)) window.removeEventListener(type, fn);
  panel.remove();
  delete shell.__PM__;
  delete window.__PM_PAGE_UP__;
  localStorage.clear();
});

function rejection(reason: unknown): Event {
  const ev = new Event("unhandledrejection");
  Object.defineProperty(ev, "reason", { value: reason });
  return ev;
}

describe("boot script", () => {
  it("is the document's only inline script and keeps the style nonce placeholder", () => {
    expect(inline).toHaveLength(1);
    expect(html).toContain('<style nonce="__PM_STYLE_NONCE__">');
    expect(html).toMatch(/<html lang="fr">/);
  });

  it("paints the first frame in the dark window background", () => {
    const firstPaint = html.match(/html,body\{background:(#[0-9a-f]+)/)?.[1];
    const darkSurface = css.match(/--n-950: (#[0-9a-f]+);/)?.[1];
    expect(css).toMatch(/--surface-0: var\(--n-950\);/);
    expect(firstPaint).toBe("#0e0e0e");
    expect(darkSurface).toBe(firstPaint);
  });

  it("shows an uncaught error and reports it with the window label", () => {
    const invoke = vi.fn(() => Promise.resolve(null));
    shell.__PM__ = { label: "project:p1", invoke, listen: () => 1, unlisten: () => {} };
    window.dispatchEvent(new ErrorEvent("error", { message: "x is not defined", filename: "app.js", lineno: 12 }));
    expect(panel.style.display).toBe("block");
    expect(panel.textContent).toBe("Erreur au chargement\n\nx is not defined\napp.js:12");
    expect(invoke).toHaveBeenCalledWith("report_boot_error", {
      label: "project:p1",
      message: "Erreur au chargement :: x is not defined\napp.js:12",
    });
  });

  it("shows a rejection by its stack, message or text, and ignores a failing report", async () => {
    shell.__PM__ = { label: "", invoke: () => Promise.reject("down"), listen: () => 1, unlisten: () => {} };
    window.dispatchEvent(rejection({ message: "no stack here" }));
    expect(panel.textContent).toBe("Promesse rejetée\n\nno stack here");
    window.dispatchEvent(rejection(42));
    expect(panel.textContent).toBe("Promesse rejetée\n\n42");
    const err = new Error("boom");
    window.dispatchEvent(rejection(err));
    expect(panel.textContent).toBe(`Promesse rejetée\n\n${err.stack}`);
    await Promise.resolve();
  });

  it("still shows the panel without the shell, or when the report throws at once", () => {
    window.dispatchEvent(new ErrorEvent("error", {}));
    expect(panel.textContent).toBe("Erreur au chargement\n\n?\n:?");
    shell.__PM__ = {
      label: "launcher",
      invoke: () => {
        throw new Error("refused");
      },
      listen: () => 1,
      unlisten: () => {},
    };
    expect(() => window.dispatchEvent(rejection("plain"))).not.toThrow();
    expect(panel.textContent).toBe("Promesse rejetée\n\nplain");
  });

  it("shows the panel only until the page is up; then logs, and never for the observer's loop notice", () => {
    localStorage.setItem("locale", "en");
    const invoke = vi.fn(() => Promise.resolve(null));
    shell.__PM__ = { label: "project:p1", invoke, listen: () => 1, unlisten: () => {} };
    const loop = "ResizeObserver loop completed with undelivered notifications.";
    window.dispatchEvent(new ErrorEvent("error", { message: loop }));
    expect(panel.style.display).not.toBe("block");
    expect(invoke).not.toHaveBeenCalled();

    window.dispatchEvent(rejection("no bridge"));
    expect(panel.textContent).toBe("Promise rejected\n\nno bridge");
    panel.style.display = "none";
    panel.textContent = "";

    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    window.__PM_PAGE_UP__!();
    window.dispatchEvent(new ErrorEvent("error", { message: "late failure", filename: "app.js", lineno: 3 }));
    window.dispatchEvent(rejection("late rejection"));
    window.dispatchEvent(new ErrorEvent("error", { message: loop }));
    expect(panel.style.display).toBe("none");
    expect(panel.textContent).toBe("");
    expect(logged.mock.calls).toEqual([["late failure\napp.js:3"], ["late rejection"]]);
    expect(invoke.mock.calls.slice(1)).toEqual([
      ["report_boot_error", { label: "project:p1", message: "uncaught error after start-up :: late failure\napp.js:3" }],
      ["report_boot_error", { label: "project:p1", message: "unhandled rejection after start-up :: late rejection" }],
    ]);
    logged.mockRestore();
  });
});
