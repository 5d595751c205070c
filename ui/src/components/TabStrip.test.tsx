import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { TabStrip } from "./TabStrip";

const items = [
  { id: "a", label: "Alpha" },
  { id: "b", label: "Beta" },
  { id: "c", label: "Gamma" },
];

function strip(over: Partial<Parameters<typeof TabStrip>[0]> = {}) {
  const props = {
    items,
    active: "a",
    onSelect: vi.fn(),
    onClose: vi.fn(),
    onReorder: vi.fn(),
    onRename: vi.fn(),
    ...over,
  };
  render(<TabStrip {...props} />);
  return props;
}

describe("TabStrip", () => {
  it("offers Rename, the caller's entries and the closing entries, closing one by one", () => {
    const extra = vi.fn();
    const p = strip({ menuOf: (id) => [{ label: `Extra ${id}`, onSelect: extra }] });
    fireEvent.contextMenu(screen.getByText("Alpha"));
    const names = screen.getAllByRole("menuitem").map((b) => b.textContent);
    expect(names).toEqual(["Rename", "Extra a", "Close", "Close others", "Close tabs to the right"]);
    fireEvent.click(screen.getByRole("menuitem", { name: "Close others" }));
    expect(vi.mocked(p.onClose).mock.calls).toEqual([["b"], ["c"]]);

    fireEvent.contextMenu(screen.getByText("Gamma"));
    expect(screen.queryByRole("menuitem", { name: "Close tabs to the right" })).toBeNull();
  });

  it("renames on double-click: Enter gives the text as typed, even empty; Escape renames nothing", () => {
    const p = strip();
    fireEvent.doubleClick(screen.getByText("Beta"));
    const field = screen.getByDisplayValue("Beta");
    fireEvent.change(field, { target: { value: "" } });
    fireEvent.keyDown(field, { key: "Enter" });
    expect(p.onRename).toHaveBeenCalledWith("b", "");
    expect(p.onRename).toHaveBeenCalledTimes(1);

    fireEvent.doubleClick(screen.getByText("Gamma"));
    fireEvent.keyDown(screen.getByDisplayValue("Gamma"), { key: "Escape" });
    expect(p.onRename).toHaveBeenCalledTimes(1);
    expect(screen.getByText("Gamma")).toBeTruthy();
  });

  it("selects on click, closes with the middle button and the close button", () => {
    const p = strip({ closable: true });
    fireEvent.click(screen.getByText("Beta"));
    expect(p.onSelect).toHaveBeenCalledWith("b");
    fireEvent(screen.getByText("Gamma").parentElement!, new MouseEvent("auxclick", { bubbles: true, button: 1 }));
    expect(p.onClose).toHaveBeenCalledWith("c");
    fireEvent.click(screen.getAllByRole("button", { name: "Close tab" })[0]);
    expect(p.onClose).toHaveBeenLastCalledWith("a");
  });

  it("has no closing entries when tabs cannot be closed", () => {
    strip({ closable: false, onRename: undefined });
    expect(screen.queryAllByRole("button", { name: "Close tab" })).toHaveLength(0);
    fireEvent.contextMenu(screen.getByText("Alpha"));
    expect(screen.queryByRole("menu")).toBeNull();
  });
});
