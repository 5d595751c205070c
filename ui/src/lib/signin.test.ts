import { afterEach, describe, expect, it } from "vitest";
import { setLanguage } from "../i18n";
import { authRefused, keyRefused } from "../conversation/model/events";
import { signInCheck } from "./signin";

afterEach(() => setLanguage("en"));

describe("the sign-in row", () => {
  it.each([
    [{ ok: true, via: "env", detail: "ANTHROPIC_API_KEY" }, true, "API key in the environment (ANTHROPIC_API_KEY)"],
    [{ ok: true, via: "credentials", detail: "/h/.claude/.credentials.json" }, true, "signed in — /h/.claude/.credentials.json"],
    [{ ok: true, via: "settings", detail: "/h/.claude/settings.json" }, true, "API key in /h/.claude/settings.json"],
    [{ ok: false, via: "", detail: "not signed in" }, false, "not signed in"],
    [{ ok: true, via: "something new", detail: "x" }, false, "not signed in"],
    [
      { ok: false, via: "settings", detail: "/h/.claude/settings.json", problem: "placeholder" },
      false,
      "a placeholder, not a key, in /h/.claude/settings.json",
    ],
    [
      { ok: false, via: "env", detail: "ANTHROPIC_API_KEY", problem: "short" },
      false,
      "the key in ANTHROPIC_API_KEY is too short to be an API key — cut when pasted?",
    ],
    [{ ok: false, via: "config", detail: "/h/.claude.json", problem: "new" }, false, "Console key — /h/.claude.json"],
  ])("%j", (value, ok, detail) => {
    const row = signInCheck(value)!;
    expect(row.ok).toBe(ok);
    expect(row.detail).toBe(detail);
    expect(row.fix === "").toBe(ok);
  });

  it("is absent when the back end sent none, and follows the language", () => {
    expect(signInCheck(undefined)).toBeNull();
    setLanguage("fr");
    expect(signInCheck({ ok: false })!.detail).toBe("pas connecté");
    expect(signInCheck({ ok: false, via: "env", detail: "ANTHROPIC_API_KEY", problem: "prefix" })!.detail).toBe(
      "la clé dans ANTHROPIC_API_KEY ne commence pas par sk-ant-, comme les clés d’API d’Anthropic",
    );
  });
});

describe("a turn refused for its sign-in", () => {
  it.each([
    [{ code: -32000, message: "Authentication required" }, true],
    [{ code: -32000, message: "Authentication required: Sign in with an API key" }, true],
    [{ code: -32000, message: "boom" }, false],
    [{ code: -32603, message: "Authentication required" }, false],
    ["Authentication required", false],
    [null, false],
  ])("%j", (error, refused) => {
    expect(authRefused(error)).toBe(refused);
  });
});

describe("a turn whose key the model API refused", () => {
  it.each([
    // The key could not even be sent (the manual's "…" copied as printed).
    [{ code: -32603, message: "Internal error: Invalid API key · Fix external API key · Invalid X-Api-Key header value" }, "", true],
    // Sent and refused: the CLI's words come as the turn's text.
    [{ code: -32000, message: "Authentication required" }, "Invalid API key · Fix external API key", true],
    [{ code: -32000, message: "Authentication required" }, "", false],
    [{ code: -32603, message: "Internal error: overloaded" }, "", false],
    [{ code: -32602, message: "Invalid API key" }, "", false],
    ["Invalid API key", "", false],
  ])("%j %j", (error, text, refused) => {
    expect(keyRefused(error, text)).toBe(refused);
  });
});
