import { beforeEach, describe, expect, it } from "vitest";
import type { ConversationRecord } from "../conversation/model/records";
import {
  ACTIVE_KEY,
  WEIGHTS_KEY,
  borderDrag,
  dragWeights,
  framesOf,
  indexInFrame,
  insertAfter,
  isText,
  isWeight,
  meanWeights,
  moveWithin,
  newConversationId,
  placePalette,
  readMap,
  regroup,
  runCode,
  runNotice,
  shownTab,
  writeMerged,
} from "./layout";

const rec = (id: string, pane = ""): ConversationRecord => ({
  id,
  title: id,
  pane,
  pending: false,
  color: "",
  kind: "",
  doc: "",
  parent: "",
});
// Frame "a" holds a, b, c (b and c name it); "x" holds x and y, interleaved with frame a.
const list = [rec("a"), rec("x"), rec("b", "a"), rec("y", "x"), rec("c", "a")];
const ids = (l: ConversationRecord[] | null) => l?.map((c) => c.id).join("") ?? null;

describe("frames", () => {
  it("groups by pane or own id, frames in order of their first member", () => {
    expect(framesOf(list).map((f) => [f.key, ids(f.tabs)])).toEqual([
      ["a", "abc"],
      ["x", "xy"],
    ]);
  });

  it("shows the recorded tab only when it is a member", () => {
    const [a] = framesOf(list);
    expect(shownTab(a, { a: "c" })).toBe("c");
    expect(shownTab(a, { a: "y" })).toBe("a");
    expect(shownTab(a, {})).toBe("a");
  });

  it("inserts after a known id, else appends", () => {
    expect(ids(insertAfter(list, rec("n"), "x"))).toBe("axnbyc");
    expect(ids(insertAfter(list, rec("n"), "gone"))).toBe("axbycn");
    expect(ids(insertAfter(list, rec("n"), null))).toBe("axbycn");
  });
});

describe("moves within a frame", () => {
  it.each([
    ["a", 2, "xbyca"], // to the last member's place
    ["a", 9, "xbyca"], // past the end: last
    ["c", 0, "caxby"],
    ["b", 0, "baxyc"],
    ["c", 1, "axcby"],
  ])("%s to %i gives %s", (id, to, want) => {
    expect(ids(moveWithin(list, id, to))).toBe(want);
  });

  it("changes nothing onto its own place or for an unknown id", () => {
    expect(moveWithin(list, "b", 1)).toBeNull();
    expect(moveWithin(list, "zz", 0)).toBeNull();
  });
});

describe("regrouping into another frame", () => {
  it("takes the tab out and puts it just before the target, in the target's frame", () => {
    const next = regroup(list, "a", "y")!;
    expect(ids(next)).toBe("xbayc");
    expect(next.find((c) => c.id === "a")!.pane).toBe("x");
    expect(indexInFrame(list, "y")).toBe(1);
    expect(indexInFrame(next, "a")).toBe(1);
  });

  it("a drop on itself or on nothing known changes nothing", () => {
    expect(regroup(list, "a", "a")).toBeNull();
    expect(regroup(list, "a", "nope")).toBeNull();
  });
});

describe("frame weights", () => {
  it("follows the pointer at the left frame's scale and keeps both above 0.2", () => {
    const d = borderDrag(400, 1, 1); // 400 px per unit
    expect(dragWeights(d, 200)).toEqual([1.5, 0.5]);
    expect(dragWeights(d, 10_000)).toEqual([1.8, expect.closeTo(0.2, 10)]);
    expect(dragWeights(d, -10_000)).toEqual([0.2, 1.8]);
    // A frame narrower than its weight still moves at one pixel per unit at least.
    expect(borderDrag(0, 2, 1).scale).toBe(1);
  });

  it("a double click gives both the mean", () => {
    expect(meanWeights(0.4, 1.6)).toEqual([1, 1]);
  });
});

describe("maps in local storage", () => {
  beforeEach(() => localStorage.clear());

  it("keeps another window's entries written since this one read the map", () => {
    localStorage.setItem(ACTIVE_KEY, JSON.stringify({ f1: "a" }));
    const mine = readMap(ACTIVE_KEY, isText);
    localStorage.setItem(ACTIVE_KEY, JSON.stringify({ f1: "a", f2: "other-window" }));
    const merged = writeMerged(ACTIVE_KEY, isText, { f1: "b" });
    expect(mine).toEqual({ f1: "a" });
    expect(merged).toEqual({ f1: "b", f2: "other-window" });
    expect(JSON.parse(localStorage.getItem(ACTIVE_KEY)!)).toEqual(merged);
  });

  it("reads unreadable text or bad values as nothing", () => {
    localStorage.setItem(WEIGHTS_KEY, "{not json");
    expect(readMap(WEIGHTS_KEY, isWeight)).toEqual({});
    localStorage.setItem(WEIGHTS_KEY, JSON.stringify({ a: 2, b: -1, c: "3", d: 0 }));
    expect(readMap(WEIGHTS_KEY, isWeight)).toEqual({ a: 2 });
  });
});

it("makes ids of a c, the time and a counter in base 36", () => {
  const [a, b] = [newConversationId(), newConversationId()];
  expect(a).toMatch(/^c[0-9a-z]+$/);
  expect(a).not.toBe(b);
});

describe("runs", () => {
  it.each([
    [0, "a réussi (code 0)"],
    [2, "a ÉCHOUÉ (code 2)"],
    [-1, "s'est arrêtée sans code — arrêtée à la main, sans doute"],
    [null, "s'est arrêtée sans code — arrêtée à la main, sans doute"],
  ])("code %s", (code, outcome) => {
    expect(runNotice("build", "run-0000000000001", runCode(code))).toBe(
      `[atelier] La commande « build » ${outcome}. Sa sortie se lit avec service_logs et l'identifiant run-0000000000001.`,
    );
  });
});

it("places the palette under the dot, above it near the bottom, inside the window", () => {
  const win = { width: 800, height: 600 };
  const size = { width: 160, height: 30 };
  expect(placePalette({ left: 100, top: 40, bottom: 50, width: 10 }, size, win)).toEqual({ left: 25, top: 57 });
  expect(placePalette({ left: 100, top: 570, bottom: 580, width: 10 }, size, win)).toEqual({ left: 25, top: 533 });
  expect(placePalette({ left: 2, top: 40, bottom: 50, width: 10 }, size, win).left).toBe(8);
});
