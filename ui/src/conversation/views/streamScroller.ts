// The element that scrolls a stream carries this attribute: what is drawn only near the view
// observes it as its root, since a margin widens only the root (with the window as root, the
// scroller's own edge would cut at once what scrolled out of it).
export const STREAM_SCROLLER = "data-stream-scroller";

/** The scroller `node` is drawn in, or null (the window) outside a stream's scroller. */
export const streamScrollerOf = (node: Element): Element | null => node.closest(`[${STREAM_SCROLLER}]`);
