import { act } from "@testing-library/react";
import { vi } from "vitest";

/** Stands in for ResizeObserver (jsdom has none, and lays nothing out): `report` runs every
 * observer's callback, as the frame's layout would after a change of size. Undone by
 * `vi.unstubAllGlobals()`. */
export function stubResizeObserver(): { report: () => void } {
  const seen: (() => void)[] = [];
  vi.stubGlobal(
    "ResizeObserver",
    class {
      constructor(cb: () => void) {
        seen.push(cb);
      }
      observe() {}
      disconnect() {}
    },
  );
  return { report: () => act(() => seen.forEach((cb) => cb())) };
}
