// The notes editor's content as DOM and back: plain text (line breaks kept as text, the area
// being pre-wrap), bold runs and references drawn as pills that the caret steps over. A last
// <br> keeps an empty last line visible and is not part of the text.
import { stampless, type NotesSegment } from "../../lib/references";

export const isRefNode = (n: Node): boolean => n instanceof HTMLElement && n.dataset.path !== undefined;

export function refLabel(path: string, label?: string): string {
  if (label) return label;
  const name = path.split(/[\\/]/).filter(Boolean).pop() ?? path;
  return stampless(name);
}

export function refNode(doc: Document, path: string, label?: string): HTMLElement {
  const el = doc.createElement("span");
  el.className = "nt-ref";
  el.contentEditable = "false";
  el.dataset.path = path;
  if (label) el.dataset.label = label;
  el.textContent = refLabel(path, label);
  return el;
}

export function renderSegments(root: HTMLElement, segments: NotesSegment[]): void {
  const doc = root.ownerDocument;
  root.replaceChildren();
  for (const s of segments) {
    if (typeof s === "string") root.append(doc.createTextNode(s));
    else if ("bold" in s) {
      const b = doc.createElement("strong");
      b.textContent = s.bold;
      root.append(b);
    } else root.append(refNode(doc, s.path, s.label));
  }
  root.append(doc.createElement("br"));
}

const BLOCKS = new Set(["DIV", "P", "LI"]);

export function readSegments(root: HTMLElement): NotesSegment[] {
  const out: NotesSegment[] = [];
  const text = (t: string) => {
    if (!t) return;
    const last = out[out.length - 1];
    if (typeof last === "string") out[out.length - 1] = last + t;
    else out.push(t);
  };
  const walk = (node: Node, top: boolean) => {
    const kids = [...node.childNodes];
    kids.forEach((n, i) => {
      if (n.nodeType === Node.TEXT_NODE) text(n.nodeValue ?? "");
      else if (!(n instanceof HTMLElement)) return;
      else if (n.dataset.path !== undefined) out.push({ path: n.dataset.path, ...(n.dataset.label ? { label: n.dataset.label } : {}) });
      else if (n.tagName === "BR") {
        if (!(top && i === kids.length - 1)) text("\n");
      } else if (n.tagName === "STRONG" || n.tagName === "B") {
        const t = n.textContent ?? "";
        if (t) out.push({ bold: t });
      } else if (BLOCKS.has(n.tagName)) {
        // Blocks some edits make: each starts a line.
        const before = out.length ? out[out.length - 1] : "";
        if (out.length && !(typeof before === "string" && before.endsWith("\n"))) text("\n");
        walk(n, false);
      } else walk(n, false);
    });
  };
  walk(root, true);
  return out;
}

/** The text from the area's start to the caret (pills count with their label). */
export function textBeforeCaret(root: HTMLElement): string | null {
  const sel = root.ownerDocument.getSelection();
  if (!sel || !sel.rangeCount) return null;
  const r = sel.getRangeAt(0);
  if (!root.contains(r.startContainer)) return null;
  const before = root.ownerDocument.createRange();
  before.setStart(root, 0);
  before.setEnd(r.startContainer, r.startOffset);
  return before.toString();
}

/** Puts a node where the caret is (replacing any selection) and the caret after it. */
export function insertAtCaret(root: HTMLElement, node: Node): boolean {
  const doc = root.ownerDocument;
  const sel = doc.getSelection();
  let r: Range;
  if (sel && sel.rangeCount && root.contains(sel.getRangeAt(0).startContainer)) r = sel.getRangeAt(0);
  else {
    r = doc.createRange();
    const last = root.lastChild;
    if (last && last.nodeName === "BR") r.setStartBefore(last);
    else r.setStart(root, root.childNodes.length);
    r.collapse(true);
  }
  r.deleteContents();
  r.insertNode(node);
  r.setStartAfter(node);
  r.collapse(true);
  sel?.removeAllRanges();
  sel?.addRange(r);
  return true;
}

/** Removes `count` characters just before the caret when they sit in its text node. */
export function deleteBeforeCaret(root: HTMLElement, count: number): boolean {
  const sel = root.ownerDocument.getSelection();
  if (!sel || !sel.rangeCount) return false;
  const r = sel.getRangeAt(0);
  const node = r.startContainer;
  if (!root.contains(node) || node.nodeType !== Node.TEXT_NODE || r.startOffset < count) return false;
  const del = root.ownerDocument.createRange();
  del.setStart(node, r.startOffset - count);
  del.setEnd(node, r.startOffset);
  del.deleteContents();
  const at = root.ownerDocument.createRange();
  at.setStart(node, del.startOffset);
  at.collapse(true);
  sel.removeAllRanges();
  sel.addRange(at);
  return true;
}

/** The web address under an offset of a text, if any. */
export function linkAt(text: string, offset: number, pattern: RegExp): string | null {
  const re = new RegExp(pattern.source, "g");
  for (let m = re.exec(text); m; m = re.exec(text)) if (offset >= m.index && offset <= m.index + m[0].length) return m[0];
  return null;
}

/**
 * Ctrl+B: a selection inside one bold run takes the run back to plain text; a selection inside
 * one plain text node becomes a bold run. Answers whether anything changed.
 */
export function toggleBold(root: HTMLElement): boolean {
  const doc = root.ownerDocument;
  const sel = doc.getSelection();
  if (!sel || !sel.rangeCount) return false;
  const r = sel.getRangeAt(0);
  if (!root.contains(r.commonAncestorContainer)) return false;
  const strong = (r.commonAncestorContainer.nodeType === Node.TEXT_NODE ? r.commonAncestorContainer.parentElement : (r.commonAncestorContainer as Element))?.closest("strong, b");
  if (strong && root.contains(strong)) {
    const text = doc.createTextNode(strong.textContent ?? "");
    strong.replaceWith(text);
    const at = doc.createRange();
    at.selectNodeContents(text);
    sel.removeAllRanges();
    sel.addRange(at);
    return true;
  }
  if (r.collapsed || r.startContainer !== r.endContainer || r.startContainer.nodeType !== Node.TEXT_NODE) return false;
  const b = doc.createElement("strong");
  r.surroundContents(b);
  const at = doc.createRange();
  at.selectNodeContents(b);
  sel.removeAllRanges();
  sel.addRange(at);
  return true;
}
