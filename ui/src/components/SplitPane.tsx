import { useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import "./SplitPane.css";

const MAIN_MIN = 320;

export function clamp(value: number, min: number, max: number): number {
  return Math.min(max, Math.max(min, value));
}

/** The stored width when it is a finite number above 0, else `initial`; then clamped. */
export function startWidth(stored: string | null, initial: number, min: number, max: number): number {
  const n = stored === null || stored.trim() === "" ? NaN : Number(stored);
  return clamp(Number.isFinite(n) && n > 0 ? n : initial, min, max);
}

/** Keeps at least 320px for the main area when the container allows it, never below `min`. */
export function fitSide(width: number, container: number, min: number): number {
  const room = container - MAIN_MIN;
  return room > 0 && width > room ? Math.max(min, room) : width;
}

function store(id: string, width: number): void {
  try {
    localStorage.setItem(`split:${id}`, String(Math.round(width)));
  } catch {
    // Not stored: the width still applies until the page reloads.
  }
}

export function SplitPane({
  id,
  children,
  min = 220,
  max = 720,
  initial = 320,
}: {
  id: string;
  children: [ReactNode, ReactNode];
  min?: number;
  max?: number;
  initial?: number;
}) {
  const container = useRef<HTMLDivElement>(null);
  const [width, setWidthState] = useState(() => {
    let stored: string | null = null;
    try {
      stored = localStorage.getItem(`split:${id}`);
    } catch {
      stored = null;
    }
    return startWidth(stored, initial, min, max);
  });
  const [dragging, setDragging] = useState(false);
  const widthRef = useRef(width);

  const setWidth = useCallback(
    (next: number) => {
      if (next === widthRef.current) return;
      widthRef.current = next;
      setWidthState(next);
      store(id, next);
    },
    [id],
  );

  useLayoutEffect(() => {
    const el = container.current;
    if (!el) return;
    const fit = () => setWidth(fitSide(widthRef.current, el.clientWidth, min));
    fit();
    if (typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(fit);
    ro.observe(el);
    return () => ro.disconnect();
  }, [min, setWidth]);

  useEffect(() => {
    if (!dragging) return;
    const move = (e: PointerEvent) => {
      const el = container.current;
      if (!el) return;
      setWidth(clamp(el.getBoundingClientRect().right - e.clientX, min, max));
    };
    const up = () => setDragging(false);
    document.body.classList.add("pm-split-resizing");
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
    window.addEventListener("pointercancel", up);
    return () => {
      document.body.classList.remove("pm-split-resizing");
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
      window.removeEventListener("pointercancel", up);
    };
  }, [dragging, min, max, setWidth]);

  return (
    <div ref={container} className="pm-split">
      <div className="pm-split-main">{children[0]}</div>
      <div
        className={"pm-split-handle" + (dragging ? " dragging" : "")}
        role="separator"
        aria-orientation="vertical"
        aria-valuenow={Math.round(width)}
        aria-valuemin={min}
        aria-valuemax={max}
        onPointerDown={(e) => {
          if (e.button !== 0) return;
          e.preventDefault();
          setDragging(true);
        }}
        onDoubleClick={() => setWidth(clamp(initial, min, max))}
      />
      <div className="pm-split-side" style={{ width }}>
        {children[1]}
      </div>
    </div>
  );
}
