import { describe, expect, it } from "vitest";
import { LOCAL_COMMANDS, routeSlash, slashSuggestions } from "./slash";

describe("slash commands", () => {
  it.each([
    ["/compact now", [], { kind: "command", name: "/compact" }],
    ["/foo bar", [{ name: "compact" }], { kind: "unknown", name: "/foo", list: "/clear · /rename · /compact" }],
    ["/clear", [{ name: "compact" }], { kind: "local", name: "/clear", arg: "" }],
    ["/ x", [], { kind: "plain" }],
    ["/2x", [], { kind: "plain" }],
    ["hello", [], { kind: "plain" }],
  ])("routes %j", (text, agent, expected) => {
    expect(routeSlash(text, LOCAL_COMMANDS, agent)).toEqual(expected);
  });

  it("suggests commands only for a slash word", () => {
    expect(slashSuggestions("/c", LOCAL_COMMANDS, [{ name: "/compact" }]).map((c) => c.name)).toEqual(["/clear", "/compact"]);
    expect(slashSuggestions("/c x", LOCAL_COMMANDS, [])).toEqual([]);
  });
});
