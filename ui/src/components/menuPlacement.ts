export interface Rect {
  left: number;
  top: number;
  right: number;
  bottom: number;
  width: number;
  height: number;
}

export interface Placement {
  left: number;
  top: number;
  maxHeight: number;
  minWidth?: number;
}

const GAP = 4;
const EDGE = 8;

/** Where a menu of the given size goes, at a point or against an anchor, inside the window. */
export function placeMenu(
  menu: { width: number; height: number },
  win: { width: number; height: number },
  at: { x: number; y: number } | { anchor: Rect },
): Placement {
  let left: number;
  let top: number;
  let minWidth: number | undefined;
  if ("anchor" in at) {
    const a = at.anchor;
    const below = win.height - a.bottom - GAP - EDGE;
    const above = a.top - GAP - EDGE;
    top = menu.height <= below || below >= above ? a.bottom + GAP : a.top - menu.height - GAP;
    minWidth = a.width;
    const width = Math.max(menu.width, a.width);
    left = Math.min(a.left, win.width - width - EDGE);
  } else {
    left = at.x;
    top = at.y;
    if (left + menu.width > win.width - EDGE) left = Math.max(EDGE, at.x - menu.width);
    if (top + menu.height > win.height - EDGE) top = Math.max(EDGE, at.y - menu.height);
  }
  if (menu.height > win.height - 2 * EDGE) top = EDGE;
  return { left: Math.max(EDGE, left), top: Math.max(EDGE, top), maxHeight: win.height - 2 * EDGE, minWidth };
}
