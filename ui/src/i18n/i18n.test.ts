import { afterEach, describe, expect, it } from "vitest";
import { en } from "./en";
import { fr } from "./fr";
import { formatMoney, getLanguage, initLanguage, locale, pickLanguage, setLanguage, subscribeLanguage, translate } from "./index";

function keysOf(tree: Record<string, Record<string, string>>): string[] {
  return Object.entries(tree).flatMap(([ns, texts]) => Object.keys(texts).map((k) => `${ns}.${k}`));
}

afterEach(() => setLanguage("en"));

describe("catalogue", () => {
  it("has 38 namespaces and the same 518 keys in English and French", () => {
    expect(Object.keys(en)).toHaveLength(38);
    const enKeys = keysOf(en);
    expect(enKeys).toHaveLength(518);
    expect(keysOf(fr as unknown as Record<string, Record<string, string>>)).toEqual(enKeys);
  });

  it("gives every key a text in both languages, with the same placeholders", () => {
    const placeholders = (s: string) => (s.match(/\{[A-Za-z0-9_]+\}/g) ?? []).sort();
    let withPlaceholders = 0;
    for (const key of keysOf(en)) {
      const [ns, k] = key.split(".");
      const e = (en as Record<string, Record<string, string>>)[ns][k];
      const f = (fr as Record<string, Record<string, string>>)[ns][k];
      expect(e.trim(), key).not.toBe("");
      expect(f.trim(), key).not.toBe("");
      expect(placeholders(f), key).toEqual(placeholders(e));
      if (placeholders(e).length) withPlaceholders++;
    }
    expect(withPlaceholders).toBe(67);
  });

  it("names the product as pellow-marsk in its three texts", () => {
    expect(en.menu.about).toBe("About pellow-marsk");
    expect(fr.onboarding.hello).toContain("pellow-marsk");
    expect(fr.app.windowProjects).toBe("pellow-marsk — projets");
  });
});

describe("translate", () => {
  it.each([
    ["en", "services.open", { port: 5173 }, "Open localhost:5173"],
    ["fr", "services.open", { port: 5173 }, "Ouvrir localhost:5173"],
    ["en", "services.open", undefined, "Open localhost:{port}"],
    ["en", "common", undefined, "common"],
    ["fr", "nowhere.key", undefined, "nowhere.key"],
    ["fr", "common.copy.deeper", undefined, "common.copy.deeper"],
    ["fr", "menu.resetLayout", undefined, "Réinitialiser la disposition"],
    // A language without a catalogue falls back to English text by text.
    ["de", "menu.resetLayout", undefined, "Reset the layout"],
    ["en", "plan.resets", { name: "Session", when: "{name}" }, "Session — resets {name}"],
  ])("%s %s %j", (lang, key, values, expected) => {
    setLanguage(lang);
    expect(translate(key, values)).toBe(expected);
  });

  it("keeps a placeholder that has no value, braces included", () => {
    setLanguage("en");
    const text = translate("services.blocked", { name: "db" });
    expect(text).toContain("db");
    expect(text).toContain("{lock}");
  });

  it("does not read inherited properties as texts", () => {
    expect(translate("common.constructor")).toBe("common.constructor");
    expect(translate("toString")).toBe("toString");
  });
});

describe("language choice", () => {
  it.each([
    [null, "fr-CA", "fr"],
    [null, "FR", "fr"],
    [null, "en-GB", "en"],
    [null, "de-DE", "en"],
    [null, undefined, "en"],
    ["en", "fr-FR", "en"],
    ["fr", "en-US", "fr"],
    ["de", "fr-FR", "de"],
  ])("stored %s, browser %s gives %s", (stored, browser, expected) => {
    expect(pickLanguage(stored, browser)).toBe(expected);
  });

  it("reads the stored locale at start, stores a choice and tells subscribers", () => {
    localStorage.setItem("locale", "fr");
    expect(initLanguage()).toBe("fr");
    const seen: string[] = [];
    const off = subscribeLanguage((l) => seen.push(l));
    setLanguage("en");
    off();
    setLanguage("fr");
    expect(seen).toEqual(["en"]);
    expect(localStorage.getItem("locale")).toBe("fr");
    expect(getLanguage()).toBe("fr");
  });

  it("formats by language", () => {
    expect(locale("fr")).toBe("fr-FR");
    expect(locale("de")).toBe("en-US");
    expect(formatMoney(12.5, 2, "fr")).toBe("12,50 $");
    expect(formatMoney(12.5, 2, "en")).toBe("$12.50");
  });
});
