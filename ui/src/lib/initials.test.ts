import { describe, expect, it } from "vitest";
import { initials, nameHue } from "./initials";

describe("initials", () => {
  it.each([
    ["Ada Lovelace", "AL"],
    ["  Ada   Lovelace  ", "AL"],
    ["Ada", "AD"],
    ["my-app.next", "MA"],
    ["snake_case_name", "SC"],
    ["x", "X"],
    ["---", "?"],
    ["", "?"],
    ["élodie roux", "ÉR"],
    ["😀smile", "😀S"],
  ])("%j gives %j", (name, expected) => {
    expect(initials(name)).toBe(expected);
  });
});

describe("nameHue", () => {
  it("is the same for the same name and changes with the name", () => {
    // h = ((0·31 + 65)·31 + 100)·31 + 97 mod 360 for "Ada"
    expect(nameHue("Ada")).toBe((((65 * 31 + 100) % 360) * 31 + 97) % 360);
    expect(nameHue("Ada Lovelace")).toBe(nameHue("Ada Lovelace"));
    expect(nameHue("Ada Lovelace")).not.toBe(nameHue("Ada Byron"));
    expect(nameHue("")).toBe(0);
  });
});
