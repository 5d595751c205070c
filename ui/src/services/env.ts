// Environment files as rows of variables, and back: every line the user did not touch is
// written as it was (comments, blank lines, export prefixes, the quoting of unchanged values).
// Values are read as the usual dotenv readers read them: a quoted value may run over several
// lines, double quotes take backslash escapes (`\n` is a line break), single quotes only `\'`
// and `\\`, and a comment may follow a value. A value that would not read back the same once
// written is refused rather than written.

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

const splitLines = (text: string) => (text === "" ? [] : text.split(/\r?\n/));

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

function entries(text: string): { lines: string[]; found: Entry[] } {
  const lines = splitLines(text);
  const found: Entry[] = [];
  for (let at = 0; at < lines.length;) {
    const e = entryAt(lines, at);
    if (e) found.push(e);
    at = e ? e.end + 1 : at + 1;
  }
  return { lines, found };
}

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

/** The lines a row is written as, or null when they would not read back as the row. */
function rowLines(row: EnvRow, e: Entry | undefined): string[] | null {
  const lead = e ? e.lead : "";
  const head = lead + (row.off ? "# " : "") + (e?.exported ? "export " : "") + row.key + "=";
  let lines: string[];
  if (e && e.value === row.value && (!e.multiline || row.off === e.off)) {
    lines = [head + e.first, ...e.more];
  } else {
    const wasQuoted = e ? /^[ \t]*["']/.test(e.first) : false;
    const breaks = !!e?.multiline && !row.off;
    lines = (head + quoted(row.value, wasQuoted || row.value.includes("\n"), breaks) + (e ? e.comment : "")).split("\n");
  }
  const back = entryAt(lines, 0);
  if (!back || back.end !== lines.length - 1 || back.value !== row.value || back.key !== row.key || back.off !== row.off) return null;
  return lines;
}

/** True when the row's value can be written so that it reads back the same. */
export function writable(text: string, row: EnvRow): boolean {
  if (!NAME.test(row.key)) return true; // refused for its key instead
  const e = entries(text).found.find((x) => x.start === row.at);
  return rowLines(row, row.at >= 0 ? e : undefined) !== null;
}

export function serialiseEnv(text: string, rows: EnvRow[]): string {
  const byLine = new Map(rows.filter((r) => r.at >= 0).map((r) => [r.at, r]));
  const { lines, found } = entries(text);
  const starts = new Map(found.map((e) => [e.start, e]));
  const out: string[] = [];
  for (let at = 0; at < lines.length; at++) {
    const e = starts.get(at);
    if (!e) {
      out.push(lines[at]);
      continue;
    }
    const own = lines.slice(e.start, e.end + 1);
    at = e.end;
    const row = byLine.get(e.start);
    if (!row) continue; // removed in the dialog
    // A row the file cannot hold as it stands keeps its lines as they were.
    const written = NAME.test(row.key) ? rowLines(row, e) : null;
    out.push(...(written ?? own));
  }
  const added = rows.filter((r) => r.at < 0 && NAME.test(r.key));
  const addedLines = added.map((r) => rowLines(r, undefined)).filter((l): l is string[] => l !== null);
  if (addedLines.length) {
    if (out.length && out[out.length - 1].trim() !== "") out.push("");
    for (const l of addedLines) out.push(...l);
  }
  let result = out.join("\n");
  if (result !== "" && !result.endsWith("\n")) result += "\n";
  return result;
}
