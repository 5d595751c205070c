// One line of text for any failure value: what a command's rejection, an agent's error object
// or a thrown Error shows to the user. An error object that came as JSON text (an adapter's
// failure passed on unchanged) shows its message; the back end's log keeps the whole of it.
// The back end's own French texts follow the page's language.
import { translate } from "../i18n";

// Back-end texts the page shows, with the key of their words in the page's language.
const BACKEND: Array<[RegExp, string, string[]]> = [
  [/^session introuvable$/, "errors.sessionMissing", []],
  [/^suppression impossible : (.*)$/s, "errors.cannotDelete", ["reason"]],
  [/^aucune session ouverte pour cette conversation$/, "errors.noSession", []],
  [/^aucune demande de permission en attente : (\d+)$/, "errors.noPermission", ["id"]],
];

function localized(text: string): string {
  for (const [pattern, key, names] of BACKEND) {
    const m = pattern.exec(text);
    if (m) return translate(key, Object.fromEntries(names.map((n, i) => [n, m[i + 1]])));
  }
  return text;
}

function fromObject(o: { message?: unknown; data?: { details?: unknown } }): string | null {
  const details = typeof o.data?.details === "string" ? o.data.details : null;
  if (typeof o.message === "string") return details && details !== o.message ? `${o.message} — ${details}` : o.message;
  return details;
}

// A JSON object in text form with a message, else null.
function parsedMessage(text: string): string | null {
  if (!text.startsWith("{")) return null;
  try {
    const v = JSON.parse(text);
    return v && typeof v === "object" && !Array.isArray(v) ? fromObject(v) : null;
  } catch {
    return null;
  }
}

/** One line of text for any failure value. */
export function errorText(e: unknown): string {
  if (typeof e === "string") return localized(parsedMessage(e) ?? e);
  if (e instanceof Error) return localized(e.message);
  if (e && typeof e === "object") {
    const text = fromObject(e as { message?: unknown; data?: { details?: unknown } });
    if (text !== null) return localized(text);
  }
  try {
    return JSON.stringify(e) ?? String(e);
  } catch {
    return String(e);
  }
}
