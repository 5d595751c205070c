// The bottom bar's page-wide state: one or two panes of output tabs, which is focused, whether
// the bar shows and its height. Each project keeps its own layout in local storage; the
// height is shared by all projects.
import { pageStore, useStore } from "../stores/store";
import { pagePart } from "../pageState";
import { plainText } from "./ansi";

export interface Tab {
  kind: "logs";
  id: string;
  name: string;
}
export interface Pane {
  tabs: Tab[];
  active: string;
}
export interface BarState {
  open: boolean;
  panes: Pane[];
  focus: number;
  height: number;
}

const HEIGHT_KEY = "bottom:height";
const LEGACY_LAYOUT_KEY = "bottom:layout";
export const MIN_HEIGHT = 120;
export const MAX_HEIGHT = 700;

const emptyPane = (): Pane => ({ tabs: [], active: "" });

function storage(): Storage | null {
  try {
    return localStorage;
  } catch {
    return null;
  }
}

// Whether the bar is open lasts as long as the window's page session: a reload (the program
// reloads a page whose web process crashed) finds the bar as it was; a new window starts closed.
function session(): Storage | null {
  try {
    return sessionStorage;
  } catch {
    return null;
  }
}
const openKey = (layout: string) => layout.replace("bottom:layout:", "bottom:open:");

/** The stored height, bounded: 240 when absent, not a number or 0. */
export function readHeight(raw: string | null): number {
  const n = raw === null || raw.trim() === "" ? NaN : Number(raw);
  if (!Number.isFinite(n) || n === 0) return 240;
  return Math.round(Math.min(MAX_HEIGHT, Math.max(MIN_HEIGHT, n)));
}

/** A project's stored layout; run tabs do not survive a reload. */
export function loadLayout(raw: string | null): { panes: Pane[]; focus: number } {
  const fallback = { panes: [emptyPane()], focus: 0 };
  let parsed: unknown;
  try {
    parsed = raw === null ? null : JSON.parse(raw);
  } catch {
    return fallback;
  }
  const o = parsed as { panes?: unknown; focus?: unknown } | null;
  if (!o || typeof o !== "object" || !Array.isArray(o.panes) || !o.panes.length) return fallback;
  const panes: Pane[] = [];
  for (const p of o.panes.slice(0, 2)) {
    const tabs: Tab[] = [];
    const list = p && typeof p === "object" && Array.isArray((p as Pane).tabs) ? (p as Pane).tabs : [];
    for (const t of list) {
      if (!t || typeof t.id !== "string" || !t.id || t.id.startsWith("run-")) continue;
      if (tabs.some((x) => x.id === t.id)) continue;
      tabs.push({ kind: "logs", id: t.id, name: typeof t.name === "string" ? t.name : t.id });
    }
    if (!tabs.length) continue;
    const stored = typeof (p as Pane).active === "string" ? (p as Pane).active : "";
    panes.push({ tabs, active: tabs.some((t) => t.id === stored) ? stored : tabs[0].id });
  }
  if (!panes.length) return fallback;
  const focus = typeof o.focus === "number" && Number.isInteger(o.focus) ? o.focus : 0;
  return { panes, focus: Math.max(0, Math.min(focus, panes.length - 1)) };
}

/** The focused pane in use. */
export const focusOf = (s: Pick<BarState, "focus" | "panes">) => Math.min(s.focus, s.panes.length - 1);

// ---- The operations, as pure steps from one state to the next.

export function showTab(s: BarState, id: string, name: string): BarState {
  const f = focusOf(s);
  const panes = s.panes.map((p, i) => {
    if (i !== f) return p;
    const tabs = p.tabs.some((t) => t.id === id) ? p.tabs : [...p.tabs, { kind: "logs" as const, id, name }];
    return { tabs, active: id };
  });
  return { ...s, open: true, panes };
}

export function logsTab(s: BarState, id: string, name: string): BarState {
  if (s.open && s.panes[focusOf(s)].active === id) return { ...s, open: false };
  return showTab(s, id, name);
}

export function selectTab(s: BarState, pane: number, id: string): BarState {
  if (!s.panes[pane]) return s;
  return { ...s, focus: pane, panes: s.panes.map((p, i) => (i === pane ? { ...p, active: id } : p)) };
}

export function splitPanes(s: BarState): BarState {
  if (s.panes.length === 2) {
    const f = focusOf(s);
    return { ...s, panes: s.panes.filter((_, i) => i !== f), focus: 0 };
  }
  const first = s.panes[0];
  const tab = first.tabs.find((t) => t.id === first.active);
  if (!tab) return s;
  return { ...s, panes: [first, { tabs: [{ ...tab }], active: tab.id }], focus: 1 };
}

export function closeTabIn(s: BarState, pane: number, id: string): BarState {
  const p = s.panes[pane];
  if (!p) return s;
  const index = p.tabs.findIndex((t) => t.id === id);
  if (index < 0) return s;
  const tabs = p.tabs.filter((t) => t.id !== id);
  if (!tabs.length) {
    if (s.panes.length === 1) return { ...s, open: false, panes: [emptyPane()], focus: 0 };
    return { ...s, panes: s.panes.filter((_, i) => i !== pane), focus: 0 };
  }
  const active = p.active === id ? tabs[Math.max(0, index - 1)].id : p.active;
  return { ...s, panes: s.panes.map((x, i) => (i === pane ? { tabs, active } : x)) };
}

export function moveBetween(s: BarState, from: number, to: number, id: string, index: number): BarState {
  if (from === to || !s.panes[from] || !s.panes[to]) return s;
  const source = s.panes[from];
  const tab = source.tabs.find((t) => t.id === id);
  if (!tab) return s;
  const target = s.panes[to];
  let tabs = target.tabs;
  if (!tabs.some((t) => t.id === id)) {
    tabs = [...tabs];
    tabs.splice(Math.max(0, Math.min(index, tabs.length)), 0, tab);
  }
  const newTarget = { tabs, active: id };
  const left = source.tabs.filter((t) => t.id !== id);
  if (!left.length) return { ...s, panes: [newTarget], focus: 0 };
  const active = source.active === id ? (left[Math.max(0, index - 1)] ?? left[0]).id : source.active;
  const panes = s.panes.map((_, i) => (i === from ? { tabs: left, active } : newTarget));
  return { ...s, panes, focus: to };
}

export function moveWithin(s: BarState, pane: number, id: string, index: number): BarState {
  const p = s.panes[pane];
  if (!p) return s;
  const at = p.tabs.findIndex((t) => t.id === id);
  if (at < 0 || index < 0 || index >= p.tabs.length) return s;
  const tabs = [...p.tabs];
  const [tab] = tabs.splice(at, 1);
  tabs.splice(index, 0, tab);
  return { ...s, panes: s.panes.map((x, i) => (i === pane ? { ...x, tabs } : x)) };
}

export function toggleBar(s: BarState): BarState {
  if (s.panes.every((p) => !p.tabs.length)) return s;
  return { ...s, open: !s.open };
}

// ---- The store.

const store = pageStore<BarState>(() => ({
  open: false,
  panes: [emptyPane()],
  focus: 0,
  height: readHeight(storage()?.getItem(HEIGHT_KEY) ?? null),
}));
// The project whose layout the bar shows and stores.
const adopted = pagePart(() => ({ key: null as string | null }));

function commit(next: BarState): void {
  const layoutKey = adopted().key;
  const prev = store.get();
  if (next === prev) return;
  store.set(next);
  if (layoutKey && next.open !== prev.open) {
    try {
      session()?.setItem(openKey(layoutKey), next.open ? "1" : "0");
    } catch {
      // A reload then finds the bar closed.
    }
  }
  if (layoutKey && (next.panes !== prev.panes || next.focus !== prev.focus)) {
    try {
      storage()?.setItem(layoutKey, JSON.stringify({ panes: next.panes, focus: next.focus }));
    } catch {
      // A full storage only loses the layout.
    }
  }
}

export const bottomBar = {
  get: store.get,
  subscribe: store.subscribe,
  adopt(projectId: string): void {
    const key = `bottom:layout:${projectId}`;
    const own = adopted();
    const layoutKey = own.key;
    if (key === layoutKey) return;
    // The project left closes its bar.
    if (layoutKey) {
      try {
        session()?.setItem(openKey(layoutKey), "0");
      } catch {
        // nothing kept
      }
    }
    own.key = key;
    const st = storage();
    try {
      st?.removeItem(LEGACY_LAYOUT_KEY);
    } catch {
      // nothing to remove
    }
    const layout = loadLayout(st?.getItem(key) ?? null);
    let reopen = false;
    try {
      reopen = session()?.getItem(openKey(key)) === "1";
    } catch {
      reopen = false;
    }
    const shown = reopen && layout.panes.some((p) => p.active !== "");
    store.set({ ...store.get(), open: shown, ...layout });
  },
  logs: (id: string, name: string) => commit(logsTab(store.get(), id, name)),
  show: (id: string, name: string) => commit(showTab(store.get(), id, name)),
  select: (pane: number, id: string) => commit(selectTab(store.get(), pane, id)),
  focusPane: (pane: number) => {
    if (store.get().panes[pane] && store.get().focus !== pane) commit({ ...store.get(), focus: pane });
  },
  split: () => commit(splitPanes(store.get())),
  closeTab: (pane: number, id: string) => commit(closeTabIn(store.get(), pane, id)),
  moveTo: (from: number, to: number, id: string, index: number) => commit(moveBetween(store.get(), from, to, id, index)),
  move: (pane: number, id: string, index: number) => commit(moveWithin(store.get(), pane, id, index)),
  close: () => {
    if (store.get().open) commit({ ...store.get(), open: false });
  },
  toggle: () => commit(toggleBar(store.get())),
  resize(height: number): void {
    const h = Math.round(height);
    commit({ ...store.get(), height: h });
    try {
      storage()?.setItem(HEIGHT_KEY, String(h));
    } catch {
      // kept for this page only
    }
  },
};

export const useBottomBar = () => useStore(bottomBar);

/** Whether an id's output is the active tab of a pane of the open bar. */
export const outputShown = (s: BarState, id: string) => s.open && s.panes.some((p) => p.active === id);

/**
 * What the clipboard receives for a copied selection of several lines: a header naming the
 * buffer lines it came from, then the lines without escapes. The header anchors on the first
 * non-blank selected line, so that a blank first line does not "match" line 1.
 */
export function copyText(name: string, id: string, buffer: string[], selected: string[]): string {
  const lines = selected.map(plainText);
  const plainBuffer = buffer.map(plainText);
  let where = `${lines.length} lignes`;
  const first = lines.findIndex((l) => l.trim() !== "");
  if (first >= 0) {
    const needle = lines[first].trim();
    const found = plainBuffer.findIndex((l) => l.includes(needle));
    const a = found + 1 - first;
    if (found >= 0 && a >= 1) where = `lignes ${a}–${a + lines.length - 1} du tampon`;
  }
  return `--- ${name} · ${where} · .pellow-marsk/logs/${id}.log\n${lines.join("\n")}`;
}
