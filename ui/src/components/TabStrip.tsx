import { useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { DndContext, PointerSensor, closestCenter, useSensor, useSensors, type DragEndEvent, type Modifier } from "@dnd-kit/core";
import { SortableContext, horizontalListSortingStrategy, useSortable } from "@dnd-kit/sortable";
import { ChevronDown, ChevronLeft, ChevronRight, Pencil, X } from "lucide-react";
import { useTexts } from "../i18n";
import { IconButton } from "./IconButton";
import { InlineField } from "./InlineField";
import { useMenu, type MenuEntry } from "./Menu";
import "./TabStrip.css";

export interface TabItem {
  id: string;
  label: string;
  title?: string;
  lead?: ReactNode;
  trail?: ReactNode;
}

// Tabs move along the strip only, and never past its ends.
const alongStrip: Modifier = ({ transform, draggingNodeRect, containerNodeRect }) => {
  let x = transform.x;
  if (draggingNodeRect && containerNodeRect) {
    const minX = containerNodeRect.left - draggingNodeRect.left;
    const maxX = containerNodeRect.left + containerNodeRect.width - (draggingNodeRect.left + draggingNodeRect.width);
    x = Math.min(maxX, Math.max(minX, x));
  }
  return { ...transform, x, y: 0 };
};

const stop = (e: { stopPropagation(): void }) => e.stopPropagation();

/**
 * A label cut before its last word, when that word is short: a narrow tab shortens the start
 * and keeps the end, where names made one after another differ ("Conversation number 57").
 */
export function labelEnds(label: string): { head: string; end: string } | null {
  const at = label.trimEnd().lastIndexOf(" ");
  if (at <= 0 || label.length - at > 16) return null;
  return { head: label.slice(0, at), end: label.slice(at) };
}

function Tab({
  item,
  active,
  closable,
  renaming,
  onSelect,
  onClose,
  onStartRename,
  onRenamed,
  onMenu,
  keepEnd,
}: {
  item: TabItem;
  active: boolean;
  closable: boolean;
  renaming: boolean;
  onSelect: () => void;
  onClose: () => void;
  onStartRename: (() => void) | null;
  onRenamed: (value: string | null) => void;
  onMenu: (x: number, y: number, origin: Element) => void;
  keepEnd: boolean;
}) {
  const t = useTexts();
  const ends = keepEnd ? labelEnds(item.label) : null;
  const { attributes, listeners, setNodeRef, transform, transition, isDragging } = useSortable({
    id: item.id,
    disabled: renaming,
  });
  return (
    <div
      ref={setNodeRef}
      className={"pm-tab" + (active ? " active" : "") + (isDragging ? " dragging" : "")}
      style={{
        transform: transform ? `translate3d(${Math.round(transform.x)}px, 0, 0)` : undefined,
        transition,
      }}
      title={item.title}
      data-tab-id={item.id}
      {...attributes}
      {...listeners}
      role="tab"
      aria-selected={active}
      onContextMenu={(e) => {
        e.preventDefault();
        e.stopPropagation();
        onMenu(e.clientX, e.clientY, e.currentTarget);
      }}
      onMouseDown={(e) => {
        if (e.button === 1) e.preventDefault();
      }}
      onAuxClick={(e) => {
        if (e.button === 1 && closable) {
          e.preventDefault();
          onClose();
        }
      }}
    >
      {item.lead !== undefined && (
        <span className="pm-tab-lead" onPointerDown={stop}>
          {item.lead}
        </span>
      )}
      {renaming ? (
        <InlineField name={item.label} className="pm-tab-rename" onEnd={onRenamed} />
      ) : (
        <button
          type="button"
          className="pm-tab-label"
          tabIndex={-1}
          onClick={onSelect}
          onDoubleClick={(e) => {
            if (!onStartRename) return;
            e.stopPropagation();
            onStartRename();
          }}
        >
          {ends ? (
            <>
              <span className="pm-tab-head">{ends.head}</span>
              <span className="pm-tab-end">{ends.end}</span>
            </>
          ) : (
            item.label
          )}
        </button>
      )}
      {item.trail !== undefined && (
        <span className="pm-tab-trail" onPointerDown={stop}>
          {item.trail}
        </span>
      )}
      {closable && (
        <IconButton
          className="pm-tab-close"
          label={t("app.closeTab")}
          onPointerDown={stop}
          onClick={(e) => {
            e.stopPropagation();
            onClose();
          }}
        >
          <X size={12} strokeWidth={1.75} />
        </IconButton>
      )}
    </div>
  );
}

/** How a dragged tab looks, for callers that draw the drag overlay themselves. */
export function TabGhost({ item }: { item: Pick<TabItem, "label" | "lead"> }) {
  return (
    <div className="pm-tab-ghost">
      {item.lead !== undefined && <span className="pm-tab-lead">{item.lead}</span>}
      <span className="pm-tab-ghost-label">{item.label}</span>
    </div>
  );
}

export function TabStrip({
  items,
  active,
  closable = true,
  onSelect,
  onClose,
  onReorder,
  onRename,
  menuOf,
  onCreate,
  children,
  className,
  shared = false,
  scrolls = false,
}: {
  items: TabItem[];
  active: string | null | undefined;
  closable?: boolean;
  onSelect: (id: string) => void;
  onClose: (id: string) => void;
  onReorder: (id: string, index: number) => void;
  onRename?: (id: string, label: string) => void;
  menuOf?: (id: string) => MenuEntry[];
  onCreate?: () => void;
  children?: ReactNode;
  className?: string;
  shared?: boolean;
  /**
   * Tabs keep a readable width and the strip scrolls (wheel and arrows) instead of squeezing
   * them, with a list of every tab for those out of sight.
   */
  scrolls?: boolean;
}) {
  const t = useTexts();
  const [renaming, setRenaming] = useState<string | null>(null);
  const [menuTab, setMenuTab] = useState<string | null>(null);
  const sensors = useSensors(useSensor(PointerSensor, { activationConstraint: { distance: 4 } }));

  const entriesFor = (id: string): MenuEntry[] => {
    const index = items.findIndex((i) => i.id === id);
    if (index < 0) return [];
    const entries: MenuEntry[] = [];
    if (onRename)
      entries.push({ label: t("launcher.rename"), icon: <Pencil size={13} strokeWidth={1.75} />, onSelect: () => setRenaming(id) });
    if (menuOf) entries.push(...menuOf(id));
    if (closable) {
      if (entries.length) entries.push("separator");
      entries.push({ label: t("common.close"), icon: <X size={13} strokeWidth={1.75} />, onSelect: () => onClose(id) });
      if (items.length > 1) {
        const others = items.filter((i) => i.id !== id).map((i) => i.id);
        entries.push({ label: t("app.closeOthers"), onSelect: () => others.forEach((o) => onClose(o)) });
      }
      if (index < items.length - 1) {
        const right = items.slice(index + 1).map((i) => i.id);
        entries.push({ label: t("app.closeRight"), onSelect: () => right.forEach((o) => onClose(o)) });
      }
    }
    return entries;
  };
  const entries = menuTab === null ? [] : entriesFor(menuTab);
  const menu = useMenu(entries, { onClose: () => setMenuTab(null) });

  const onDragEnd = (e: DragEndEvent) => {
    const over = e.over?.id;
    if (over === undefined || over === e.active.id) return;
    const to = items.findIndex((i) => i.id === over);
    if (to >= 0) onReorder(String(e.active.id), to);
  };

  const scroller = useRef<HTMLDivElement>(null);
  const [ends, setEnds] = useState({ left: false, right: false });
  const measure = useCallback(() => {
    const el = scroller.current;
    if (!el || !scrolls) return;
    const left = el.scrollLeft > 1;
    const right = el.scrollLeft + el.clientWidth < el.scrollWidth - 1;
    setEnds((cur) => (cur.left === left && cur.right === right ? cur : { left, right }));
  }, [scrolls]);
  useLayoutEffect(measure, [measure, items.length]);
  useEffect(() => {
    const el = scroller.current;
    if (!el || !scrolls || typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, [measure, scrolls]);
  // The active tab is brought into sight.
  useEffect(() => {
    if (!scrolls || !active) return;
    const tabs = scroller.current?.querySelectorAll<HTMLElement>("[data-tab-id]") ?? [];
    const tab = [...tabs].find((e) => e.getAttribute("data-tab-id") === active);
    tab?.scrollIntoView?.({ block: "nearest", inline: "nearest" });
  }, [scrolls, active]);
  const scrollBy = (dx: number) => {
    const el = scroller.current;
    if (el) el.scrollBy?.({ left: dx, behavior: "smooth" });
  };
  const listEntries: MenuEntry[] = scrolls ? items.map((i) => ({ label: i.label, onSelect: () => onSelect(i.id) })) : [];
  const list = useMenu(listEntries, { anchor: true, className: "pm-tabs-list" });

  const strip = (
    <div
      ref={scroller}
      className={"pm-tabs" + (scrolls ? " scrolls" : "") + (className && !scrolls ? ` ${className}` : "")}
      onScroll={scrolls ? measure : undefined}
      onWheel={
        scrolls
          ? (e) => {
              const el = scroller.current;
              if (!el || el.scrollWidth <= el.clientWidth) return;
              el.scrollLeft += Math.abs(e.deltaX) > Math.abs(e.deltaY) ? e.deltaX : e.deltaY;
            }
          : undefined
      }
      role="tablist"
      onDoubleClick={(e) => {
        if (onCreate && (e.target === e.currentTarget || (e.target as HTMLElement).classList.contains("pm-tabs-fill"))) onCreate();
      }}
    >
      <SortableContext items={items.map((i) => i.id)} strategy={horizontalListSortingStrategy}>
        {items.map((item) => (
          <Tab
            key={item.id}
            item={item}
            active={item.id === active}
            closable={closable}
            renaming={renaming === item.id}
            onSelect={() => onSelect(item.id)}
            onClose={() => onClose(item.id)}
            onStartRename={onRename ? () => setRenaming(item.id) : null}
            keepEnd={scrolls}
            onRenamed={(value) => {
              setRenaming(null);
              if (value !== null) onRename?.(item.id, value);
            }}
            onMenu={(x, y, origin) => {
              if (!entriesFor(item.id).length) return;
              setMenuTab(item.id);
              menu.openAt(x, y, origin);
            }}
          />
        ))}
      </SortableContext>
      {children}
      <div className="pm-tabs-fill" />
      {menu.menu}
    </div>
  );

  const body = scrolls ? (
    <div className={"pm-tabs-wrap" + (className ? ` ${className}` : "")}>
      {ends.left && (
        <IconButton className="pm-tabs-arrow" label={t("app.tabsLeft")} onClick={() => scrollBy(-160)} data-testid="tabs-left">
          <ChevronLeft size={13} strokeWidth={1.75} />
        </IconButton>
      )}
      {strip}
      {ends.right && (
        <IconButton className="pm-tabs-arrow" label={t("app.tabsRight")} onClick={() => scrollBy(160)} data-testid="tabs-right">
          <ChevronRight size={13} strokeWidth={1.75} />
        </IconButton>
      )}
      {(ends.left || ends.right) && (
        <IconButton className="pm-tabs-arrow" label={t("app.allTabs")} onClick={list.open} data-testid="tabs-list">
          <ChevronDown size={13} strokeWidth={1.75} />
        </IconButton>
      )}
      {list.menu}
    </div>
  ) : (
    strip
  );

  if (shared) return body;
  return (
    <DndContext sensors={sensors} collisionDetection={closestCenter} modifiers={[alongStrip]} onDragEnd={onDragEnd}>
      {body}
    </DndContext>
  );
}
