import { beforeEach, describe, expect, it } from "vitest";
import { bottomBar, copyText, loadLayout, readHeight, type Pane } from "./bottomStore";
import { startPage } from "../pageState";

const panes = () => bottomBar.get().panes.map((p) => ({ tabs: p.tabs.map((t) => t.id), active: p.active }));

beforeEach(() => {
  localStorage.clear();
  bottomBar.adopt("p1");
});

describe("the bottom-bar store", () => {
  it("logs on the shown tab hides the bar; on a closed bar it shows it", () => {
    bottomBar.logs("web", "Web");
    expect(bottomBar.get().open).toBe(true);
    bottomBar.logs("web", "Web");
    expect(bottomBar.get().open).toBe(false);
    bottomBar.logs("web", "Web");
    expect(bottomBar.get().open).toBe(true);
    bottomBar.logs("api", "API");
    expect(panes()).toEqual([{ tabs: ["web", "api"], active: "api" }]);
  });

  it("split copies the active tab into a focused right pane; again removes the focused pane", () => {
    bottomBar.show("web", "Web");
    bottomBar.show("api", "API");
    bottomBar.split();
    expect(panes()).toEqual([
      { tabs: ["web", "api"], active: "api" },
      { tabs: ["api"], active: "api" },
    ]);
    expect(bottomBar.get().focus).toBe(1);
    bottomBar.show("db", "DB");
    expect(panes()[1]).toEqual({ tabs: ["api", "db"], active: "db" });
    bottomBar.split();
    expect(panes()).toEqual([{ tabs: ["web", "api"], active: "api" }]);
    expect(bottomBar.get().focus).toBe(0);
  });

  it("closing the last tab closes the bar, then toggle does nothing until a tab is shown", () => {
    bottomBar.show("web", "Web");
    bottomBar.closeTab(0, "web");
    expect(bottomBar.get().open).toBe(false);
    expect(panes()).toEqual([{ tabs: [], active: "" }]);
    bottomBar.toggle();
    expect(bottomBar.get().open).toBe(false);
    bottomBar.show("web", "Web");
    bottomBar.toggle();
    expect(bottomBar.get().open).toBe(false);
    bottomBar.toggle();
    expect(bottomBar.get().open).toBe(true);
  });

  it("closing the active tab activates the one before it", () => {
    for (const id of ["a", "b", "c"]) bottomBar.show(id, id);
    bottomBar.select(0, "b");
    bottomBar.closeTab(0, "b");
    expect(panes()).toEqual([{ tabs: ["a", "c"], active: "a" }]);
    bottomBar.closeTab(0, "a");
    expect(panes()).toEqual([{ tabs: ["c"], active: "c" }]);
  });

  it("moving the right pane's only tab to the left leaves one pane", () => {
    bottomBar.show("web", "Web");
    bottomBar.split();
    bottomBar.show("api", "API");
    bottomBar.closeTab(1, "web");
    expect(panes()).toEqual([
      { tabs: ["web"], active: "web" },
      { tabs: ["api"], active: "api" },
    ]);
    bottomBar.moveTo(1, 0, "api", 0);
    expect(panes()).toEqual([{ tabs: ["api", "web"], active: "api" }]);
    expect(bottomBar.get().focus).toBe(0);
  });

  it("moves within a pane only to an index inside it", () => {
    for (const id of ["a", "b", "c"]) bottomBar.show(id, id);
    bottomBar.move(0, "c", 0);
    expect(panes()[0].tabs).toEqual(["c", "a", "b"]);
    bottomBar.move(0, "c", 3);
    bottomBar.move(0, "zz", 1);
    expect(panes()[0].tabs).toEqual(["c", "a", "b"]);
  });

  it("keeps each project's layout, without runs, and shares the height", () => {
    bottomBar.show("web", "Web");
    bottomBar.show("run-0000000000001", "npm test");
    bottomBar.resize(333.4);
    expect(localStorage.getItem("bottom:height")).toBe("333");
    bottomBar.adopt("p2");
    expect(panes()).toEqual([{ tabs: [], active: "" }]);
    expect(bottomBar.get().height).toBe(333);
    startPage();
    bottomBar.adopt("p1");
    expect(bottomBar.get().open).toBe(false);
    expect(panes()).toEqual([{ tabs: ["web"], active: "web" }]);
  });
});

describe("a reload of the page", () => {
  it("finds the bar as it was: open, split, at its height; a bar closed, or left for another project, stays closed", () => {
    sessionStorage.clear();
    bottomBar.show("web", "Web");
    bottomBar.show("api", "API");
    bottomBar.split();
    bottomBar.resize(410);
    const before = panes();
    expect(before).toHaveLength(2);
    startPage();
    bottomBar.adopt("p1");
    expect(bottomBar.get().open).toBe(true);
    expect(panes()).toEqual(before);
    expect(bottomBar.get().height).toBe(410);

    bottomBar.close();
    startPage();
    bottomBar.adopt("p1");
    expect(bottomBar.get().open).toBe(false);

    bottomBar.toggle();
    expect(bottomBar.get().open).toBe(true);
    bottomBar.adopt("p2");
    startPage();
    bottomBar.adopt("p1");
    expect(bottomBar.get().open).toBe(false);
  });
});

describe("loading a stored layout", () => {
  const tab = (id: string) => ({ kind: "logs", id, name: id });
  it.each<[string, string | null, Array<{ tabs: string[]; active: string }>, number]>([
    ["absent", null, [{ tabs: [], active: "" }], 0],
    ["unreadable", "{nope", [{ tabs: [], active: "" }], 0],
    ["no panes", JSON.stringify({ panes: [], focus: 1 }), [{ tabs: [], active: "" }], 0],
    [
      "runs dropped, empty pane dropped, focus bounded",
      JSON.stringify({
        panes: [
          { tabs: [tab("run-1")], active: "run-1" },
          { tabs: [tab("web"), tab("run-2")], active: "run-2" },
        ],
        focus: 1,
      }),
      [{ tabs: ["web"], active: "web" }],
      0,
    ],
    [
      "stored active kept",
      JSON.stringify({
        panes: [
          { tabs: [tab("a"), tab("b")], active: "b" },
          { tabs: [tab("c")], active: "c" },
        ],
        focus: 1,
      }),
      [
        { tabs: ["a", "b"], active: "b" },
        { tabs: ["c"], active: "c" },
      ],
      1,
    ],
  ])("%s", (_, raw, expected, focus) => {
    const layout = loadLayout(raw);
    expect(layout.panes.map((p: Pane) => ({ tabs: p.tabs.map((t) => t.id), active: p.active }))).toEqual(expected);
    expect(layout.focus).toBe(focus);
  });

  it.each([
    ["-5", 120],
    ["99999", 700],
    ["abc", 240],
    ["0", 240],
    [null, 240],
    ["300", 300],
  ])("a stored height of %s gives %i", (raw, height) => {
    expect(readHeight(raw)).toBe(height);
  });
});

describe("the copy header", () => {
  const buffer = Array.from({ length: 20 }, (_, i) => `\x1b[32mline ${i + 1}\x1b[0m`);
  it.each([
    ["three lines found at line 10", ["line 10", "line 11", "line 12"], "lignes 10–12 du tampon"],
    ["a blank first line anchors on the next one", ["", "line 11", "line 12"], "lignes 10–12 du tampon"],
    ["all blank", ["", " "], "2 lignes"],
    ["not in the buffer", ["other", "thing"], "2 lignes"],
    ["anchored before line 1", ["", "", "line 1"], "3 lignes"],
  ])("%s", (_, selected, where) => {
    const text = copyText("Web", "web", buffer, selected);
    expect(text.split("\n")[0]).toBe(`--- Web · ${where} · .pellow-marsk/logs/web.log`);
    expect(text.split("\n").slice(1)).toEqual(selected);
  });
});
