// One line of text for any failure value: what a command's rejection, an agent's error object
// or a thrown Error shows to the user. The back end's texts are put into the page's words
// (errorWords.ts); one the page does not know reads as a sentence in its language, since the
// back end's log keeps the whole text. An error object that came as JSON text (an adapter's
// failure passed on unchanged) shows its message: those are the agent's own words.
import { translate } from "../i18n";
import { ERROR_WORDS } from "./errorWords";

/** The page's words for a back-end text, or null when the table has none. */
export function backendWords(text: string): string | null {
  for (const [pattern, key, names] of ERROR_WORDS) {
    const m = pattern.exec(text);
    if (!m) continue;
    const values: Record<string, string> = {};
    names.forEach((name, i) => {
      const part = m[i + 1] ?? "";
      if (name.startsWith("reason")) values[name] = backendWords(part) ?? translate("errors.unknown");
      // A trailing note is a back-end sentence of its own, or nothing.
      else if (name.startsWith("note")) values[name] = part ? ` ${backendWords(part) ?? part}` : "";
      else values[name] = part;
    });
    return translate(key, values);
  }
  return null;
}

/**
 * Whether a failure asks for something to be installed and the program started again (the agent,
 * Node, the adapter): trying again from the page would meet it again.
 */
export function needsRestart(e: unknown): boolean {
  const text = typeof e === "string" ? e : e instanceof Error ? e.message : "";
  return /(?:, then restart pellow-marsk|Reinstall pellow-marsk; if it happens again, report it)\.$/.test(text);
}

// `peer`: the text may be a peer's own output (git, a hook, a service), worth more to the person
// as it is than any sentence the page could put in its place.
function localized(text: string, peer: boolean): string {
  return backendWords(text) ?? (peer ? text : translate("errors.unknown"));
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

/**
 * One line of text for any failure value. `peer` keeps a text the page has no words for as it
 * is (git's, a hook's or a service's own output); otherwise it reads as the page's sentence.
 */
export function errorText(e: unknown, { peer = false }: { peer?: boolean } = {}): string {
  if (typeof e === "string") {
    const message = parsedMessage(e);
    return message !== null ? localized(message, true) : localized(e, peer);
  }
  if (e instanceof Error) return localized(e.message, peer);
  if (e && typeof e === "object") {
    const text = fromObject(e as { message?: unknown; data?: { details?: unknown } });
    if (text !== null) return localized(text, true);
  }
  try {
    return JSON.stringify(e) ?? String(e);
  } catch {
    return String(e);
  }
}
