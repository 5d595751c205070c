import {
  useCallback,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type MouseEvent as ReactMouseEvent,
  type ReactNode,
} from "react";
import { createPortal } from "react-dom";
import { placeMenu, type Rect } from "./menuPlacement";
import "./Menu.css";

export interface MenuItem {
  label: string;
  icon?: ReactNode;
  danger?: boolean;
  disabled?: boolean;
  onSelect: () => void;
  testId?: string;
}

export type MenuEntry = "separator" | MenuItem;

export interface MenuOptions {
  /** The menu never opens. */
  disabled?: boolean;
  /** Open below the pressed element instead of at the pointer; a second press closes it. */
  anchor?: boolean;
  head?: ReactNode;
  onClose?: () => void;
  /** A class of the menu's own, beside `pm-menu`. */
  className?: string;
}

// `origin`: the element the menu was opened on, when known.
type OpenState = { kind: "point"; x: number; y: number; origin?: Element } | { kind: "anchor"; el: HTMLElement };

interface PointerLike {
  preventDefault(): void;
  stopPropagation(): void;
  clientX: number;
  clientY: number;
  currentTarget: EventTarget | null;
}

const isItem = (e: MenuEntry | undefined): e is MenuItem => !!e && e !== "separator";

function enabledIndexes(entries: MenuEntry[]): number[] {
  const out: number[] = [];
  entries.forEach((e, i) => {
    if (isItem(e) && !e.disabled) out.push(i);
  });
  return out;
}

/** Next enabled item after `from` in `dir`, wrapping; from nothing, the first enabled item. */
export function stepHighlight(entries: MenuEntry[], from: number | null, dir: 1 | -1): number | null {
  const enabled = enabledIndexes(entries);
  if (!enabled.length) return null;
  if (from === null || !enabled.includes(from)) return enabled[0];
  const i = enabled.indexOf(from);
  return enabled[(i + dir + enabled.length) % enabled.length];
}

function rectOf(el: HTMLElement): Rect {
  const r = el.getBoundingClientRect();
  return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height };
}

function MenuView({
  entries,
  state,
  head,
  close,
  className,
}: {
  entries: MenuEntry[];
  state: OpenState;
  head?: ReactNode;
  close: () => void;
  className?: string;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const [highlight, setHighlight] = useState<number | null>(() => stepHighlight(entries, null, 1));
  const highlightRef = useRef(highlight);
  highlightRef.current = highlight;

  const choose = useCallback(
    (index: number | null) => {
      const item = index === null ? undefined : entries[index];
      if (!isItem(item) || item.disabled) return;
      close();
      item.onSelect();
    },
    [entries, close],
  );

  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const size = { width: el.offsetWidth, height: el.scrollHeight || el.offsetHeight };
    const win = { width: window.innerWidth, height: window.innerHeight };
    const at = state.kind === "anchor" ? { anchor: rectOf(state.el) } : { x: state.x, y: state.y };
    const p = placeMenu(size, win, at);
    el.style.left = `${p.left}px`;
    el.style.top = `${p.top}px`;
    el.style.maxHeight = `${p.maxHeight}px`;
    if (p.minWidth) el.style.minWidth = `${Math.min(320, Math.max(132, p.minWidth))}px`;
    el.style.visibility = "visible";
  }, [state]);

  useEffect(() => {
    if (highlight === null) return;
    const node = ref.current?.querySelector<HTMLElement>(`[data-index="${highlight}"]`);
    node?.scrollIntoView?.({ block: "nearest" });
  }, [highlight]);

  useEffect(() => {
    const anchorEl = state.kind === "anchor" ? state.el : null;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") close();
      else if (e.key === "ArrowDown") setHighlight((h) => stepHighlight(entries, h, 1));
      else if (e.key === "ArrowUp") setHighlight((h) => stepHighlight(entries, h, -1));
      else if (e.key === "Enter") choose(highlightRef.current);
      else return;
      e.preventDefault();
      e.stopPropagation();
    };
    const inside = (target: EventTarget | null) =>
      target instanceof Node && (!!ref.current?.contains(target) || !!anchorEl?.contains(target));
    const onPress = (e: Event) => {
      if (!inside(e.target)) close();
    };
    // A scroll that moves what the menu was opened on closes it; another pane scrolling by
    // itself (a stream following an answer) leaves it open. Without a known origin, any
    // scroll outside the menu closes it.
    const origin = state.kind === "anchor" ? state.el : state.origin;
    const onScroll = (e: Event) => {
      const target = e.target instanceof Document ? e.target.documentElement : e.target;
      if (!(target instanceof Node) || ref.current?.contains(target)) return;
      if (!origin || !origin.isConnected || target.contains(origin)) close();
    };
    document.addEventListener("keydown", onKey, true);
    document.addEventListener("pointerdown", onPress, true);
    document.addEventListener("scroll", onScroll, true);
    window.addEventListener("resize", close);
    window.addEventListener("blur", close);
    return () => {
      document.removeEventListener("keydown", onKey, true);
      document.removeEventListener("pointerdown", onPress, true);
      document.removeEventListener("scroll", onScroll, true);
      window.removeEventListener("resize", close);
      window.removeEventListener("blur", close);
    };
  }, [entries, state, close, choose]);

  return createPortal(
    <div
      ref={ref}
      className={"pm-menu" + (className ? ` ${className}` : "")}
      role="menu"
      data-pm-menu=""
      onContextMenu={(e) => e.preventDefault()}
      onPointerDown={(e) => e.stopPropagation()}
    >
      {head !== undefined && <div className="pm-menu-head">{head}</div>}
      {entries.map((entry, i) =>
        entry === "separator" ? (
          <div key={i} className="pm-menu-sep" role="separator" />
        ) : (
          <button
            key={i}
            type="button"
            role="menuitem"
            data-index={i}
            data-testid={entry.testId}
            aria-disabled={entry.disabled || undefined}
            disabled={entry.disabled}
            className={
              "pm-menu-item" + (entry.danger ? " danger" : "") + (entry.disabled ? " disabled" : "") + (highlight === i ? " active" : "")
            }
            onPointerEnter={() => !entry.disabled && setHighlight(i)}
            onClick={() => choose(i)}
          >
            {entry.icon !== undefined && <span className="pm-menu-icon">{entry.icon}</span>}
            <span className="pm-menu-label">{entry.label}</span>
          </button>
        ),
      )}
    </div>,
    document.body,
  );
}

/** The page's own menu, opened at the pointer or against the pressed element. */
export function useMenu(entries: MenuEntry[], options: MenuOptions = {}) {
  const [state, setState] = useState<OpenState | null>(null);
  const stateRef = useRef(state);
  stateRef.current = state;
  const onCloseRef = useRef(options.onClose);
  onCloseRef.current = options.onClose;
  const usable = !options.disabled && entries.length > 0;

  const close = useCallback(() => {
    if (!stateRef.current) return;
    stateRef.current = null;
    setState(null);
    onCloseRef.current?.();
  }, []);

  const open = useCallback(
    (e: PointerLike | ReactMouseEvent) => {
      e.preventDefault();
      e.stopPropagation();
      if (!usable) return;
      const cur = stateRef.current;
      if (options.anchor && e.currentTarget instanceof HTMLElement) {
        if (cur && cur.kind === "anchor" && cur.el === e.currentTarget) {
          close();
          return;
        }
        const next: OpenState = { kind: "anchor", el: e.currentTarget };
        stateRef.current = next;
        setState(next);
      } else {
        const origin = e.currentTarget instanceof Element ? e.currentTarget : undefined;
        const next: OpenState = { kind: "point", x: e.clientX, y: e.clientY, origin };
        stateRef.current = next;
        setState(next);
      }
    },
    [usable, options.anchor, close],
  );

  // Callers may set the entries in the same update, so only the disabled flag is checked here.
  const openAt = useCallback(
    (x: number, y: number, origin?: Element) => {
      if (options.disabled) return;
      const next: OpenState = { kind: "point", x, y, origin };
      stateRef.current = next;
      setState(next);
    },
    [options.disabled],
  );

  const menu = useMemo(
    () =>
      state && usable ? <MenuView entries={entries} state={state} head={options.head} close={close} className={options.className} /> : null,
    [state, usable, entries, options.head, close, options.className],
  );

  return { open, openAt, close, isOpen: state !== null, menu };
}

/** Opens the given entries at the pointer on a right-click anywhere in the children. */
export function ContextMenu({ options, disabled, children }: { options: MenuEntry[]; disabled?: boolean; children: ReactNode }) {
  const { open, menu } = useMenu(options, { disabled });
  return (
    <span className="pm-ctx" onContextMenu={open}>
      {children}
      {menu}
    </span>
  );
}
