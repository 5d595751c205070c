// Following a conversation's end, alike in a tab and in the board's main conversation: the view
// sticks to its end while the person reads there (the entries, the permission or the question
// change, or an answer draws what waited for a later frame), keeps the place they scrolled up to,
// and comes back to the end when they send. Hidden, it keeps its place for when it shows again.
import { useCallback, useEffect, useLayoutEffect, useRef } from "react";
import { measure } from "../../lib/marks";

/** Within this distance of the end, a scroll sticks the view to it again. */
export const STICK_PX = 80;
/** How long after the person's wheel, touch, press on the stream or scrolling key a scroll up is
 * theirs. Any other scroll up while following the end is the layout's: a block above the view
 * shrank (the scroll clamps) and the stream grew again before the scroll event came. */
const INTENT_MS = 1000;

const SCROLL_KEYS = new Set(["ArrowUp", "ArrowDown", "PageUp", "PageDown", "Home", "End", " "]);

/** `changes`: what the view shows (entries, permission, question). `onLayout` runs after each
 * size change and scroll, once the place is settled. The scroller takes `onScroll`; `content`
 * holds everything it scrolls, so that one observer sees every growth. */
export function useFollowEnd(visible: boolean, changes: unknown[], onLayout?: () => void) {
  const scroller = useRef<HTMLDivElement>(null);
  const content = useRef<HTMLDivElement>(null);
  const stick = useRef(true);
  const offset = useRef(0);
  const intent = useRef(Number.NEGATIVE_INFINITY);
  const laidOut = useRef(onLayout);
  laidOut.current = onLayout;

  const toBottom = useCallback(() => {
    const area = scroller.current;
    if (!area) return;
    const t0 = performance.now();
    area.scrollTop = area.scrollHeight;
    measure("pm:layout", t0);
  }, []);

  // The resize observer runs after the frame's own layout: following the end from there reads
  // no layout of its own, and it follows what an answer draws after its change too.
  useEffect(() => {
    const area = scroller.current;
    const inner = content.current;
    if (!area || !inner || typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(() => {
      laidOut.current?.();
      if (stick.current) toBottom();
    });
    ro.observe(area);
    ro.observe(inner);
    return () => ro.disconnect();
  }, [toBottom]);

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

  // Without a resize observer a change goes to the end here; with one, the observer does it
  // (reading the height here would lay the page out once more inside the task).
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
    const t0 = performance.now();
    const top = area.scrollTop;
    const atEnd = area.scrollHeight - top - area.clientHeight <= STICK_PX;
    measure("pm:layout", t0);
    if (atEnd) stick.current = true;
    else if (top < offset.current - 1) {
      if (stick.current && performance.now() - intent.current > INTENT_MS) toBottom();
      else stick.current = false;
    }
    offset.current = area.scrollTop;
    laidOut.current?.();
  };

  /** Back to the end and following it (the person sent a message or answered). */
  const follow = () => {
    stick.current = true;
    toBottom();
  };

  return { scroller, content, onScroll, follow, stick, offset };
}
