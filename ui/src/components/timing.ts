// User Timing marks read by the benchmarks in bench/ (through a PerformanceObserver): when a
// list changed, when its answer came, when the view committed it and when that frame was
// painted. Each name keeps only its last mark, so a long session does not fill the buffer.
export function mark(name: string): void {
  try {
    performance.clearMarks(name);
    performance.mark(name);
  } catch {
    // No User Timing here (tests): nothing to note.
  }
}

/** Marks `name` once the frame now being prepared is painted. */
export function markPainted(name: string): void {
  requestAnimationFrame(() => setTimeout(() => mark(name), 0));
}
