import { describe, expect, it } from "vitest";
import { task } from "../test/tasks";
import { cards, kidProgress, lensCounts, listGroups, listProgress, pillHue, withoutTask } from "./model";
import { nowStamp } from "./tasks";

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
    const list = [
      task({ id: "a", domain: ["y", "x"] }),
      task({ id: "b", domain: ["x"] }),
      task({ id: "k", parent: "a", domain: ["z"] }),
    ];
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
