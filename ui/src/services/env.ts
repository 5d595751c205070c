// Environment files as rows of variables, and back: every line the user did not touch is
// written as it was (comments, blank lines, export prefixes, the quoting of unchanged values).
// Values are read as the usual dotenv readers read them: a quoted value may run over several
// lines, double quotes take backslash escapes (`\n` is a line break), single quotes only `\'`
// and `\\`, and a comment may follow a value. Every save is checked on the whole text it writes,
// read back as python-dotenv reads it: a value that cannot be written so that every variable reads
// back as written is refused, naming it and why, rather than written.

export interface EnvRow {
  key: string;
  value: string;
  /** The index of the row's first line in the text, or -1 for a row added in the dialog. */
  at: number;
  off: boolean;
}

const VARIABLE = /^(\s*)(#\s*)?(export\s+)?([A-Za-z_][A-Za-z0-9_]*)[ \t]*=(.*)$/;
const NAME = /^[A-Za-z_][A-Za-z0-9_]*$/;
const DOUBLE = /^"((?:\\"|[^"])*)"/;
const SINGLE = /^'((?:\\'|[^'])*)'/;
const AFTER_QUOTE = /^[ \t]*(?:#.*)?$/;
const ESCAPES: Record<string, string> = {
  "\\": "\\",
  "'": "'",
  '"': '"',
  a: "\x07",
  b: "\b",
  f: "\f",
  n: "\n",
  r: "\r",
  t: "\t",
  v: "\v",
};

/** One binding as python-dotenv reads it: a variable, a comment or blank lines, or a line it skips. */
export interface Binding {
  key: string | null;
  value: string | null;
  /** The reader could not read it: it skips the text the binding took. */
  error: boolean;
  /** Its first line after any blank ones, and its last line (0-based). */
  line: number;
  end: number;
}

// python-dotenv's grammar, one expression per step, each matched where the reader stands.
const at = (source: string) => new RegExp(source, "uy");
const DOTENV = {
  blank: at("\\s*"),
  space: at("[^\\S\\r\\n]*"),
  exported: at("(?:export[^\\S\\r\\n]+)?"),
  quotedKey: at("'([^']+)'"),
  key: at("([^=#\\s]+)"),
  equal: at("(=[^\\S\\r\\n]*)"),
  single: at("'((?:\\\\'|[^'])*)'"),
  double: at('"((?:\\\\"|[^"])*)"'),
  bare: at("([^\\r\\n]*)"),
  comment: at("(?:[^\\S\\r\\n]*#[^\\r\\n]*)?"),
  lineEnd: at("[^\\S\\r\\n]*(?:\\r\\n|\\n|\\r|$)"),
  rest: at("[^\\r\\n]*(?:\\r|\\n|\\r\\n)?"),
};

/** The text as python-dotenv's parser reads it (its file is read with universal line ends). */
export function dotenvBindings(text: string): Binding[] {
  const s = text.replace(/\r\n?/g, "\n");
  const out: Binding[] = [];
  let pos = 0;
  let line = 0;
  const read = (rx: RegExp): string[] => {
    rx.lastIndex = pos;
    const m = rx.exec(s);
    if (!m) throw new Error("no match");
    for (let i = pos; i < pos + m[0].length; i++) if (s[i] === "\n") line++;
    pos += m[0].length;
    return m.slice(1);
  };
  const last = () => (pos > 0 && s[pos - 1] === "\n" ? line - 1 : line);
  const value = (): string => {
    const c = s[pos];
    if (c === "'") return read(DOTENV.single)[0].replace(/\\[\\']/g, (m) => m[1]);
    if (c === '"') return read(DOTENV.double)[0].replace(/\\[\\'"abfnrtv]/g, (m) => ESCAPES[m[1]]);
    if (c === undefined || c === "\n" || c === "\r") return "";
    return read(DOTENV.bare)[0]
      .replace(/\s+#.*/, "")
      .trimEnd();
  };
  while (pos < s.length) {
    let first = line;
    try {
      read(DOTENV.blank);
      first = line;
      if (pos >= s.length) break;
      read(DOTENV.exported);
      const key = s[pos] === "#" ? null : read(s[pos] === "'" ? DOTENV.quotedKey : DOTENV.key)[0];
      read(DOTENV.space);
      let v: string | null = null;
      if (s[pos] === "=") {
        read(DOTENV.equal);
        v = value();
      }
      read(DOTENV.comment);
      read(DOTENV.lineEnd);
      out.push({ key, value: v, error: false, line: first, end: last() });
    } catch {
      read(DOTENV.rest);
      out.push({ key: null, value: null, error: true, line: first, end: last() });
    }
  }
  return out;
}

/** The variables a service is given from the text, as python-dotenv gives them (the last one wins). */
export function dotenvValues(text: string): Map<string, string> {
  const out = new Map<string, string>();
  for (const b of dotenvBindings(text)) if (b.key !== null && b.value !== null) out.set(b.key, b.value);
  return out;
}

/** One variable of the text: where it is and how its value is written. */
interface Entry {
  lead: string;
  off: boolean;
  exported: boolean;
  key: string;
  value: string;
  /** Its first and last lines. */
  start: number;
  end: number;
  /** What follows "=" on its first line, and the lines after it that the value runs over. */
  first: string;
  more: string[];
  /** The comment after the value, with the space before it ("" when none). */
  comment: string;
  /** The value was written over several lines. */
  multiline: boolean;
}

const splitLines = (text: string) => (text === "" ? [] : text.split(/\r\n|\r|\n/));

function decode(body: string, quote: string): string {
  return quote === '"' ? body.replace(/\\[\\'"abfnrtv]/g, (m) => ESCAPES[m[1]]) : body.replace(/\\[\\']/g, (m) => m[1]);
}

/** The variable that starts at line `at`, if one does (a commented one stays on its line). */
function entryAt(lines: string[], at: number): Entry | null {
  const m = VARIABLE.exec(lines[at]);
  if (!m) return null;
  const base = { lead: m[1], off: m[2] !== undefined, exported: m[3] !== undefined, key: m[4], start: at, first: m[5] };
  const rest = m[5].replace(/^[ \t]+/, "");
  const quote = rest[0];
  if (quote === '"' || quote === "'") {
    const text = base.off ? rest : [rest, ...lines.slice(at + 1)].join("\n");
    const q = (quote === '"' ? DOUBLE : SINGLE).exec(text);
    if (!q) return null; // an open quote: readers skip the line, and so do we
    const spanned = q[0].split("\n").length - 1;
    const tail = text.slice(q[0].length).split("\n")[0];
    if (!AFTER_QUOTE.test(tail)) return null;
    return {
      ...base,
      value: decode(q[1], quote),
      end: at + spanned,
      more: lines.slice(at + 1, at + 1 + spanned),
      comment: tail,
      multiline: spanned > 0,
    };
  }
  const c = /\s+#.*/.exec(rest);
  const value = (c ? rest.slice(0, c.index) : rest).trimEnd();
  return { ...base, value, end: at, more: [], comment: c ? c[0] : "", multiline: false };
}

/** The lines a dotenv reader skips, or reads as a variable the editor cannot edit (kept as they are). */
export interface Skipped {
  line: number;
  end: number;
  /** The reader skips them (false: it reads a variable from them that the editor cannot edit). */
  unread: boolean;
}

// The variables as the reader finds them: each binding that is a variable the editor reads the
// same way is a row; a comment holding a variable is a row that is off; the rest is kept as is.
function entries(text: string): { lines: string[]; found: Entry[]; skipped: Skipped[] } {
  const lines = splitLines(text);
  const found: Entry[] = [];
  const skipped: Skipped[] = [];
  for (const b of dotenvBindings(text)) {
    if (b.error || (b.key !== null && b.value === null)) {
      skipped.push({ line: b.line, end: b.end, unread: true });
      continue;
    }
    const e = b.line < lines.length ? entryAt(lines, b.line) : null;
    if (b.key === null) {
      if (e && e.off && e.end === b.end) found.push(e);
      continue;
    }
    if (e && !e.off && e.key === b.key && e.value === b.value && e.end === b.end) found.push(e);
    else skipped.push({ line: b.line, end: b.end, unread: false });
  }
  return { lines, found, skipped };
}

/** The lines of the text that the editor shows no row for, and why. */
export const skippedLines = (text: string): Skipped[] => entries(text).skipped;

/**
 * The value as written when it needs quotes: between double quotes, with every double quote and
 * backslash escaped, and each line break as `\n` unless the value was written over several lines
 * (then they stay line breaks).
 */
export function quoted(value: string, wasQuoted = false, lineBreaks = false): string {
  if (!wasQuoted && value !== "" && !/[\s#'"]/.test(value)) return value;
  const escaped = value.replace(/[\\"\r]|\n/g, (c) => (c === "\n" ? (lineBreaks ? "\n" : "\\n") : c === "\r" ? "\\r" : "\\" + c));
  return '"' + escaped + '"';
}

/** A key the file can hold: a letter or "_", then letters, digits or "_" (ASCII). */
export const validKey = (key: string) => NAME.test(key);

export function parseEnv(text: string): EnvRow[] {
  return entries(text).found.map((e) => ({ key: e.key, value: e.value, at: e.start, off: e.off }));
}

/** The ways a row may be written, the usual one first; each is checked before it is taken. */
function rowForms(row: EnvRow, e: Entry | undefined): string[][] {
  const lead = e ? e.lead : "";
  const head = lead + (row.off ? "# " : "") + (e?.exported ? "export " : "") + row.key + "=";
  const forms: string[][] = [];
  if (e && e.value === row.value && (!e.multiline || row.off === e.off)) forms.push([head + e.first, ...e.more]);
  const wasQuoted = e ? /^[ \t]*["']/.test(e.first) : false;
  const breaks = !!e?.multiline && !row.off;
  const comment = e ? e.comment : "";
  forms.push((head + quoted(row.value, wasQuoted || row.value.includes("\n"), breaks) + comment).split("\n"));
  // A value a backslash ends cannot stand before a closing quote: bare, or between single quotes.
  forms.push([head + row.value + comment]);
  forms.push((head + "'" + row.value + "'" + comment).split("\n"));
  return forms.filter((lines) => {
    const back = entryAt(lines, 0);
    return !!back && back.end === lines.length - 1 && back.value === row.value && back.key === row.key && back.off === row.off;
  });
}

/** Why a row cannot be saved: its value ends with a backslash, reads back as another, or is lost. */
export type Refusal = "backslash" | "changed" | "lost";

interface Written {
  text: string;
  /** The rows that could not be written so that everything reads back, by index, and why. */
  refused: Map<number, Refusal>;
}

const wanted = (rows: EnvRow[]) => rows.filter((r) => !r.off && NAME.test(r.key));

/**
 * The first row of `check` that the text does not give back, if any. Of rows sharing a name only
 * the last of `all` is given to a service (the reader keeps the last), so only it must read back.
 */
function firstWrong(text: string, check: EnvRow[], all: EnvRow[]): EnvRow | undefined {
  const got = dotenvValues(text);
  const last = new Map(wanted(all).map((r) => [r.key, r]));
  return wanted(check).find((r) => last.get(r.key) === r && got.get(r.key) !== r.value);
}

function write(text: string, rows: EnvRow[]): Written {
  const { lines, found } = entries(text);
  const byLine = new Map(rows.filter((r) => r.at >= 0).map((r) => [r.at, r]));
  const starts = new Map(found.map((e) => [e.start, e]));
  const refused = new Map<number, Refusal>();
  // The file as pieces: kept lines, and the rows, each with its forms and the one taken.
  type Piece = { lines: string[] } | { row: EnvRow; forms: string[][]; own: string[]; pick: number; done: boolean };
  const pieces: Piece[] = [];
  for (let i = 0; i < lines.length; i++) {
    const e = starts.get(i);
    if (!e) {
      pieces.push({ lines: [lines[i]] });
      continue;
    }
    const own = lines.slice(e.start, e.end + 1);
    i = e.end;
    const row = byLine.get(e.start);
    if (!row) continue; // removed in the dialog
    // A row the file cannot hold as it stands keeps its lines as they were.
    pieces.push({ row, forms: NAME.test(row.key) ? rowForms(row, e) : [], own, pick: 0, done: false });
  }
  const added = rows.filter((r) => r.at < 0 && NAME.test(r.key));
  if (added.length) {
    const last = pieces.at(-1);
    const lastLine = last ? ("lines" in last ? last.lines.at(-1) : "x") : undefined;
    if (lastLine !== undefined && lastLine.trim() !== "") pieces.push({ lines: [""] });
    for (const r of added) pieces.push({ row: r, forms: rowForms(r, undefined), own: [], pick: 0, done: false });
  }
  const render = () => {
    const out: string[] = [];
    for (const p of pieces) {
      if ("lines" in p) out.push(...p.lines);
      // A row not looked at yet stands as it was (an added one is not there yet): a row is only
      // asked to hold with what comes before it decided.
      else if (!p.done) out.push(...p.own);
      else if (p.pick < p.forms.length) out.push(...p.forms[p.pick]);
      else if (p.row.at >= 0) out.push(...p.own);
    }
    let result = out.join("\n");
    if (result !== "" && !result.endsWith("\n")) result += "\n";
    return result;
  };
  // Row by row, in file order: the first form with which every row so far reads back is kept.
  const ordered = pieces.filter((p): p is Extract<Piece, { row: EnvRow }> => "row" in p);
  for (let k = 0; k < ordered.length; k++) {
    const p = ordered[k];
    p.done = true;
    // A row refused already stands as it was: it is not asked to read back as edited.
    const upTo = ordered
      .slice(0, k + 1)
      .map((q) => q.row)
      .filter((r) => !refused.has(rows.indexOf(r)));
    if (!NAME.test(p.row.key)) continue;
    const standing = rows.filter((r) => !refused.has(rows.indexOf(r)));
    while (p.pick < p.forms.length && firstWrong(render(), upTo, standing)) p.pick++;
    if (p.pick >= p.forms.length && !p.row.off) {
      p.pick = 0;
      const got = dotenvValues(render());
      const index = rows.indexOf(p.row);
      const needsQuotes = /^\s|\s$|\s#|^["']|\n/.test(p.row.value);
      refused.set(index, p.row.value.endsWith("\\") && needsQuotes ? "backslash" : got.has(p.row.key) ? "changed" : "lost");
      p.pick = p.forms.length; // kept as it was, and the save refused
    }
  }
  return { text: render(), refused };
}

/** The rows that cannot be saved, by their index in `rows`, and why: nothing may be written then. */
export function refusedRows(text: string, rows: EnvRow[]): Map<number, Refusal> {
  return write(text, rows).refused;
}

/** True when the row's value can be written so that it reads back the same, with the rest of the file. */
export function writable(text: string, row: EnvRow): boolean {
  if (!NAME.test(row.key)) return true; // refused for its key instead
  const all = row.at < 0 ? [...parseEnv(text), row] : parseEnv(text).map((r) => (r.at === row.at ? row : r));
  return !write(text, all).refused.has(all.indexOf(row));
}

export function serialiseEnv(text: string, rows: EnvRow[]): string {
  return write(text, rows).text;
}
