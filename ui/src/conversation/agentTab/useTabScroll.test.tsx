import { act, fireEvent, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { stubResizeObserver } from "../../test/resizeObserver";
import { sized } from "../../test/scrollBox";
import { useTabScroll } from "./useTabScroll";

// A stream area whose sizes the test sets, as jsdom lays nothing out.
function Area({ changes }: { changes: unknown[] }) {
  const view = useTabScroll(true, changes);
  return (
    <div ref={view.scroller} onScroll={view.onScroll} data-testid="area">
      <div ref={view.content} contentEditable={false}>
        <div contentEditable data-testid="editor" />
      </div>
    </div>
  );
}

describe("the stream's scroll", () => {
  // Following the end, a block above shrinks (the scroll clamps up) and the stream grows again
  // before the scroll event: that scroll up is the layout's unless the person just acted.
  it.each([
    ["nobody acted", null, true],
    ["a key typed in the composer", "composer key", true],
    ["the wheel", "wheel", false],
    ["a press on the stream", "pointer", false],
    ["Page Up on the stream", "page up", false],
  ])("a scroll up after %s %s", (_what, act_, follows) => {
    const { getByTestId, rerender } = render(<Area changes={[0]} />);
    const area = getByTestId("area");
    const box = sized(area);
    rerender(<Area changes={[1]} />);
    expect(box.top).toBe(800);
    fireEvent.scroll(area); // the browser's event for the scroll to the end
    if (act_ === "composer key") fireEvent.keyDown(getByTestId("editor"), { key: "ArrowUp" });
    if (act_ === "wheel") fireEvent.wheel(area, { deltaY: -100 });
    if (act_ === "pointer") fireEvent.pointerDown(area);
    if (act_ === "page up") fireEvent.keyDown(area, { key: "PageUp" });
    act(() => {
      box.top = 700;
      box.height = 1400;
      fireEvent.scroll(area);
    });
    expect(box.top).toBe(follows ? 1200 : 700);
    rerender(<Area changes={[2]} />);
    box.height = 2000;
    rerender(<Area changes={[3]} />);
    expect(box.top).toBe(follows ? 1800 : 700);
  });

  // In the web view the content's resize observer follows the end, after the frame's layout;
  // a change of the entries alone reads no layout.
  describe("with a resize observer", () => {
    afterEach(() => vi.unstubAllGlobals());

    it("follows the growth when the observer reports it, and only then", () => {
      const { report } = stubResizeObserver();
      const { getByTestId, rerender } = render(<Area changes={[0]} />);
      const area = getByTestId("area");
      const box = sized(area);
      rerender(<Area changes={[1]} />);
      expect(box.top).toBe(0);
      report();
      expect(box.top).toBe(800);
      fireEvent.scroll(area);
      box.height = 1500;
      rerender(<Area changes={[2]} />);
      report();
      expect(box.top).toBe(1300);
    });
  });
});
