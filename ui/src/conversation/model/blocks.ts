// An answer's Markdown cut as it streams into top-level blocks (at blank lines and around code
// fences), and each block into pieces parsed on their own: a frame scans only the characters
// that arrived and parses only the piece they joined. A piece, once sealed, keeps its string,
// and a block that closes keeps the pieces it had while open, so that a view built on them
// never parses them again. Pieces are cut only where no inline construct (a code span, an
// emphasis, a link) is open, so the pieces read as the whole block does.

const FENCE = /^( {0,3})(`{3,}|~{3,})(.*)$/;
const FENCE_OPEN = /^ {0,3}(`{3}|~{3})/;

/** Blocks per group, and pieces per part of a block: a full one is drawn once and kept. */
export const GROUP = 32;
/** A block's pending piece is sealed once it is this long, at the next place a cut is sound. */
export const PIECE = 1024;
/** Past this, a piece is sealed at the next space whatever is open in it (a stray `*` or `[`). */
export const HARD_PIECE = 16 * 1024;
/** A run of text this long with no white space, or a code or table line this long, is cut
 * wherever it stands (never in a surrogate pair): WebKit lays out a word broken across lines at
 * several times the cost of as many words, so such a line is drawn in pieces of this size. */
export const LINE_PIECE = 8 * 1024;
/** A block's part holds at most this many characters (a part of pieces near the view is laid
 * out as a whole, and a paragraph's part flows as one). */
export const PART_CHARS = 32 * 1024;
/** A table's pieces are shorter: parsing a table's rows costs more than a paragraph's text. */
export const TABLE_PIECE = 256;
/** Lines per piece of a code fence. */
export const FENCE_PART = 32;

export interface MdBlock {
  /** The pieces in parts of `GROUP`; full parts keep their identity. An open block's last piece still grows. */
  parts: string[][];
  /** A table's header and delimiter lines, which every piece of its rows is parsed after. */
  head: string;
  /** A code fence: its opening line's marker and language; its pieces are the body's lines. */
  fence: { mark: string; lang: string } | null;
  open: boolean;
  /** Its pieces all continue one paragraph: drawn, they flow as one. */
  flow: boolean;
}

export interface Split {
  /** The blocks in groups of `GROUP`, the open one last; every full group keeps its identity. */
  groups: MdBlock[][];
}

const LIST_ITEM = /^ {0,3}([*+-]|\d{1,9}[.)])([ \t]|$)/;
// A line that would begin a different block when parsed first: never the first line of a piece.
const BLOCK_START = /^( {2,}|\t| {0,3}([#>|<]|[*+-=_~`]|\d{1,9}[.)]))/;
const DELIMITER_ROW = /^ {0,3}\|?\s*:?-+:?\s*(\|\s*:?-+:?\s*)*\|?\s*$/;
const SPACE = /\s/;
const PUNCT = /[\p{P}\p{S}]/u;
const LETTER = /\p{L}/u;

const blank = (line: string) => !line.trim();

/**
 * What is open in a piece's inline text: code spans (by backtick run), emphasis and strike
 * openers (by CommonMark's flanking rules), link text and link destinations. Fed each character
 * once; `neutral()` tells that a piece may end here.
 */
export class InlineState {
  private code = 0;
  private ticks = 0;
  private delim = "";
  private delimLen = 0;
  private before = "\n";
  private prev = "\n";
  private escaped = false;
  private openers: Record<string, number> = { "*": 0, _: 0, "~": 0 };
  private bracket = 0;
  private paren = 0;
  private closedBracket = false;

  reset(): void {
    this.code = this.ticks = this.delimLen = this.bracket = this.paren = 0;
    this.delim = "";
    this.before = this.prev = "\n";
    this.escaped = this.closedBracket = false;
    this.openers = { "*": 0, _: 0, "~": 0 };
  }

  neutral(): boolean {
    const o = this.openers;
    return !this.code && !this.ticks && !this.delimLen && !this.escaped && !o["*"] && !o._ && !o["~"] && !this.bracket && !this.paren;
  }

  feed(c: string): void {
    if (this.ticks) {
      if (c === "`") {
        this.ticks++;
        this.prev = c;
        return;
      }
      if (!this.code) this.code = this.ticks;
      else if (this.code === this.ticks) this.code = 0;
      this.ticks = 0;
    }
    if (this.code) {
      if (c === "`") this.ticks = 1;
      this.prev = c;
      return;
    }
    if (this.delimLen) {
      if (c === this.delim) {
        this.delimLen++;
        this.prev = c;
        return;
      }
      this.endRun(c);
    }
    const afterBracket = this.closedBracket;
    this.closedBracket = false;
    if (this.escaped) {
      this.escaped = false;
      this.prev = c;
      return;
    }
    switch (c) {
      case "\\":
        this.escaped = true;
        break;
      case "`":
        this.ticks = 1;
        break;
      case "*":
      case "_":
      case "~":
        this.delim = c;
        this.delimLen = 1;
        this.before = this.prev;
        break;
      case "[":
        this.bracket++;
        break;
      case "]":
        if (this.bracket) {
          this.bracket--;
          this.closedBracket = true;
        }
        break;
      case "(":
        if (afterBracket || this.paren) this.paren++;
        break;
      case ")":
        if (this.paren) this.paren--;
        break;
    }
    this.prev = c;
  }

  // A run of `*`, `_` or `~` ended before `next`: an opener, a closer, or neither.
  private endRun(next: string): void {
    const b = this.before;
    const left = !SPACE.test(next) && (!PUNCT.test(next) || SPACE.test(b) || PUNCT.test(b));
    const right = !SPACE.test(b) && (!PUNCT.test(b) || SPACE.test(next) || PUNCT.test(next));
    const under = this.delim === "_";
    const canOpen = left && (!under || !right || PUNCT.test(b));
    const canClose = right && (!under || !left || PUNCT.test(next));
    if (canClose && this.openers[this.delim] > 0) this.openers[this.delim]--;
    else if (canOpen) this.openers[this.delim]++;
    this.delimLen = 0;
  }
}

type Context = "para" | "list" | "quote" | "table";

const contextOf = (line: string): Context => (LIST_ITEM.test(line) ? "list" : /^ {0,3}>/.test(line) ? "quote" : "para");

interface Building {
  fence: { mark: string; lang: string; indent: number } | null;
  head: string;
  context: Context;
  /** Sealed pieces in parts of `GROUP`. */
  parts: string[][];
  /** Complete lines of the pending piece (a fence's with their line ends). */
  piece: string;
  lines: number;
  /** The block's first line, until its second tells whether it is a table. */
  first: string | null;
  inline: InlineState;
  /** The inline state was neutral where the current line began. */
  neutralAtLine: boolean;
  /** The last complete line ended with a hard break (two spaces or a backslash). */
  hardBreak: boolean;
  /** Some line of it began something other than a paragraph's text (a list item, a quote). */
  mixed: boolean;
  /** Characters since the last white space in the pending piece. */
  solid: number;
}

export class BlockSplitter {
  private groups: MdBlock[][] = [];
  private cur: Building | null = null;
  /** The current line (what of it was not sealed into a piece), not ended yet. */
  private line = "";
  /** Characters of `line` fed to the inline state. */
  private fed = 0;
  /** Part of the current line went into a sealed piece already. */
  private lineCut = false;
  /** The current line is white space so far. */
  private lineBlank = true;
  private last: Split = { groups: [] };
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
    if (!added) return this.last;
    let from = 0;
    for (let end = added.indexOf("\n"); end >= 0; end = added.indexOf("\n", from)) {
      this.grow(added.slice(from, end));
      this.endLine();
      from = end + 1;
    }
    if (from < added.length) this.grow(added.slice(from));
    this.last = this.split();
    return this.last;
  }

  reset(): void {
    this.text = null;
    this.groups = [];
    this.cur = null;
    this.line = "";
    this.fed = 0;
    this.lineCut = false;
    this.lineBlank = true;
    this.last = { groups: [] };
  }

  // Characters of the current line arrived: an open paragraph's long line is cut after a
  // sentence when nothing inline is open there.
  private grow(s: string): void {
    const wasBlank = this.lineBlank;
    this.line += s;
    this.lineBlank = wasBlank && blank(s);
    let b = this.cur;
    // A first line this long is a paragraph (or a list item, a quote): its block starts now. So
    // is one that would open a fence, once it is a line of megabytes.
    if (!b && this.line.length >= PIECE && !this.lineBlank && (this.line.length >= LINE_PIECE || !FENCE_OPEN.test(this.line.slice(0, 8)))) {
      b = this.cur = this.building(null);
      b.context = contextOf(this.line);
    }
    if (!b) return;
    if (b.fence || b.context === "table") {
      // One line of megabytes: what of it is past LINE_PIECE goes into pieces of that size.
      while (this.line.length >= LINE_PIECE) {
        if (b.fence && !this.lineCut) this.line = stripIndent(this.line, b.fence.indent);
        const at = cutAt(this.line, LINE_PIECE);
        this.seal(b, b.piece + (b.piece && !b.fence && !this.lineCut ? "\n" : "") + this.line.slice(0, at));
        this.line = this.line.slice(at);
        this.lineCut = true;
      }
      return;
    }
    for (let line = this.line, i = this.fed; ;) {
      const inLine = b.context === "para" && (this.lineCut || !BLOCK_START.test(line));
      let at = -1;
      for (; i < line.length; i++) {
        const c = line[i];
        const pending = b.piece.length + i;
        if (pending >= PIECE && i >= 2 && line[i - 1] === " ") {
          const sentence = line[i - 2] === "." && LETTER.test(c);
          const sound = sentence && inLine && b.inline.neutral();
          if (sound || (pending >= HARD_PIECE && (sentence || pending >= HARD_PIECE * 2))) {
            at = i;
            break;
          }
        } else if (b.solid >= LINE_PIECE && !lowSurrogate(line, i)) {
          at = i;
          break;
        }
        b.solid = SPACE.test(c) ? 0 : b.solid + 1;
        b.inline.feed(c);
      }
      if (at < 0) {
        this.fed = line.length;
        return;
      }
      this.seal(b, (b.piece ? b.piece + "\n" : "") + line.slice(0, at));
      line = this.line = line.slice(at);
      this.lineCut = true;
      i = 0;
    }
  }

  private endLine(): void {
    const line = this.line;
    const cut = this.lineCut;
    const fed = this.fed;
    this.line = "";
    this.fed = 0;
    this.lineCut = false;
    this.lineBlank = true;
    const b = this.cur;
    if (b?.fence) {
      const f = cut ? null : FENCE.exec(line);
      if (f && f[2][0] === b.fence.mark[0] && f[2].length >= b.fence.mark.length && blank(f[3])) return this.close();
      b.piece += (cut ? line : stripIndent(line, b.fence.indent)) + "\n";
      if (++b.lines >= FENCE_PART) {
        this.seal(b, b.piece);
        b.lines = 0;
      }
      return;
    }
    if (!cut) {
      const f = FENCE.exec(line);
      if (f && !(f[2][0] === "`" && f[3].includes("`"))) {
        this.close();
        this.cur = this.building({ mark: f[2], lang: f[3].trim().split(/\s+/)[0] ?? "", indent: f[1].length });
        return;
      }
      if (blank(line)) return this.close();
    }
    if (!b) {
      const n = this.building(null);
      n.context = contextOf(line);
      n.first = line;
      n.piece = line;
      n.lines = 1;
      this.feedRest(n, line, fed);
      this.cur = n;
      return;
    }
    if (b.first !== null && b.lines === 1 && !b.parts.length && !cut && b.first.includes("|") && DELIMITER_ROW.test(line)) {
      // The block is a table: its rows are cut into pieces parsed after its head.
      b.head = b.first + "\n" + line;
      b.context = "table";
      b.piece = "";
      b.lines = 0;
      b.first = null;
      return;
    }
    b.first = null;
    let from = fed;
    if (!cut && b.piece && this.mayCutBefore(b, line)) {
      // The new piece starts with this line: its inline state is this line's alone. The piece
      // keeps its line end, so that the pieces joined are the text.
      this.seal(b, b.piece + "\n");
      from = 0;
    } else if (b.piece && !cut) b.piece += "\n";
    b.piece += line;
    b.lines++;
    if (b.context !== "table" && !cut && (LIST_ITEM.test(line) || /^ {0,3}>/.test(line))) {
      b.context = contextOf(line);
      b.mixed = true;
    }
    this.feedRest(b, line, from);
    b.hardBreak = / {2}$|\\$/.test(line);
  }

  // The inline state takes the rest of a line grow() did not feed, and its line end.
  private feedRest(b: Building, line: string, fedTo: number): void {
    if (b.context === "table") return;
    for (let i = fedTo; i < line.length; i++) b.inline.feed(line[i]);
    b.inline.feed("\n");
    b.solid = 0;
    b.neutralAtLine = b.inline.neutral();
  }

  private mayCutBefore(b: Building, line: string): boolean {
    if (b.context === "table") return b.piece.length >= TABLE_PIECE;
    if (b.piece.length < PIECE) return false;
    if (!b.neutralAtLine && b.piece.length < HARD_PIECE) return false;
    if (b.hardBreak || DELIMITER_ROW.test(line) || /^ {0,3}(=+|-+)\s*$/.test(line)) return false;
    if (b.context === "list") return LIST_ITEM.test(line) && !/^\s/.test(line);
    if (b.context === "quote") return line.startsWith(">");
    return !BLOCK_START.test(line);
  }

  private building(fence: Building["fence"]): Building {
    return {
      fence,
      head: "",
      context: "para",
      parts: [],
      piece: "",
      lines: 0,
      first: null,
      inline: new InlineState(),
      neutralAtLine: true,
      hardBreak: false,
      mixed: false,
      solid: 0,
    };
  }

  private seal(b: Building, piece: string): void {
    b.parts = withPiece(b.parts, piece);
    b.piece = "";
    b.solid = 0;
    b.inline.reset();
    b.neutralAtLine = true;
  }

  private close(): void {
    const b = this.cur;
    if (!b) return;
    this.cur = null;
    this.groups = withItem(this.groups, this.block(b, b.piece, false));
  }

  private block(b: Building, pending: string, open: boolean): MdBlock {
    const parts = pending || !b.parts.length ? withPiece(b.parts, pending) : b.parts;
    const fence = b.fence ? { mark: b.fence.mark, lang: b.fence.lang } : null;
    return { parts, head: b.head, fence, open, flow: !fence && !b.head && b.context === "para" && !b.mixed };
  }

  private split(): Split {
    const b = this.cur;
    if (!b) {
      // The first line of a block, not ended yet.
      const line = this.line;
      if (blank(line)) return { groups: this.groups };
      const f = FENCE.exec(line);
      const fence = f ? { mark: f[2], lang: f[3].trim().split(/\s+/)[0] ?? "" } : null;
      return { groups: withItem(this.groups, { parts: [[fence ? "" : line]], head: "", fence, open: true, flow: !fence }) };
    }
    let pending = b.piece;
    if (b.fence) pending += this.lineCut ? this.line : stripIndent(this.line, b.fence.indent);
    else if (this.line) pending += (pending && !this.lineCut ? "\n" : "") + this.line;
    if (!b.fence && !pending && !b.parts.length && !b.head) return { groups: this.groups };
    return { groups: withItem(this.groups, this.block(b, pending, true)) };
  }
}

// Whether `s[i]` is the second half of a surrogate pair (no cut goes before it).
function lowSurrogate(s: string, i: number): boolean {
  const c = s.charCodeAt(i);
  return c >= 0xdc00 && c <= 0xdfff;
}

// `n`, or one less where a cut there would split a surrogate pair.
function cutAt(s: string, n: number): number {
  return n < s.length && lowSurrogate(s, n) ? n - 1 : n;
}

// A fence's lines lose up to the indentation of its opening line.
function stripIndent(line: string, indent: number): string {
  let i = 0;
  while (i < indent && line[i] === " ") i++;
  return i ? line.slice(i) : line;
}

// A new list whose last part has the item added (a full part is never changed).
function withItem<T>(parts: T[][], item: T): T[][] {
  const last = parts[parts.length - 1];
  if (last && last.length < GROUP) return [...parts.slice(0, -1), [...last, item]];
  return [...parts, [item]];
}

// A block's parts with a piece added: a new part once the last is full by count or by size.
function withPiece(parts: string[][], piece: string): string[][] {
  const last = parts[parts.length - 1];
  if (last && last.length < GROUP && last.reduce((n, p) => n + p.length, piece.length) <= PART_CHARS)
    return [...parts.slice(0, -1), [...last, piece]];
  return [...parts, [piece]];
}

/** A block's pieces, in order. */
export const piecesOf = (block: MdBlock): string[] => block.parts.flat();

/** The Markdown a block's pieces were cut from (a table's head, a fence's lines, included). */
export function blockSource(block: MdBlock): string {
  const pieces = piecesOf(block);
  if (block.fence) return block.fence.mark + block.fence.lang + "\n" + pieces.join("") + (block.open ? "" : block.fence.mark);
  // A piece keeps the line end it was cut at, or was cut within its line.
  const body = pieces.join("");
  return block.head ? block.head + (body ? "\n" + body : "") : body;
}

/** The whole cut at once at blank lines outside code fences (the blocks of a finished text). */
export function markdownBlocks(text: string): string[] {
  const blocks: string[] = [];
  let fence: string | null = null;
  let cur: string[] = [];
  for (const line of text.split("\n")) {
    const open = FENCE.exec(line);
    if (fence) {
      if (open && open[2][0] === fence[0] && open[2].length >= fence.length && blank(open[3])) fence = null;
    } else if (open) fence = open[2];
    if (!fence && !open && blank(line) && cur.length) {
      blocks.push(cur.join("\n"));
      cur = [];
      continue;
    }
    cur.push(line);
  }
  if (cur.length) blocks.push(cur.join("\n"));
  return blocks;
}

/**
 * Markdown as a reader would read it before it is parsed, where that is cheap: one pass of a few
 * patterns that drop the markers of emphasis, code, headings, quotes, links and table rows. What
 * they miss (an underscore's emphasis, say, which names keep) shows as it is, until the parse.
 */
export function withoutMarkers(md: string): string {
  return md
    .replace(/^ {0,3}\|?[ \t]*:?-+:?[ \t]*(\|[ \t]*:?-+:?[ \t]*)*\|?[ \t]*$/gm, "")
    .replace(/^ {0,3}(#{1,6}\s+|>\s?)/gm, "")
    .replace(/!?\[([^\]\n]*)\]\([^)\n]*\)/g, "$1")
    .replace(/^[ \t]*\|[ \t]*|[ \t]*\|[ \t]*$/gm, "")
    .replace(/[ \t]*\|[ \t]*/g, " · ")
    .replace(/\*{1,3}|_{2,3}|`+|~~/g, "");
}
