import { act, renderHook } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { setLanguage } from "../../i18n";
import type { ComposerHandle } from "../composer/Composer";
import { useSlashMenu } from "./useSlashMenu";

beforeEach(() => setLanguage("en"));

const enter = () => new KeyboardEvent("keydown", { key: "Enter" });

describe("the slash menu's Enter", () => {
  it.each([
    ["/clear", [], false, null],
    ["/rename", [], false, null],
    ["/compact", [{ name: "compact" }], false, null],
    ["/c", [{ name: "compact" }], true, "/clear "],
    ["/comp", [{ name: "compact" }, { name: "compare" }], true, "/compact "],
  ])("on %s (agent's %j) takes the menu: %s, completing to %s", (typed, commands, taken, completed) => {
    const setText = vi.fn();
    const editor = { current: { setText, focus: vi.fn() } as unknown as ComposerHandle };
    const { result } = renderHook(() => useSlashMenu(editor, commands));
    act(() => result.current.onText(typed));
    expect(result.current.suggestions.length).toBeGreaterThan(0);
    let handled = false;
    act(() => {
      handled = result.current.onKey(enter());
    });
    expect(handled).toBe(taken);
    expect(setText.mock.calls[0]?.[0] ?? null).toBe(completed);
  });
});
