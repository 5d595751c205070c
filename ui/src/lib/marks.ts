// Where the page's own time goes while an answer streams: measures of the Markdown's parse, the
// answer's render and commit, and each read of the layout, in the page's performance timeline
// under "pm:" names. Only while `window.__pmMarks` is set (a benchmark sets it and reads them):
// the timeline keeps every measure, and a long session would pile them up.

/** The measure names. */
export type Mark = "pm:parse" | "pm:commit" | "pm:layout";

export function marking(): boolean {
  return typeof window !== "undefined" && (window as { __pmMarks?: boolean }).__pmMarks === true;
}

/** Records `name` from `start` (a performance.now() time) for `ms`, or until now. */
export function measure(name: Mark, start: number, ms?: number): void {
  if (!marking()) return;
  try {
    performance.measure(name, { start, duration: ms ?? performance.now() - start });
  } catch {
    // A timeline without user timing's options: nothing is measured.
  }
}
