import { describe, expect, it } from "vitest";
import { setLanguage, translate } from "../../i18n";
import { ageText, sizeText } from "./formats";

describe("session sizes", () => {
  it.each([
    [999, "999 o", "999 B"],
    [1_000, "1000 o", "1000 B"],
    [1_001, "1 Ko", "1 KB"],
    [1_000_000, "1000 Ko", "1000 KB"],
    [1_000_001, "1 Mo", "1 MB"],
    [2_600_000, "3 Mo", "3 MB"],
  ])("%i bytes read %s in French, %s in English", (bytes, fr, en) => {
    setLanguage("fr");
    expect(sizeText(bytes, translate)).toBe(fr);
    setLanguage("en");
    expect(sizeText(bytes, translate)).toBe(en);
  });
});

describe("session ages", () => {
  const now = 1_800_000_000_000;
  const ago = (ms: number) => String(now - ms);
  it.each([
    ["en", 89_000, "just now"],
    ["en", 90_000, "2m ago"],
    ["fr", 90_000, "il y a 2 min"],
    ["en", 59.4 * 60_000, "59m ago"],
    ["en", 119.6 * 60_000, "2h ago"],
    ["en", 23.4 * 3_600_000, "23h ago"],
    ["en", 30 * 3_600_000, "yesterday"],
    ["en", 60 * 3_600_000, "3d ago"],
  ])("%s, %i ms ago: %s", (lang, ms, text) => {
    setLanguage(lang);
    expect(ageText(ago(ms), now, translate)).toBe(text);
  });

  it("gives no age for a start that is not a number", () => {
    expect(ageText("", now, translate)).toBe("");
    expect(ageText("soon", now, translate)).toBe("");
  });
});
