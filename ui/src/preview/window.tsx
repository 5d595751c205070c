// What the preview window offers the parts mounted into it (annotation, captures sidebar,
// resolution and séance): the window's state through `usePreviewWindow`, and the places in
// `previewParts` where they draw. Each part replaces its entry when it lands; a null entry
// draws nothing.
import { createContext, useContext, type ComponentType } from "react";
import type { Tab } from "./previewTabStore";

/** The page area in the UI view's CSS pixels, as last sent with `preview_bounds`. */
export interface AreaRect {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface PreviewWindow {
  /** The preview window's label, taken by every preview command. */
  label: string;
  projectId: string;
  /** The active tab, or null when the window has none. */
  tab: Tab | null;
  /** The active tab's address, else the window's first address. */
  url: string;
  /** The active tab is an empty tab (no page web view). */
  home: boolean;
  /** The page area last reported, or null before the first report. */
  area: AreaRect | null;
  /** Loads an address in the active tab, as the address bar does; a failure goes to the error line. */
  navigate(url: string): Promise<void>;
  /** Puts a text on the error line (null clears it). */
  setError(text: string | null): void;
  /** The captures sidebar (300 px at the right of the page area). */
  sidebarOpen: boolean;
  setSidebarOpen(open: boolean): void;
}

export const PreviewWindowContext = createContext<PreviewWindow | null>(null);

export function usePreviewWindow(): PreviewWindow {
  const w = useContext(PreviewWindowContext);
  if (!w) throw new Error("usePreviewWindow outside a preview window");
  return w;
}

export const previewParts: {
  /** Buttons at the end of the address bar: microphone, séance, pins, captures. */
  AddressTools: ComponentType | null;
  /** The captures sidebar's content, drawn in a 300 px column while `sidebarOpen`. */
  Sidebar: ComponentType | null;
  /** Strips above the error line: the agent's question, the queue notice. */
  StripsAbove: ComponentType | null;
  /** Strips below the error line: the transcription counter. */
  StripsBelow: ComponentType | null;
  /** Anything else the window must hold while shown (event subscriptions, an overlay). */
  Overlay: ComponentType | null;
} = {
  AddressTools: null,
  Sidebar: null,
  StripsAbove: null,
  StripsBelow: null,
  Overlay: null,
};

/** The sidebar's width: the page area narrows by this much when it opens. */
export const SIDEBAR_WIDTH = 300;
