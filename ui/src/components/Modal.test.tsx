import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { Modal } from "./Modal";
import { ContextMenu } from "./Menu";

describe("Modal", () => {
  it("focuses the first field and closes on Escape from inside it, before the page sees the key", () => {
    const onClose = vi.fn();
    const pageKeys = vi.fn();
    window.addEventListener("keydown", pageKeys);
    render(
      <Modal title="Settings" subtitle="For this project" onClose={onClose}>
        <input type="checkbox" aria-label="tick" />
        <input aria-label="name" />
      </Modal>,
    );
    const field = screen.getByRole("textbox", { name: "name" });
    expect(document.activeElement).toBe(field);
    fireEvent.keyDown(field, { key: "Escape" });
    window.removeEventListener("keydown", pageKeys);
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(pageKeys).not.toHaveBeenCalled();
  });

  it("closes on a press on the backdrop but not inside the dialog", () => {
    const onClose = vi.fn();
    render(
      <Modal title="About" onClose={onClose}>
        <p>text</p>
      </Modal>,
    );
    expect(document.activeElement).toBe(screen.getByRole("dialog"));
    fireEvent.pointerDown(screen.getByText("text"));
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.pointerDown(screen.getByRole("dialog").parentElement!);
    expect(onClose).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    expect(onClose).toHaveBeenCalledTimes(2);
  });

  it("leaves Escape to a menu opened over it", () => {
    const onClose = vi.fn();
    render(
      <Modal title="Settings" onClose={onClose}>
        <ContextMenu options={[{ label: "One", onSelect: () => {} }]}>
          <span>target</span>
        </ContextMenu>
      </Modal>,
    );
    fireEvent.contextMenu(screen.getByText("target"));
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(screen.queryByRole("menu")).toBeNull();
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});
