import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const calls: Array<[string, object]> = [];
vi.mock("../bridge", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../bridge")>()),
  invoke: (cmd: string, args: object = {}) => {
    calls.push([cmd, args]);
    return Promise.resolve(null);
  },
}));

import { subscribeOpenDocument } from "../lib/signals";
import { Markdown } from "./Markdown";
import { looksLikePath, safeUrl } from "./markdownRules";

let opened: string[] = [];
let off: () => void = () => {};
beforeEach(() => {
  calls.length = 0;
  opened = [];
  off = subscribeOpenDocument((p) => opened.push(p));
});
afterEach(() => off());

describe("Markdown safety", () => {
  it("shows raw HTML as its text and runs nothing", () => {
    const { container } = render(<Markdown text={'Look <img src=x onerror="alert(1)"> and <b>bold</b>'} />);
    expect(container.querySelector("img")).toBeNull();
    expect(container.querySelector("b")).toBeNull();
    expect(container.textContent).toContain('<img src=x onerror="alert(1)">');
    expect(container.textContent).toContain("<b>bold</b>");
  });

  it("empties unsafe link addresses; a click never navigates and opens only what is left", () => {
    render(<Markdown text={"[bad](javascript:alert(1)) [data](data:text/html,x) [good](https://example.org/a) [mail](MAILTO:a@b.c)"} />);
    const bad = screen.getByText("bad");
    expect(bad.getAttribute("href")).toBeNull();
    const ev = new MouseEvent("click", { bubbles: true, cancelable: true });
    bad.dispatchEvent(ev);
    expect(ev.defaultPrevented).toBe(true);
    fireEvent.click(screen.getByText("data"));
    expect(calls).toEqual([]);
    fireEvent.click(screen.getByText("good"));
    fireEvent.click(screen.getByText("mail"));
    expect(calls).toEqual([
      ["open_external", { url: "https://example.org/a" }],
      ["open_external", { url: "MAILTO:a@b.c" }],
    ]);
  });

  it("never fetches a picture from outside", () => {
    const { container } = render(
      <Markdown text={"![remote](https://tracker.example/p.png) ![js](javascript:alert(1)) ![local](shots/a.png)"} />,
    );
    const imgs = [...container.querySelectorAll("img")].map((i) => i.getAttribute("src"));
    expect(imgs).toEqual(["shots/a.png"]);
    expect(screen.getByText("remote").tagName).toBe("A");
  });

  it.each([
    ["http://x.y", true],
    ["ircs://x", true],
    ["xmpp:a@b", true],
    ["javascript:alert(1)", false],
    ["JAVASCRIPT:alert(1)", false],
    ["vbscript:x", false],
    ["file:///etc/passwd", false],
    ["docs/a:b.md", true],
    ["#top", true],
    ["?q=a:b", true],
  ])("address %s kept: %s", (url, kept) => {
    expect(safeUrl(url) === url).toBe(kept);
    if (!kept) expect(safeUrl(url)).toBe("");
  });
});

describe("Markdown code", () => {
  it("turns 14 digits into a task chip only when the project is known", () => {
    const { container, rerender } = render(<Markdown text={"See `20250101120000`."} projectId="p1" />);
    expect(container.querySelector('[data-task-chip="20250101120000"]')).not.toBeNull();
    rerender(<Markdown text={"See `20250101120000`."} />);
    expect(container.querySelector("[data-task-chip]")).toBeNull();
    rerender(<Markdown text={"```\n20250101120000\n```"} projectId="p1" />);
    expect(container.querySelector("[data-task-chip]")).toBeNull();
  });

  it("sends a path-like code span, untrimmed, on the open-document signal", () => {
    render(<Markdown text={"Open `src/app.tsx` or `https://x.y/a.js` or `plain`"} />);
    fireEvent.click(screen.getByText("src/app.tsx"));
    fireEvent.click(screen.getByText("https://x.y/a.js"));
    fireEvent.click(screen.getByText("plain"));
    expect(opened).toEqual(["src/app.tsx"]);
  });

  it("makes a fenced block holding only a path clickable as a whole, and gives it a copy button", async () => {
    const { container } = render(<Markdown text={"```\ndocs/readme.md\n```"} />);
    fireEvent.click(container.querySelector("pre code")!);
    expect(opened).toEqual(["docs/readme.md\n"]);
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Copy the code" })));
    expect(writeText).toHaveBeenCalledWith("docs/readme.md\n");
    expect(screen.getByRole("button", { name: "Copied" })).toBeTruthy();
    expect(opened).toHaveLength(1);
  });

  it.each([
    ["src/app.tsx", true],
    ["C:\\dir\\a.txt", false],
    ["dir\\file.rs", true],
    ["  a/b.c  ", true],
    ["a/b", false],
    ["a/b.toolong", false],
    ["file.txt", false],
    ["a b/c.txt", false],
    ["a/b.txt?", false],
    [`${"a/".repeat(150)}b.txt`, false],
  ])("%j looks like a path: %s", (text, expected) => {
    expect(looksLikePath(text)).toBe(expected);
  });

  it("renders GitHub tables, strike-through and task lists", () => {
    const { container } = render(<Markdown text={"| a | b |\n|---|---|\n| 1 | 2 |\n\n~~old~~\n\n- [x] done"} />);
    expect(container.querySelector(".pm-md-table table")).not.toBeNull();
    expect(container.querySelector("del")?.textContent).toBe("old");
    expect(container.querySelector('input[type="checkbox"]')).not.toBeNull();
  });
});
