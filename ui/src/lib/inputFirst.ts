// A key, a click or a composition paints in the frame right after it: while one waits for that
// frame, what a stream would add to the page waits for the next. A streamed answer lays out
// new text at every frame; in the frame a key shares with it, the key's character shows only
// once that layout is done.
let waiting = false;
let since = 0;
let listening = false;

/** However long the frame takes to come (a hidden window has none), the stream waits no longer. */
const LONGEST_MS = 100;

// Whether an input still holds the stream back: until its frame has painted, or its longest.
function held(): boolean {
  if (waiting && performance.now() - since > LONGEST_MS) waiting = false;
  return waiting;
}

function onInput(): void {
  if (held()) return;
  waiting = true;
  since = performance.now();
  // The timer runs once the frame after the input has painted.
  requestAnimationFrame(() => setTimeout(() => (waiting = false), 0));
}

function listen(): void {
  listening = true;
  if (typeof window === "undefined" || typeof requestAnimationFrame !== "function") return;
  for (const type of ["keydown", "beforeinput", "pointerdown", "compositionupdate"])
    window.addEventListener(type, onInput, { capture: true, passive: true });
}

/** True while an input waits for the frame that shows it: a stream's drawing can wait a frame. */
export function inputWaiting(): boolean {
  if (!listening) listen();
  return held();
}
