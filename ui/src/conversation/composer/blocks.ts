// Moving, duplicating and cutting whole blocks (paragraphs and stored texts) with the keyboard.
import {
  $createNodeSelection,
  $createParagraphNode,
  $getRoot,
  $getSelection,
  $isElementNode,
  $isLineBreakNode,
  $isNodeSelection,
  $isRangeSelection,
  $isRootNode,
  $parseSerializedNode,
  $setSelection,
  type LexicalNode,
  type PointType,
  type SerializedLexicalNode,
} from "lexical";

/** Every top-level paragraph holding line breaks becomes one paragraph per line. */
export function $splitLines(): void {
  for (const block of $getRoot().getChildren()) {
    if (!$isElementNode(block) || !block.getChildren().some($isLineBreakNode)) continue;
    let current = block;
    for (const child of block.getChildren()) {
      if ($isLineBreakNode(child)) {
        const next = $createParagraphNode();
        current.insertAfter(next);
        current = next;
        child.remove();
      } else if (current !== block) {
        current.append(child);
      }
    }
  }
}

function topIndex(point: PointType): number {
  const root = $getRoot();
  const node = point.getNode();
  if ($isRootNode(node)) return Math.max(0, Math.min(point.offset, root.getChildrenSize() - 1));
  const top = node.getTopLevelElement() ?? node;
  return top.getIndexWithinParent();
}

/** The selected top-level blocks as a range of indexes, or null without a selection. */
export function $selectedRange(): { from: number; to: number } | null {
  const sel = $getSelection();
  if ($isRangeSelection(sel)) {
    const a = topIndex(sel.anchor);
    const b = topIndex(sel.focus);
    return { from: Math.min(a, b), to: Math.max(a, b) };
  }
  if ($isNodeSelection(sel)) {
    const ids = sel
      .getNodes()
      .map((n) => (n.getTopLevelElement() ?? n).getIndexWithinParent())
      .filter((i) => i >= 0);
    if (!ids.length) return null;
    return { from: Math.min(...ids), to: Math.max(...ids) };
  }
  return null;
}

function deepJSON(node: LexicalNode): SerializedLexicalNode {
  const json = node.exportJSON() as SerializedLexicalNode & { children?: SerializedLexicalNode[] };
  if ($isElementNode(node)) json.children = node.getChildren().map(deepJSON);
  return json;
}

/** Moves the selected blocks one place up (-1) or down (1); nothing at the document's edges. */
export function $moveBlocks(dir: -1 | 1): boolean {
  $splitLines();
  const range = $selectedRange();
  if (!range) return false;
  const blocks = $getRoot().getChildren();
  if (dir < 0) {
    if (range.from === 0) return false;
    blocks[range.to].insertAfter(blocks[range.from - 1]);
  } else {
    if (range.to >= blocks.length - 1) return false;
    blocks[range.from].insertBefore(blocks[range.to + 1]);
  }
  return true;
}

/** Clones the selected blocks just above (-1) or just below (1) them. */
export function $duplicateBlocks(dir: -1 | 1): boolean {
  $splitLines();
  const range = $selectedRange();
  if (!range) return false;
  const blocks = $getRoot()
    .getChildren()
    .slice(range.from, range.to + 1);
  const clones = blocks.map((b) => $parseSerializedNode(deepJSON(b)));
  if (dir < 0) for (const c of clones) blocks[0].insertBefore(c);
  else {
    let at = blocks[blocks.length - 1];
    for (const c of clones) {
      at.insertAfter(c);
      at = c;
    }
  }
  return true;
}

/** The first selected block and its text, as cutting it would take it. */
export function $blockToCut(): { key: string; text: string } | null {
  $splitLines();
  const range = $selectedRange();
  if (!range) return null;
  const block = $getRoot().getChildAtIndex(range.from);
  return block ? { key: block.getKey(), text: block.getTextContent() + "\n" } : null;
}

/** Removes a block; the caret goes where it stood, into a fresh paragraph when none is left. */
export function $removeBlock(block: LexicalNode): void {
  const root = $getRoot();
  const index = block.getIndexWithinParent();
  block.remove();
  if (root.getChildrenSize() === 0) {
    const p = $createParagraphNode();
    root.append(p);
    p.select();
    return;
  }
  const next = root.getChildAtIndex(Math.min(index, root.getChildrenSize() - 1));
  if ($isElementNode(next)) next.selectStart();
  else if (next) {
    const sel = $createNodeSelection();
    sel.add(next.getKey());
    $setSelection(sel);
  }
}
