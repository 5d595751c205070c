// Find in page: every match of a query in an element's text, the current one scrolled into
// view, both marked with named highlights where the web view has them.

interface HighlightRegistry {
  set(name: string, value: unknown): void;
  delete(name: string): void;
}

function registry(): { reg: HighlightRegistry; Highlight: new (...r: Range[]) => unknown } | null {
  const css = (globalThis as { CSS?: { highlights?: HighlightRegistry } }).CSS;
  const Highlight = (globalThis as { Highlight?: new (...r: Range[]) => unknown }).Highlight;
  return css?.highlights && Highlight ? { reg: css.highlights, Highlight } : null;
}

export function clearFind(): void {
  const r = registry();
  if (!r) return;
  r.reg.delete("find-all");
  r.reg.delete("find-at");
}

export function findInPage(root: Element | null, query: string, index: number): { count: number; at: number } {
  if (!root) return { count: 0, at: 0 };
  const matches: Range[] = [];
  const q = query.toLowerCase();
  if (q) {
    const walker = root.ownerDocument.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const text = (node.nodeValue ?? "").toLowerCase();
      for (let i = text.indexOf(q); i >= 0; i = text.indexOf(q, i + q.length)) {
        const range = root.ownerDocument.createRange();
        range.setStart(node, i);
        range.setEnd(node, i + q.length);
        matches.push(range);
      }
    }
  }
  if (!matches.length) {
    clearFind();
    return { count: 0, at: 0 };
  }
  const count = matches.length;
  const at = ((index % count) + count) % count;
  const r = registry();
  if (r) {
    const others = matches.filter((_, i) => i !== at);
    if (others.length) r.reg.set("find-all", new r.Highlight(...others));
    else r.reg.delete("find-all");
    r.reg.set("find-at", new r.Highlight(matches[at]));
  }
  const el = matches[at].startContainer.parentElement;
  el?.scrollIntoView?.({ block: "nearest", inline: "nearest" });
  return { count, at };
}
