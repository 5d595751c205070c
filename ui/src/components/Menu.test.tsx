import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { placeMenu } from "./menuPlacement";
import { ContextMenu, stepHighlight, useMenu, type MenuEntry } from "./Menu";

const win = { width: 1000, height: 700 };
const menu = { width: 200, height: 150 };

describe("menu placement", () => {
  it.each([
    ["at a point with room", { x: 100, y: 100 }, { left: 100, top: 100 }],
    ["10px from the right edge opens to the left", { x: 990, y: 100 }, { left: 790, top: 100 }],
    ["near the bottom opens above", { x: 100, y: 650 }, { left: 100, top: 500 }],
    ["in the corner", { x: 995, y: 695 }, { left: 795, top: 545 }],
    ["at the top-left corner", { x: 0, y: 0 }, { left: 8, top: 8 }],
  ])("%s", (_name, at, expected) => {
    expect(placeMenu(menu, win, at)).toMatchObject({ ...expected, maxHeight: 684 });
  });

  it("puts a menu taller than the window 8px from the top, scrolling inside", () => {
    expect(placeMenu({ width: 200, height: 900 }, win, { x: 100, y: 300 })).toEqual({ left: 100, top: 8, maxHeight: 684 });
  });

  it("never goes past the left edge when pushed back", () => {
    expect(placeMenu({ width: 200, height: 100 }, { width: 150, height: 700 }, { x: 100, y: 10 }).left).toBe(8);
  });

  const anchor = (top: number, bottom: number, left = 50, width = 80) => ({
    anchor: { left, top, bottom, right: left + width, width, height: bottom - top },
  });

  it.each([
    ["below the anchor when it fits", anchor(10, 40), { top: 44, left: 50, minWidth: 80 }],
    ["above when it does not fit and there is more room above", anchor(600, 630), { top: 446 }],
    ["below when there is at least as much room below", anchor(280, 300, 50), { top: 304 }],
    ["kept inside the right edge", anchor(10, 40, 950), { left: 792 }],
  ])("anchored: %s", (_name, at, expected) => {
    const m = { width: 200, height: _name.startsWith("below when") ? 500 : 150 };
    expect(placeMenu(m, win, at)).toMatchObject(expected);
  });
});

describe("menu keys", () => {
  const noop = () => {};
  const entries: MenuEntry[] = [
    { label: "a", disabled: true, onSelect: noop },
    { label: "b", onSelect: noop },
    "separator",
    { label: "c", onSelect: noop },
    { label: "d", disabled: true, onSelect: noop },
  ];
  it("moves over enabled items only, wrapping at both ends", () => {
    expect(stepHighlight(entries, null, 1)).toBe(1);
    expect(stepHighlight(entries, 1, 1)).toBe(3);
    expect(stepHighlight(entries, 3, 1)).toBe(1);
    expect(stepHighlight(entries, 1, -1)).toBe(3);
    expect(stepHighlight([{ label: "x", disabled: true, onSelect: noop }, "separator"], null, 1)).toBeNull();
  });
});

function Harness({ entries, onClose }: { entries: MenuEntry[]; onClose?: () => void }) {
  const m = useMenu(entries, { onClose });
  return (
    <div>
      <button onContextMenu={m.open}>target</button>
      {m.menu}
    </div>
  );
}

describe("useMenu", () => {
  it("highlights the first enabled item, chooses with Enter after closing, and stops the keys", () => {
    const chosen: string[] = [];
    const onClose = vi.fn(() => chosen.push("closed"));
    const entries: MenuEntry[] = [
      { label: "Off", disabled: true, onSelect: () => chosen.push("off") },
      { label: "One", onSelect: () => chosen.push("one") },
      { label: "Two", onSelect: () => chosen.push("two") },
    ];
    render(<Harness entries={entries} onClose={onClose} />);
    fireEvent.contextMenu(screen.getByText("target"), { clientX: 10, clientY: 10 });
    expect(screen.getByRole("menuitem", { name: "One" }).className).toContain("active");
    const pageKeys = vi.fn();
    window.addEventListener("keydown", pageKeys);
    fireEvent.keyDown(document.body, { key: "ArrowUp" });
    expect(screen.getByRole("menuitem", { name: "Two" }).className).toContain("active");
    fireEvent.keyDown(document.body, { key: "Enter" });
    window.removeEventListener("keydown", pageKeys);
    expect(pageKeys).not.toHaveBeenCalled();
    expect(chosen).toEqual(["closed", "two"]);
    expect(screen.queryByRole("menu")).toBeNull();
  });

  it("closes on Escape, on a press outside, on resize and on scroll outside", () => {
    const entries: MenuEntry[] = [{ label: "One", onSelect: () => {} }];
    render(<Harness entries={entries} />);
    const target = screen.getByText("target");
    const closers = [
      () => fireEvent.keyDown(document.body, { key: "Escape" }),
      () => fireEvent.pointerDown(document.body),
      () => fireEvent(window, new Event("resize")),
      () => fireEvent.scroll(document.body),
    ];
    for (const close of closers) {
      fireEvent.contextMenu(target);
      expect(screen.getByRole("menu")).toBeTruthy();
      act(close);
      expect(screen.queryByRole("menu")).toBeNull();
    }
  });

  it("stays open while another pane scrolls by itself, and closes when what it was opened on scrolls", () => {
    function Panes() {
      const point = useMenu([{ label: "One", onSelect: () => {} }]);
      const list = useMenu([{ label: "Two", onSelect: () => {} }], { anchor: true });
      return (
        <div data-testid="page">
          <div data-testid="strip">
            <button onContextMenu={point.open}>tab</button>
            <button onClick={list.open}>all</button>
          </div>
          <div data-testid="stream" />
          {point.menu}
          {list.menu}
        </div>
      );
    }
    render(<Panes />);
    const opens = [() => fireEvent.contextMenu(screen.getByText("tab")), () => fireEvent.click(screen.getByText("all"))];
    for (const open of opens) {
      open();
      act(() => void fireEvent.scroll(screen.getByTestId("stream")));
      expect(screen.getByRole("menu")).toBeTruthy();
      act(() => void fireEvent.scroll(screen.getByTestId("strip")));
      expect(screen.queryByRole("menu")).toBeNull();
      open();
      act(() => void fireEvent.scroll(document));
      expect(screen.queryByRole("menu")).toBeNull();
    }
  });

  it("does not open without entries; a disabled item cannot be chosen", () => {
    const { unmount } = render(<Harness entries={[]} />);
    fireEvent.contextMenu(screen.getByText("target"));
    expect(screen.queryByRole("menu")).toBeNull();
    unmount();
    const pick = vi.fn();
    render(<ContextMenu options={[{ label: "Gone", disabled: true, onSelect: pick }]}>inside</ContextMenu>);
    fireEvent.contextMenu(screen.getByText("inside"));
    fireEvent.click(screen.getByRole("menuitem", { name: "Gone" }));
    expect(pick).not.toHaveBeenCalled();
  });
});
