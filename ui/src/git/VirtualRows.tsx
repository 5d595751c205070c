// A scrolling list of rows of one fixed height that draws only the rows in view (and a few on
// either side): tens of thousands of commits or changes cost what a screenful costs.
import { useLayoutEffect, useRef, useState, type ReactNode } from "react";

// Until the list has measured itself (and where nothing is laid out, as in tests): rows drawn.
const UNMEASURED_ROWS = 40;
const OVERSCAN = 8;

export function VirtualRows<T>({
  items,
  rowHeight,
  row,
  rowKey,
  className,
  testId,
  scrollTo,
}: {
  items: T[];
  rowHeight: number;
  row: (item: T, index: number) => ReactNode;
  rowKey: (item: T, index: number) => string;
  className?: string;
  testId?: string;
  /** An index brought into view whenever it changes. */
  scrollTo?: number | null;
}) {
  const box = useRef<HTMLDivElement>(null);
  const [view, setView] = useState({ top: 0, height: 0 });

  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const measure = () =>
      setView((v) => (v.top === el.scrollTop && v.height === el.clientHeight ? v : { top: el.scrollTop, height: el.clientHeight }));
    measure();
    el.addEventListener("scroll", measure, { passive: true });
    const ro = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(measure);
    ro?.observe(el);
    return () => {
      el.removeEventListener("scroll", measure);
      ro?.disconnect();
    };
  }, []);

  useLayoutEffect(() => {
    const el = box.current;
    if (!el || scrollTo == null || scrollTo < 0) return;
    const top = scrollTo * rowHeight;
    if (top < el.scrollTop || top + rowHeight > el.scrollTop + el.clientHeight) el.scrollTop = Math.max(0, top - rowHeight);
  }, [scrollTo, rowHeight]);

  const first = Math.max(0, Math.floor(view.top / rowHeight) - OVERSCAN);
  const count = view.height > 0 ? Math.ceil(view.height / rowHeight) + 2 * OVERSCAN : UNMEASURED_ROWS;
  const last = Math.min(items.length, first + count);
  const drawn: ReactNode[] = [];
  for (let i = first; i < last; i++)
    drawn.push(
      <div key={rowKey(items[i], i)} className="vr-row" style={{ top: i * rowHeight, height: rowHeight }}>
        {row(items[i], i)}
      </div>,
    );
  return (
    <div ref={box} className={"vr" + (className ? " " + className : "")} data-testid={testId} data-rows={items.length}>
      <div className="vr-space" style={{ height: items.length * rowHeight }}>
        {drawn}
      </div>
    </div>
  );
}
