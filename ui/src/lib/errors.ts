// One line of text for any failure value: what a command's rejection, an agent's error object
// or a thrown Error shows to the user.

/** One line of text for any failure value. */
export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  if (e && typeof e === "object") {
    const o = e as { message?: unknown; data?: { details?: unknown } };
    const details = typeof o.data?.details === "string" ? o.data.details : null;
    if (typeof o.message === "string") return details && details !== o.message ? `${o.message} — ${details}` : o.message;
    if (details) return details;
  }
  try {
    return JSON.stringify(e) ?? String(e);
  } catch {
    return String(e);
  }
}
