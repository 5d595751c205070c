// Pure helpers on addresses and tab labels, shared by the strip, the address bar and the home.
import { currentWindowLabel } from "../bridge";

/** The preview window's label: this UI view's label without its "-chrome" end. */
export function previewLabel(viewLabel: string = currentWindowLabel()): string {
  return viewLabel.endsWith("-chrome") ? viewLabel.slice(0, -"-chrome".length) : viewLabel;
}

/** What a submitted text opens: null for a blank text; a text without scheme gets "http://". */
export function addressOf(text: string): string | null {
  const typed = text.trim();
  if (!typed) return null;
  if (typed.startsWith("http://") || typed.startsWith("https://")) return typed;
  return "http://" + typed;
}

/** The key under which two addresses name the same bookmark: no fragment, no final "/". */
export function bookmarkKey(url: string): string {
  const hash = url.indexOf("#");
  const cut = hash < 0 ? url : url.slice(0, hash);
  return cut.endsWith("/") ? cut.slice(0, -1) : cut;
}

export const sameBookmark = (a: string, b: string) => bookmarkKey(a) === bookmarkKey(b);

/** Host and path of an address; an address that does not parse is all host. */
export function hostAndPath(url: string): { host: string; path: string } {
  try {
    const u = new URL(url);
    return { host: u.host, path: u.pathname };
  } catch {
    return { host: url, path: "" };
  }
}

export interface TabLike {
  url: string;
  title: string;
  name: string;
}

/** A tab's label: the user's name, the bookmark's title, the page's title, then the address. */
export function tabLabel(tab: TabLike, bookmarkTitle: string, newTab: string): string {
  for (const text of [tab.name, bookmarkTitle, tab.title]) {
    const trimmed = text.trim();
    if (trimmed) return trimmed;
  }
  if (!tab.url) return newTab;
  try {
    const u = new URL(tab.url);
    return u.pathname === "/" ? u.host : u.pathname;
  } catch {
    return tab.url;
  }
}
