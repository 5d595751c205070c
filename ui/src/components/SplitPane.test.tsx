import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { SplitPane, fitSide, startWidth } from "./SplitPane";

describe("SplitPane widths", () => {
  it.each([
    ["50", 220],
    ["abc", 320],
    ["", 320],
    [null, 320],
    ["-5", 320],
    ["0", 320],
    ["Infinity", 320],
    ["400", 400],
    ["9000", 720],
  ])("stored %j starts at %i", (stored, expected) => {
    expect(startWidth(stored, 320, 220, 720)).toBe(expected);
  });

  it.each([
    [500, 1000, 220, 500], // main area keeps 500
    [500, 700, 220, 380], // narrowed so the main area keeps 320
    [500, 400, 220, 220], // never below min
    [500, 300, 220, 500], // no room at all: left alone
  ])("side %i in a %ipx container (min %i) becomes %i", (width, container, min, expected) => {
    expect(fitSide(width, container, min)).toBe(expected);
  });
});

function mount(stored?: string) {
  if (stored !== undefined) localStorage.setItem("split:s", stored);
  render(
    <SplitPane id="s" min={220} max={720} initial={320}>
      <div>main</div>
      <div>side</div>
    </SplitPane>,
  );
  const handle = screen.getByRole("separator");
  const container = handle.parentElement!;
  container.getBoundingClientRect = () => ({
    right: 1000,
    left: 0,
    top: 0,
    bottom: 600,
    width: 1000,
    height: 600,
    x: 0,
    y: 0,
    toJSON() {},
  });
  return handle;
}

describe("SplitPane", () => {
  it("drags the side from the right edge, clamped, storing each width; a double-click restores initial", () => {
    const handle = mount("50");
    expect(handle.getAttribute("aria-valuenow")).toBe("220");
    fireEvent.pointerDown(handle, { button: 0 });
    expect(document.body.classList.contains("pm-split-resizing")).toBe(true);
    act(() => void window.dispatchEvent(new MouseEvent("pointermove", { clientX: 600 })));
    expect(handle.getAttribute("aria-valuenow")).toBe("400");
    expect(localStorage.getItem("split:s")).toBe("400");
    act(() => void window.dispatchEvent(new MouseEvent("pointermove", { clientX: 50 })));
    expect(localStorage.getItem("split:s")).toBe("720");
    act(() => void window.dispatchEvent(new MouseEvent("pointermove", { clientX: 990 })));
    expect(localStorage.getItem("split:s")).toBe("220");
    act(() => void window.dispatchEvent(new MouseEvent("pointerup")));
    expect(document.body.classList.contains("pm-split-resizing")).toBe(false);
    fireEvent.doubleClick(handle);
    expect(localStorage.getItem("split:s")).toBe("320");
  });
});
