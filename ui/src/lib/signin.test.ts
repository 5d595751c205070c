import { afterEach, describe, expect, it } from "vitest";
import { setLanguage } from "../i18n";
import { authRefused } from "../conversation/model/events";
import { signInCheck } from "./signin";

afterEach(() => setLanguage("en"));

describe("the sign-in row", () => {
  it.each([
    [{ ok: true, via: "env", detail: "ANTHROPIC_API_KEY" }, true, "API key in the environment (ANTHROPIC_API_KEY)"],
    [{ ok: true, via: "credentials", detail: "/h/.claude/.credentials.json" }, true, "signed in — /h/.claude/.credentials.json"],
    [{ ok: true, via: "settings", detail: "/h/.claude/settings.json" }, true, "API key in /h/.claude/settings.json"],
    [{ ok: false, via: "", detail: "not signed in" }, false, "not signed in"],
    [{ ok: true, via: "something new", detail: "x" }, false, "not signed in"],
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
