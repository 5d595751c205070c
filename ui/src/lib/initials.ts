// Shared by the avatar monogram and the launcher's project chips.

/** "Ada Lovelace" → "AL", "Ada" → "AD", "my-app.next" → "MA", "---" → "?". */
export function initials(name: string): string {
  const pieces = name.split(/[\s\-_.]+/u).filter((p) => p !== "");
  if (pieces.length === 0) return "?";
  // Characters are code points, so a name that starts with an emoji keeps it whole.
  if (pieces.length === 1) return Array.from(pieces[0]).slice(0, 2).join("").toUpperCase();
  return (Array.from(pieces[0])[0] + Array.from(pieces[1])[0]).toUpperCase();
}

/** A stable hue (0–359) for a name: h = h × 31 + the first UTF-16 unit of each code point. */
export function nameHue(name: string): number {
  let h = 0;
  for (const c of name) h = (h * 31 + c.charCodeAt(0)) % 360;
  return h;
}
