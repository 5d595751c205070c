// The preview window's tabs as the back end holds them, one store per UI view. The back end
// sends the whole list after every change, so the tab commands let their failures go: the
// next list shows the real state.
import { pageStore, useStore } from "../stores/store";
import { previewLabel } from "./address";
import { quietly } from "../quietly";
import { onPreviewTabs, previewApi, type Tab, type TabsState } from "./api";
import { pagePart } from "../pageState";

export type { Tab, TabsState } from "./api";

const store = pageStore<TabsState>(() => ({ tabs: [], active: 0 }));
const page = pagePart(() => ({ subscribed: false }));

const ignore = quietly("the back end sends the whole list after every change: the next one shows the real state");

function ensureSubscribed(): void {
  const own = page();
  if (own.subscribed) return;
  own.subscribed = true;
  const label = previewLabel();
  // A list sent after the question was asked is newer than its answer.
  let sent = false;
  onPreviewTabs((p) => {
    if (!p || !Array.isArray(p.tabs)) return;
    sent = true;
    store.set({ tabs: p.tabs, active: typeof p.active === "number" ? p.active : 0 });
  }).catch(ignore);
  previewApi.tabs(label).then((tabs) => {
    if (!sent && Array.isArray(tabs)) store.set({ tabs, active: store.get().active });
  }, ignore);
}

export const previewTabStore = {
  get: store.get,
  subscribe: store.subscribe,
  select(id: string): void {
    previewApi.tabSelect(previewLabel(), id).catch(ignore);
  },
  close(id: string): void {
    previewApi.tabClose(previewLabel(), id).catch(ignore);
  },
  /** An empty address opens an empty tab; the failure goes to the caller. */
  open(url: string, projectId: string): Promise<unknown> {
    return previewApi.tabOpen(previewLabel(), url, projectId);
  },
  move(id: string, to: number): void {
    previewApi.tabMove(previewLabel(), id, to).catch(ignore);
  },
  rename(id: string, name: string): void {
    previewApi.tabRename(previewLabel(), id, name).catch(ignore);
  },
};

/** The tabs, re-rendering on every change; the first use subscribes the page. */
export function usePreviewTabs(): TabsState {
  ensureSubscribed();
  return useStore(store);
}

/** The active tab, or null when the window has none. */
export function activeTab(state: TabsState): Tab | null {
  return state.tabs[state.active] ?? null;
}
