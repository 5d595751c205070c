/**
 * Runs `job` when the page is idle, at most `within` ms later; where the web view has no idle
 * callbacks, after `otherwise` ms. Answers the cancel.
 */
export function whenIdle(job: () => void, { within = 2000, otherwise = 0 } = {}): () => void {
  const w = window as Window & {
    requestIdleCallback?: (fn: () => void, o?: { timeout: number }) => number;
    cancelIdleCallback?: (id: number) => void;
  };
  if (typeof w.requestIdleCallback === "function" && typeof w.cancelIdleCallback === "function") {
    const id = w.requestIdleCallback(job, { timeout: within });
    return () => w.cancelIdleCallback!(id);
  }
  const id = window.setTimeout(job, otherwise);
  return () => window.clearTimeout(id);
}
