const SAFE_SCHEMES = /^(https?|ircs?|mailto|xmpp)$/i;

/** A link address is kept when it is relative or uses a safe scheme; otherwise it is emptied. */
export function safeUrl(url: string): string {
  const colon = url.indexOf(":");
  const q = url.indexOf("?");
  const hash = url.indexOf("#");
  const slash = url.indexOf("/");
  const relative = colon < 0 || (slash >= 0 && colon > slash) || (q >= 0 && colon > q) || (hash >= 0 && colon > hash);
  if (relative) return url;
  return SAFE_SCHEMES.test(url.slice(0, colon)) ? url : "";
}

/** Whether an image source points outside the page (it is then never fetched). */
export function isExternal(url: string): boolean {
  return /^[a-z][a-z0-9+.-]*:/i.test(url) || url.startsWith("//");
}

const PATH = /^[^\s:*?"<>|]+[/\\][^\s:*?"<>|]*\.[A-Za-z0-9]{1,5}$/;

export function looksLikePath(text: string): boolean {
  const s = text.trim();
  return s !== "" && s.length <= 300 && !s.includes("://") && PATH.test(s);
}

export const isTaskId = (text: string) => /^\d{14}$/.test(text);
