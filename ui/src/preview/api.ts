// The commands of the preview window: its tabs, the page laid over its area, and the project's
// bookmarks. Each passes the command's result or error text unchanged.
import { invoke, listen } from "../bridge";

export interface Bookmark {
  url: string;
  title: string;
}

export interface Tab {
  id: string;
  url: string;
  title: string;
  name: string;
  home: boolean;
}

export interface TabsState {
  tabs: Tab[];
  active: number;
}

/** What the annotation layer of a shown page reports; "ready" comes with the page's title. */
export interface AnnotatePayload {
  project?: unknown;
  tab?: unknown;
  phase?: unknown;
  title?: unknown;
  [key: string]: unknown;
}

export interface PageArea {
  x: number;
  y: number;
  width: number;
  height: number;
}

export const previewApi = {
  history: (label: string, action: "back" | "forward" | "reload") => invoke<null>("preview_history", { label, action }),
  navigate: (label: string, url: string) => invoke<null>("preview_navigate", { label, url }),
  bounds: (label: string, rect: PageArea) => invoke<null>("preview_bounds", { label, ...rect }),

  tabs: (label: string) => invoke<Tab[]>("preview_tabs", { label }),
  tabSelect: (label: string, id: string) => invoke<null>("preview_tab_select", { label, id }),
  tabClose: (label: string, id: string) => invoke<null>("preview_tab_close", { label, id }),
  /** An empty address opens an empty tab. */
  tabOpen: (label: string, url: string, projectId: string) => invoke<unknown>("preview_tab_open", { label, url, projectId }),
  /** Stops a download under way of the window's tab `tab`; its partial file goes. */
  downloadCancel: (label: string, tab: string, id: string) => invoke<null>("preview_download_cancel", { label, tab, id }),
  tabMove: (label: string, id: string, to: number) => invoke<null>("preview_tab_move", { label, id, to }),
  tabRename: (label: string, id: string, name: string) => invoke<null>("preview_tab_rename", { label, id, name }),
  tabTitle: (label: string, id: string, title: string) => invoke<null>("preview_tab_title", { label, id, title }),

  // Each bookmark command answers the whole list as it now stands.
  bookmarks: (projectId: string) => invoke<Bookmark[]>("bookmarks_list", { projectId }),
  bookmarkAdd: (projectId: string, url: string, title: string) => invoke<Bookmark[]>("bookmark_add", { projectId, url, title }),
  bookmarkRename: (projectId: string, url: string, title: string) => invoke<Bookmark[]>("bookmark_rename", { projectId, url, title }),
  bookmarkRemove: (projectId: string, url: string) => invoke<Bookmark[]>("bookmark_remove", { projectId, url }),
};

// The whole tab list after every change, and the reports of the shown pages.
export const onPreviewTabs = (fn: (p: TabsState) => void) => listen<TabsState>("preview://tabs", (ev) => fn(ev.payload));
export const onPageAnnotate = (fn: (p: AnnotatePayload) => void) => listen<AnnotatePayload>("preview://annotate", (ev) => fn(ev.payload));

/** A page of the window that could not be loaded: its tab, its address and the kind of failure. */
export interface LoadFailure {
  tab: string;
  url: string;
  kind: "refused" | "host" | "timeout" | "tls" | "other";
}
export const onPageLoadFailed = (fn: (p: LoadFailure) => void) => listen<LoadFailure>("preview://load-failed", (ev) => fn(ev.payload));

/** A download a page's press started, once the person chose where it goes: each step of it. */
export interface DownloadStep {
  tab: string;
  id: string;
  name: string;
  path: string;
  /** `path` lies in the desktop's Downloads folder. */
  inDownloads: boolean;
  received: number;
  /** 0 when the size is not known. */
  total: number;
  state: "running" | "done" | "failed" | "cancelled";
}
export const onPageDownload = (fn: (p: DownloadStep) => void) => listen<DownloadStep>("preview://download", (ev) => fn(ev.payload));
