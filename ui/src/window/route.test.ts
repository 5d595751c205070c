import { afterEach, describe, expect, it } from "vitest";
import { setLanguage } from "../i18n";
import { addressFor, clearLayout, isNewWindowKey, routeFrom, storeMode, storedMode, windowTitle } from "./route";

afterEach(() => setLanguage("en"));

describe("window route", () => {
  it.each([
    ["project:abc", "?project=zzz", { kind: "project", projectId: "abc" }],
    ["project:", "", { kind: "project", projectId: "" }],
    ["launcher", "?project=p%201", { kind: "project", projectId: "p 1" }],
    ["launcher-1765000000000", "?project=", { kind: "launcher" }],
    ["launcher", "", { kind: "launcher" }],
    ["", "", { kind: "launcher" }],
    [
      "preview",
      "?preview=http%3A%2F%2Flocalhost%3A5173%2F&title=Site&project=p1",
      {
        kind: "preview",
        target: "http://localhost:5173/",
        title: "Site",
        projectId: "p1",
      },
    ],
    ["previewer-xyz", "?project=p1", { kind: "preview", target: "", title: "preview", projectId: "p1" }],
    ["preview:p1", "", { kind: "preview", target: "", title: "preview", projectId: "" }],
  ])("label %j with query %j", (label, search, expected) => {
    expect(routeFrom(label, search)).toEqual(expected);
  });

  it("rewrites the address with the encoded project id, or to the bare path", () => {
    expect(addressFor("/index.html", "a b&c")).toBe("/index.html?project=a%20b%26c");
    expect(addressFor("/index.html", null)).toBe("/index.html");
    expect(routeFrom("launcher", addressFor("/", "a b&c").slice(1))).toEqual({ kind: "project", projectId: "a b&c" });
  });
});

describe("window title", () => {
  it.each([
    ["Site", 3, "Site (3) — pellow-marsk"],
    ["Site", 0, "Site — pellow-marsk"],
    ["pellow-marsk", 2, "pellow-marsk — projects"],
  ])("%s with %i waiting", (name, waiting, expected) => {
    expect(windowTitle(name, waiting)).toBe(expected);
  });

  it("names the launcher in the current language", () => {
    setLanguage("fr");
    expect(windowTitle("pellow-marsk", 0)).toBe("pellow-marsk — projets");
  });
});

describe("layout and modes", () => {
  it("Reset the layout forgets pane sizes and column weights only", () => {
    const keep = { locale: "fr", theme: "light", "mode:p1": "board", "notes:width": "400", "conv:active": "x", splitter: "1" };
    for (const [k, v] of Object.entries(keep)) localStorage.setItem(k, v);
    for (const k of ["split:a", "split:b", "split:", "conv:weights"]) localStorage.setItem(k, "1");
    clearLayout();
    const left = Object.fromEntries(
      Array.from({ length: localStorage.length }, (_, i) => localStorage.key(i)!).map((k) => [k, localStorage.getItem(k)]),
    );
    expect(left).toEqual(keep);
  });

  it("remembers the mode per project, conversations when nothing is stored", () => {
    storeMode("p1", "board");
    expect(storedMode("p1")).toBe("board");
    expect(storedMode("p2")).toBe("conversations");
    localStorage.setItem("mode:p3", "weird");
    expect(storedMode("p3")).toBe("conversations");
  });
});

describe("new window key", () => {
  const key = (over: Partial<KeyboardEvent>) =>
    isNewWindowKey({ ctrlKey: true, shiftKey: true, altKey: false, code: "KeyN", key: "N", ...over } as KeyboardEvent);
  it.each([
    [{}, true],
    [{ code: "KeyB", key: "n" }, true], // another layout: the key still reads n
    [{ code: "KeyN", key: "Ñ" }, true],
    [{ altKey: true }, false],
    [{ shiftKey: false }, false],
    [{ ctrlKey: false }, false],
    [{ code: "KeyM", key: "M" }, false],
  ])("%j → %s", (over, expected) => {
    expect(key(over)).toBe(expected);
  });
});
