// The tab's stream scrolling: it sticks to the bottom while the user reads there, keeps its
// place while hidden, and tracks which request the top of the view belongs to (the marker),
// with jumps to a section.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";

const STICK_PX = 80;
const MARK_PX = 2;
const JUMP_PX = 10;
/** How long after the person's wheel, touch, press on the stream or scrolling key a scroll up is
 * theirs. Any other scroll up while following the end is the layout's: a block above the view
 * shrank (the scroll clamps) and the stream grew again before the scroll event came. */
const INTENT_MS = 1000;

const SCROLL_KEYS = new Set(["ArrowUp", "ArrowDown", "PageUp", "PageDown", "Home", "End", " "]);

export function useTabScroll(visible: boolean, changes: unknown[]) {
  const scroller = useRef<HTMLDivElement>(null);
  const content = useRef<HTMLDivElement>(null);
  const [marker, setMarker] = useState<string | null>(null);
  const stick = useRef(true);
  const offset = useRef(0);
  const intent = useRef(Number.NEGATIVE_INFINITY);
  /** The section a jump just placed, until the next scroll: the marker's band it shows or hides
   * places it again rather than keeping what was on the screen. */
  const jumped = useRef<HTMLElement | null>(null);

  const sectionsOf = () => [...(scroller.current?.querySelectorAll<HTMLElement>("section.cs-section") ?? [])];

  const placeMarker = useCallback(() => {
    const area = scroller.current;
    if (!area) return;
    const y = area.getBoundingClientRect().top + MARK_PX;
    let ask: string | null = null;
    for (const s of sectionsOf()) {
      const r = s.getBoundingClientRect();
      if (r.top <= y && r.bottom > y) {
        ask = s.dataset.ask ?? null;
        break;
      }
    }
    setMarker(ask);
  }, []);

  const toBottom = useCallback(() => {
    const area = scroller.current;
    if (area) area.scrollTop = area.scrollHeight;
  }, []);

  useEffect(() => {
    const area = scroller.current;
    const inner = content.current;
    if (!area || !inner || typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(() => {
      placeMarker();
      if (stick.current) toBottom();
    });
    ro.observe(area);
    ro.observe(inner);
    return () => ro.disconnect();
  }, [placeMarker, toBottom]);

  useEffect(() => {
    const area = scroller.current;
    if (!area) return;
    const touched = () => {
      intent.current = performance.now();
    };
    // Keys typed into the composer or a field scroll nothing here.
    const key = (e: KeyboardEvent) => {
      const t = e.target as HTMLElement | null;
      if (SCROLL_KEYS.has(e.key) && !t?.closest?.('input, textarea, select, [contenteditable]:not([contenteditable="false"])')) touched();
    };
    area.addEventListener("wheel", touched, { passive: true });
    area.addEventListener("touchstart", touched, { passive: true });
    area.addEventListener("pointerdown", touched);
    window.addEventListener("keydown", key, true);
    return () => {
      area.removeEventListener("wheel", touched);
      area.removeEventListener("touchstart", touched);
      area.removeEventListener("pointerdown", touched);
      window.removeEventListener("keydown", key, true);
    };
  }, []);

  // Where the content's resize is observed, the observer follows the end after the frame's own
  // layout; reading the height here would lay the page out once more inside the task.
  useLayoutEffect(() => {
    if (stick.current && typeof ResizeObserver === "undefined") toBottom();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [...changes, toBottom]);

  useLayoutEffect(() => {
    if (!visible) return;
    const area = scroller.current;
    if (!area) return;
    if (stick.current) toBottom();
    else area.scrollTop = offset.current;
  }, [visible, toBottom]);

  const onScroll = () => {
    const area = scroller.current;
    if (!area) return;
    const top = area.scrollTop;
    if (area.scrollHeight - top - area.clientHeight <= STICK_PX) stick.current = true;
    else if (top < offset.current - 1) {
      if (stick.current && performance.now() - intent.current > INTENT_MS) toBottom();
      else stick.current = false;
    }
    offset.current = area.scrollTop;
    jumped.current = null;
    placeMarker();
  };

  const jumpTo = (section: HTMLElement | undefined) => {
    const area = scroller.current;
    if (!area || !section) return;
    stick.current = false;
    area.scrollTop += section.getBoundingClientRect().top - area.getBoundingClientRect().top - JUMP_PX;
    offset.current = area.scrollTop;
    jumped.current = section;
    placeMarker();
  };

  const backToAsk = () => {
    const area = scroller.current;
    if (!area) return;
    const y = area.getBoundingClientRect().top + MARK_PX;
    jumpTo(
      sectionsOf().find((s) => {
        const r = s.getBoundingClientRect();
        return r.top <= y && r.bottom > y;
      }),
    );
  };

  // The marker takes its own band above the stream rather than covering the line under it: as it
  // comes or goes the stream's top moves by its height, and the scroll follows so that what was
  // read stays where it was.
  const markerEl = useRef<HTMLButtonElement>(null);
  const band = useRef(0);
  const marked = marker !== null;
  useLayoutEffect(() => {
    const area = scroller.current;
    const el = markerEl.current;
    const css = el && marked ? getComputedStyle(el) : null;
    const h =
      el && css ? el.getBoundingClientRect().height + (parseFloat(css.marginTop) || 0) + (parseFloat(css.marginBottom) || 0) : band.current;
    band.current = marked ? h : 0;
    if (!area || !h || stick.current) return;
    const section = jumped.current;
    jumped.current = null;
    // A jump places its section against the stream's top wherever that top now is.
    if (section) area.scrollTop += section.getBoundingClientRect().top - area.getBoundingClientRect().top - JUMP_PX;
    else area.scrollTop += marked ? h : -h;
    offset.current = area.scrollTop;
  }, [marked]);

  /** Follows the stream's end again (a message was sent). */
  const follow = () => {
    stick.current = true;
  };

  return { scroller, content, marker, markerEl, onScroll, jumpTo, backToAsk, sectionsOf, follow };
}
