import { describe, expect, it } from "vitest";
import { NOTHING_USABLE, framingPrompt, newTaskId, nowStamp, readFraming, readReport, reportPrompt, resultOf, shortTitle } from "./model";

describe("stamps and ids", () => {
  it("stamps local time and keeps ids rising within a second and after the clock goes back", () => {
    const at = new Date(2031, 2, 4, 5, 6, 7);
    expect(nowStamp(at)).toBe("2031-03-04T05:06:07");
    const ids = [newTaskId(at), newTaskId(at), newTaskId(at), newTaskId(new Date(2030, 0, 1))];
    expect(ids[0]).toBe("20310304050607");
    expect(ids.slice(1)).toEqual(["20310304050608", "20310304050609", "20310304050610"]);
  });
});

describe("readers", () => {
  const j = (s: string) => "```json\n" + s + "\n```";
  it.each([
    ["the earlier json block when the last is broken", `a ${j('{"resume":"one","checks":["c"]}')} b ${j("{broken")}`, "one", ["c"]],
    ["a js-tagged block when no json block", 'x ```js\n{"resume":"js"}\n``` y', "js", []],
    ["a trailing object with thanks after it", 'done {"resume":"r","checks":["k"]} thanks!', "r", ["k"]],
    ["a numeric resume as its text; a string checks as none", '{"resume":12,"checks":"no"}', "12", []],
  ])("report: %s", (_name, answer, resume, checks) => {
    expect(readReport(answer)).toMatchObject({ resume, checks });
  });

  it("report: nothing when the last { follows the last }", () => {
    const answer = "} oops {";
    expect(readReport(answer)).toBeNull();
    expect(resultOf(answer)).toEqual({ result: "} oops {", checks: [], notes: "" });
  });

  it("result: the last 1,500 characters of a bare answer, the fallback for an empty one", () => {
    const long = "é".repeat(1000) + "x".repeat(1000);
    expect([...resultOf(long).result]).toHaveLength(1500);
    expect(resultOf("  ").result).toBe(NOTHING_USABLE);
  });

  it("framing: a blank grasp is refused and the earlier real one taken", () => {
    const answer = `${j('{"grasp":"real","touch":["a.ts",3],"proof":"p","unsure":7}')} ${j('{"grasp":"   "}')}`;
    expect(readFraming(answer)).toEqual({ grasp: "real", touch: ["a.ts", "3"], proof: "p", unsure: "" });
    expect(readFraming("no block")).toBeNull();
  });
});

describe("prompts", () => {
  it("add the register line only for a style that is not blank", () => {
    expect(reportPrompt("Do it", "   ")).not.toContain("Registre");
    expect(reportPrompt("Do it", " terse ").split("\n").slice(-2)).toEqual([
      "",
      "Registre attendu dans ce projet, applique-le aux trois champs : terse",
    ]);
    const framing = framingPrompt("Req").split("\n");
    expect(framing.slice(0, 4)).toEqual(["Req", "", "---", "**N'écris rien. Ce tour est en lecture seule.**"]);
    expect(framing).toHaveLength(17);
  });
});

describe("shortTitle", () => {
  it.each([
    ["First thing. Then more", "First thing"],
    [".hidden start", ".hidden start"],
  ])("%s", (text, title) => expect(shortTitle(text)).toBe(title));
  it("cuts a long sentence at its last space past half the limit", () => {
    const s = shortTitle("word ".repeat(20).trim());
    expect(s.endsWith("…")).toBe(true);
    expect([...s].length).toBeLessThanOrEqual(71);
    expect(s.slice(0, -1).endsWith("word")).toBe(true);
  });
});
