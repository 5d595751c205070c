import { describe, expect, it } from "vitest";
import { translate, setLanguage } from "../i18n";
import { DAY, project } from "../test/fakeBridge";
import { ageText, bucketsOf, filterProjects, freeGroupName, groupNamesOf, missingOf, untouchedOf, type Listed } from "./model";

const L = (id: string, fields = {}) => project(id, fields) as unknown as Listed;

describe("sections", () => {
  it("orders groups in French collation, ungrouped last, keeping the registry's order inside", () => {
    const list = [
      L("a", { group: "Zoé" }),
      L("b"),
      L("c", { group: " alpha " }),
      L("d", { group: "Été" }),
      L("e"),
      L("f", { group: "alpha" }),
    ];
    expect(bucketsOf(list).map((b) => [b.name, b.projects.map((p) => p.id)])).toEqual([
      ["alpha", ["c", "f"]],
      ["Été", ["d"]],
      ["Zoé", ["a"]],
      ["", ["b", "e"]],
    ]);
  });

  it("lists group names of archived projects too, once each", () => {
    const list = [L("a", { group: "Zoé" }), L("b", { group: "Été", status: "archived" }), L("c", { group: "Zoé " })];
    expect(groupNamesOf(list)).toEqual(["Été", "Zoé"]);
  });

  it("filters on the trimmed, lower-cased text in the name or the path", () => {
    const list = [L("Site", { path: "/w/one" }), L("api", { path: "/w/Clients/api" }), L("other", { path: "/w/x" })];
    expect(filterProjects(list, "  SITE ").map((p) => p.id)).toEqual(["Site"]);
    expect(filterProjects(list, "clients").map((p) => p.id)).toEqual(["api"]);
    expect(filterProjects(list, "   ")).toBe(list);
  });
});

describe("suggestions", () => {
  const now = 1_700_000_000_000;
  it.each([
    ["never opened", { lastOpenedAt: null }, true],
    ["opened exactly 30 days ago", { lastOpenedAt: now - 30 * DAY }, false],
    ["opened 30 days and 1 ms ago", { lastOpenedAt: now - 30 * DAY - 1 }, true],
    ["opened 31 days ago", { lastOpenedAt: now - 31 * DAY }, true],
    ["missing for months", { lastOpenedAt: now - 200 * DAY, missing: true }, false],
    ["archived and old", { lastOpenedAt: null, status: "archived" }, false],
  ])("untouched when %s: %s", (_what, fields, expected) => {
    expect(untouchedOf([L("p", fields)], now).length === 1).toBe(expected);
  });

  it("counts only active projects as missing", () => {
    const list = [L("a", { missing: true }), L("b", { missing: true, status: "archived" }), L("c")];
    expect(missingOf(list).map((p) => p.id)).toEqual(["a"]);
  });
});

describe("age", () => {
  const now = 1_700_000_000_000;
  it.each([
    [null, "never opened", "jamais ouvert"],
    [now + 5000, "today", "aujourd'hui"],
    [now - DAY + 1, "today", "aujourd'hui"],
    [now - DAY, "yesterday", "hier"],
    [now - 6 * DAY, "6d ago", "il y a 6 j"],
    [now - 7 * DAY, "1w ago", "il y a 1 sem."],
    [now - 29 * DAY, "4w ago", "il y a 4 sem."],
    [now - 30 * DAY, "1mo ago", "il y a 1 mois"],
    [now - 364 * DAY, "12mo ago", "il y a 12 mois"],
    [now - 365 * DAY, "1y ago", "il y a 1 an"],
    [now - 800 * DAY, "2y ago", "il y a 2 ans"],
  ])("opened at %s reads %j / %j", (at, en, fr) => {
    setLanguage("en");
    expect(ageText(at, now, translate)).toBe(en);
    setLanguage("fr");
    if (fr !== null) expect(ageText(at, now, translate)).toBe(fr);
    setLanguage("en");
  });
});

describe("new group name", () => {
  it("takes the first free numbered name", () => {
    expect(freeGroupName("New group", [])).toBe("New group");
    expect(freeGroupName("New group", ["New group"])).toBe("New group 2");
    expect(freeGroupName("New group", ["New group", "New group 2", "New group 4"])).toBe("New group 3");
  });
});
