// An answer's Markdown cut into its top-level blocks (at blank lines outside code fences) as it
// streams: a block, once closed, is never cut again, and each new chunk is scanned from the
// last complete line only. Closed blocks are kept in groups whose arrays never change once full,
// so that a view can skip them by identity; only the open last block is drawn again.

const FENCE = /^\s{0,3}(`{3,}|~{3,})/;

/** Blocks per group: a full group is drawn once and kept. */
export const GROUP = 32;

export interface Split {
  /** The closed blocks in groups of `GROUP`; every full group keeps its identity. */
  groups: string[][];
  /** The last, still open block ("" when there is none). */
  open: string;
  /** The open block is a code fence not closed yet. */
  openFence: boolean;
}

// The block opens with a fence and holds no other fence line: all of it after that line is code.
function openedFence(block: string): boolean {
  const lines = block.split("\n");
  return FENCE.test(lines[0]) && lines.slice(1).every((l) => !FENCE.test(l));
}

interface Scan {
  fence: string | null;
  cur: string[];
}

// One line of the cut: returns the block it closes, if any.
function step(scan: Scan, line: string): string | null {
  const open = FENCE.exec(line);
  if (scan.fence) {
    if (open && open[1][0] === scan.fence[0] && open[1].length >= scan.fence.length && !line.trim().slice(open[1].length).trim())
      scan.fence = null;
  } else if (open) scan.fence = open[1];
  if (!scan.fence && !open && !line.trim() && scan.cur.length) {
    const block = scan.cur.join("\n");
    scan.cur = [];
    return block;
  }
  scan.cur.push(line);
  return null;
}

/** The whole cut at once (the same blocks `BlockSplitter` gives, for a finished text). */
export function markdownBlocks(text: string): string[] {
  const scan: Scan = { fence: null, cur: [] };
  const blocks: string[] = [];
  for (const line of text.split("\n")) {
    const b = step(scan, line);
    if (b !== null) blocks.push(b);
  }
  if (scan.cur.length) blocks.push(scan.cur.join("\n"));
  return blocks;
}

export class BlockSplitter {
  /** The last line, not ended yet. */
  private partial = "";
  private scan: Scan = { fence: null, cur: [] };
  private groups: string[][] = [];
  private last: Split = { groups: [], open: "", openFence: false };
  private text: string | null = null;

  /** The cut of `text`; a text that does not continue the last one starts over. */
  update(text: string): Split {
    if (text === this.text) return this.last;
    const prev = this.text;
    if (prev !== null && text.length >= prev.length && text.startsWith(prev)) return this.extend(text.slice(prev.length), text);
    this.reset();
    return this.extend(text, text);
  }

  /** The cut after `added` joined the text; `whole`, when known, is the text it makes. */
  extend(added: string, whole: string | null = null): Split {
    this.text = whole;
    let rest = this.partial + added;
    for (let end = rest.indexOf("\n"); end >= 0; end = rest.indexOf("\n")) {
      const b = step(this.scan, rest.slice(0, end));
      rest = rest.slice(end + 1);
      if (b !== null) this.groups = this.withBlock(this.groups, b);
    }
    this.partial = rest;
    // The partial last line, cut on a copy: it may still grow.
    const probe: Scan = { fence: this.scan.fence, cur: this.scan.cur.slice() };
    let groups = this.groups;
    const b = step(probe, this.partial);
    let open = probe.cur.join("\n");
    if (b !== null) {
      groups = this.withBlock(groups, b);
      open = "";
    }
    this.last = { groups, open, openFence: probe.fence !== null && openedFence(open) };
    return this.last;
  }

  reset(): void {
    this.text = null;
    this.partial = "";
    this.scan = { fence: null, cur: [] };
    this.groups = [];
    this.last = { groups: [], open: "", openFence: false };
  }

  // A new list whose last group has the block added (a full group is never changed).
  private withBlock(groups: string[][], block: string): string[][] {
    const lastGroup = groups[groups.length - 1];
    if (lastGroup && lastGroup.length < GROUP) return [...groups.slice(0, -1), [...lastGroup, block]];
    return [...groups, [block]];
  }
}

/** The blocks of a cut, in order: the closed ones, then the open one. */
export const allBlocks = (split: Split): string[] => [...split.groups.flat(), ...(split.open ? [split.open] : [])];

/** A block longer than this is drawn in pieces: Markdown's inline pass grows faster than its text. */
export const LONG_BLOCK = 8 * 1024;
/**
 * The open paragraph of a streaming answer is drawn in pieces of this size: each frame parses
 * its last piece only, whatever the paragraph's length.
 */
export const OPEN_PIECE = 512;
const PIECE = 2048;

/**
 * A long block cut into pieces of about `PIECE` characters, at line ends when it has several
 * lines, else after a sentence (". "). The cuts depend only on the text before them, so a block
 * that grows keeps its earlier pieces. `inline` tells that the pieces are parts of one paragraph.
 */
export function blockPieces(block: string, piece = PIECE): { pieces: string[]; inline: boolean } {
  const inline = !block.includes("\n");
  const pieces: string[] = [];
  let from = 0;
  while (block.length - from > piece) {
    const at = inline ? block.indexOf(". ", from + piece) : block.indexOf("\n", from + piece);
    if (at < 0) break;
    // A sentence keeps its full stop and leaves its space to the join; a line its line end.
    pieces.push(block.slice(from, inline ? at + 1 : at));
    from = inline ? at + 2 : at + 1;
  }
  pieces.push(block.slice(from));
  return { pieces, inline };
}

/** Lines per part of an open code fence: a full part is laid out once and kept. */
export const FENCE_PART = 32;

/**
 * An open code fence's body as it grows, cut into parts of `FENCE_PART` whole lines and the
 * lines after them: each change scans only what follows the last full part, and full parts keep
 * their strings, so that a view lays out only the last lines again.
 */
export class FenceParts {
  private body = "";
  private parts: string[] = [];
  /** Characters of the body held by full parts (with the line end after each). */
  private used = 0;

  update(body: string): { parts: string[]; tail: string } {
    if (body.length < this.body.length || !body.startsWith(this.body)) {
      this.parts = [];
      this.used = 0;
    }
    this.body = body;
    for (;;) {
      let end = this.used - 1;
      for (let n = 0; n < FENCE_PART && end < body.length; n++) {
        end = body.indexOf("\n", end + 1);
        if (end < 0) end = body.length;
      }
      if (end >= body.length) break;
      this.parts = [...this.parts, body.slice(this.used, end)];
      this.used = end + 1;
    }
    return { parts: this.parts, tail: body.slice(this.used) };
  }
}
