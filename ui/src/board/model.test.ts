import { describe, expect, it } from "vitest";
import { task } from "../test/tasks";
import {
  cards,
  kidProgress,
  kidsByParent,
  kidsOf,
  lensCounts,
  listGroups,
  listProgress,
  oneById,
  pillHue,
  runningBelow,
  runningUnder,
  stampText,
  topLevel,
  withoutTask,
} from "./model";
import { nowStamp } from "../tasks/model";

describe("cards", () => {
  it("come by board rank, failed and waiting together by date, done last", () => {
    const list = [
      task({ id: "done", state: "terminee", updated: "2030-01-09T00:00:00" }),
      task({ id: "wait-old", state: "en_attente", updated: "2030-01-01T00:00:00" }),
      task({ id: "failed-new", state: "echouee", updated: "2030-01-05T00:00:00" }),
      task({ id: "run", state: "en_cours" }),
      task({ id: "check", state: "a_valider" }),
      task({ id: "frame", state: "cadrage" }),
      task({ id: "blocked", state: "bloquee" }),
      task({ id: "kid", parent: "run", state: "bloquee" }),
    ];
    expect(cards(list, null).map((t) => t.id)).toEqual(["blocked", "frame", "check", "run", "failed-new", "wait-old", "done"]);
  });

  it("lens chips count top-level tasks per domain, sorted; a lens keeps its tasks", () => {
    const list = [task({ id: "a", domain: ["y", "x"] }), task({ id: "b", domain: ["x"] }), task({ id: "k", parent: "a", domain: ["z"] })];
    expect(lensCounts(list)).toEqual([
      { id: "x", count: 2 },
      { id: "y", count: 1 },
    ]);
    expect(cards(list, "y").map((t) => t.id)).toEqual(["a"]);
    expect(lensCounts([task({ id: "n" })])).toEqual([]);
  });

  it("hue, progress and deletion of the direct sub-tasks only", () => {
    expect(pillHue("ui")).toBe(132);
    const kids = [
      ...["terminee", "terminee", "terminee", "a_valider"].map((state, i) => task({ id: `k${i}`, parent: "p", state: state as never })),
      ...[4, 5, 6, 7].map((i) => task({ id: `k${i}`, parent: "p" })),
    ];
    expect(kidProgress(kids)).toEqual([4, 8]);
    const list = [task({ id: "p" }), ...kids, task({ id: "g", parent: "k0" })];
    expect(withoutTask(list, "p").map((t) => t.id)).toEqual(["g"]);
  });
});

describe("top level", () => {
  it("lifts the tasks of a cycle of parents, not those below it, and keeps a running one in the side list", () => {
    const today = nowStamp().slice(0, 10);
    const list = [
      task({ id: "root" }),
      task({ id: "kid", parent: "root" }),
      task({ id: "c1", parent: "c2", state: "en_cours" }),
      task({ id: "c2", parent: "c3" }),
      task({ id: "c3", parent: "c1" }),
      task({ id: "below", parent: "c2" }),
      task({ id: "self", parent: "self" }),
      task({ id: "orphan", parent: "gone" }),
      // An old closed goal with a running grand-child stays in the side list.
      task({ id: "old", state: "terminee", updated: "2001-01-01T00:00:00" }),
      task({ id: "step", parent: "old", state: "terminee" }),
      task({ id: "deep", parent: "step", state: "en_cours" }),
    ];
    expect(topLevel(list).map((t) => t.id)).toEqual(["root", "c1", "c2", "c3", "self", "orphan", "old"]);
    expect(cards(list, null).map((t) => t.id)).toContain("c1");
    const groups = listGroups(list, today);
    expect(groups.open.map((t) => t.id)).toContain("c1");
    expect(groups.closed.map((t) => t.id)).toEqual(["old"]);
  });

  it("one record per id, the first; the same list back when no id repeats", () => {
    const list = [task({ id: "a", title: "first" }), task({ id: "b" }), task({ id: "a", title: "copy" })];
    expect(oneById(list).map((t) => [t.id, t.title])).toEqual([
      ["a", "first"],
      ["b", list[1].title],
    ]);
    const plain = list.slice(0, 2);
    expect(oneById(plain)).toBe(plain);
  });
});

describe("side list", () => {
  it("drops yesterday's closed task, keeps today's apart, and reads sub-task and frontier progress", () => {
    const today = nowStamp().slice(0, 10);
    const list = [
      task({ id: "open", state: "en_attente", frontier: ["x"] }),
      task({ id: "closed-today", state: "terminee", updated: `${today}T01:00:00` }),
      task({ id: "closed-old", state: "echouee", updated: "2001-01-01T00:00:00" }),
      task({ id: "k1", parent: "open", state: "terminee" }),
      task({ id: "k2", parent: "open", state: "a_valider" }),
      task({ id: "k3", parent: "open" }),
    ];
    const groups = listGroups(list, today);
    expect(groups.open.map((t) => t.id)).toEqual(["open"]);
    expect(groups.closed.map((t) => t.id)).toEqual(["closed-today"]);
    const kids = list.filter((t) => t.parent === "open");
    expect(listProgress(list[0], kids, (n) => `${n} with no task`)).toBe("2/3 · 1 with no task");
  });
});

describe("tasks whose parent is gone", () => {
  // A goal deleted with its direct sub-tasks leaves a running grand-child behind.
  const list = withoutTask(
    [
      task({ id: "goal" }),
      task({ id: "sub", parent: "goal" }),
      task({ id: "grand", parent: "sub", state: "en_cours" }),
      task({ id: "self", parent: "self" }),
    ],
    "goal",
  );

  it("show at the top level of the board and of the list", () => {
    expect(list.map((t) => t.id)).toEqual(["grand", "self"]);
    expect(cards(list, null).map((t) => t.id)).toEqual(["grand", "self"]);
    expect(listGroups(list, nowStamp().slice(0, 10)).open.map((t) => t.id)).toEqual(["grand", "self"]);
  });

  it("a running task at any depth below is seen; a cycle of parents ends the walk", () => {
    const tree = [
      task({ id: "goal" }),
      task({ id: "sub", parent: "goal" }),
      task({ id: "grand", parent: "sub", state: "en_cours" }),
      task({ id: "x", parent: "y" }),
      task({ id: "y", parent: "x" }),
    ];
    expect(runningBelow(tree, "goal")).toBe(true);
    expect(runningBelow(tree, "sub")).toBe(true);
    expect(runningBelow(tree, "grand")).toBe(false);
    expect(runningBelow(tree, "x")).toBe(false);
    // The running task itself, for the card and the list to name; the nearest level first.
    expect(runningUnder("goal", kidsByParent(tree))).toEqual({ task: tree[2], via: "sub" });
    const near = [...tree, task({ id: "near", parent: "goal", state: "en_cours" })];
    expect(runningUnder("goal", kidsByParent(near))).toEqual({ task: near[5], via: "near" });
  });

  it("a task that is its own parent is not its own sub-task", () => {
    const list = [task({ id: "self", parent: "self" }), task({ id: "kid", parent: "self" })];
    expect(kidsOf(list, "self").map((t) => t.id)).toEqual(["kid"]);
    expect(
      kidsByParent(list)
        .get("self")
        ?.map((t) => t.id),
    ).toEqual(["kid"]);
  });

  it("time stamps read in the page's language; anything else stays as it is", () => {
    expect(stampText("2030-01-02T10:05:00", "en")).toBe("Jan 2, 2030, 10:05 AM");
    expect(stampText("2030-01-02T10:05:00", "fr")).toBe("2 janv. 2030, 10:05");
    expect(stampText("soon", "fr")).toBe("soon");
  });
});
