// The page's one way to let a failure go: `.catch(quietly("why nothing is lost"))`. The linter
// refuses an empty handler in the program's code, so each failure let go says why here; a failure
// the person must know of (a save, a write, what they asked for) is shown instead, in an ErrorLine.

/** A rejection handler that lets the failure go; `why` tells the reader why that is right. */
export function quietly(why: string): (failure: unknown) => void {
  void why;
  return letGo;
}

function letGo(): void {
  // The reason is at the call.
}
