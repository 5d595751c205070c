import { afterEach, describe, expect, it } from "vitest";
import { setLanguage } from "../../i18n";
import { permissionMode } from "./permissionMode";

afterEach(() => setLanguage("en"));

const modes = (current: unknown) => [
  { id: "model", currentValue: "default", options: [{ value: "default", name: "Default" }] },
  {
    id: "mode",
    currentValue: current,
    options: [
      { value: "default", name: "Manual" },
      { value: "auto", name: "Auto" },
      { value: "someNew", name: "Something new" },
    ],
  },
];

describe("the session's permission mode", () => {
  it.each([
    ["auto", "Permissions: the agent decides"],
    ["default", "Permissions: asks before changes"],
    ["someNew", "Permissions: Something new"],
    ["unlisted", "Permissions: unlisted"],
  ])("%s", (current, text) => {
    expect(permissionMode(modes(current))?.text).toBe(text);
  });

  it("is absent when the agent reports none, and follows the language", () => {
    expect(permissionMode([])).toBeNull();
    expect(permissionMode(modes(null))).toBeNull();
    setLanguage("fr");
    const m = permissionMode(modes("auto"))!;
    expect(m.text).toBe("Permissions : l’agent décide");
    expect(m.title).toContain("permissions.defaultMode");
  });
});
