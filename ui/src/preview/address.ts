// Pure helpers on addresses and tab labels, shared by the strip, the address bar and the home.
import { currentWindowLabel } from "../bridge";

/** The preview window's label: this UI view's label without its "-chrome" end. */
export function previewLabel(viewLabel: string = currentWindowLabel()): string {
  return viewLabel.endsWith("-chrome") ? viewLabel.slice(0, -"-chrome".length) : viewLabel;
}

/**
 * What a submitted text opens: null for a blank text; a text without scheme gets "http://". One of
 * another scheme (ftp://) goes as it is, for the back end to refuse in words.
 */
export function addressOf(text: string): string | null {
  const typed = text.trim();
  if (!typed) return null;
  if (typed.startsWith("http://") || typed.startsWith("https://")) return typed;
  if (/^[a-z][a-z0-9+.-]*:\/\//i.test(typed)) return typed;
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

// The ports the web view never connects to (WebKit's list: mail, chat, X11 and other services a
// page must not talk to). A page there stays blank without an error of its own.
const BLOCKED_PORTS = new Set([
  1, 7, 9, 11, 13, 15, 17, 19, 20, 21, 22, 23, 25, 37, 42, 43, 53, 69, 77, 79, 87, 95, 101, 102, 103, 104, 109, 110, 111, 113, 115, 117,
  119, 123, 135, 137, 139, 143, 161, 179, 389, 427, 465, 512, 513, 514, 515, 526, 530, 531, 532, 540, 548, 554, 556, 563, 587, 601, 636,
  989, 990, 993, 995, 1719, 1720, 1723, 2049, 3659, 4045, 4190, 5060, 5061, 6000, 6566, 6665, 6666, 6667, 6668, 6669, 6679, 6697, 10080,
]);

/** The port of an http(s) address when the web view refuses it; null otherwise. */
export function blockedPort(url: string): number | null {
  try {
    const u = new URL(url);
    if (u.protocol !== "http:" && u.protocol !== "https:") return null;
    const port = u.port === "" ? (u.protocol === "http:" ? 80 : 443) : Number(u.port);
    return BLOCKED_PORTS.has(port) ? port : null;
  } catch {
    return null;
  }
}
