// Environment files as rows of variables, and back: every line the user did not touch is
// written as it was (comments, blank lines, export prefixes, the quoting of unchanged values).

export interface EnvRow {
  key: string;
  value: string;
  /** The index of the row's line in the text, or -1 for a row added in the dialog. */
  at: number;
  off: boolean;
}

const VARIABLE = /^(\s*)(#\s*)?(export\s+)?([A-Za-z_][A-Za-z0-9_]*)\s*=(.*)$/;
const NAME = /^[A-Za-z_][A-Za-z0-9_]*$/;

interface VariableLine {
  lead: string;
  off: boolean;
  exported: boolean;
  key: string;
  raw: string;
}

function variable(line: string): VariableLine | null {
  const m = VARIABLE.exec(line);
  if (!m) return null;
  return { lead: m[1], off: m[2] !== undefined, exported: m[3] !== undefined, key: m[4], raw: m[5] };
}

const splitLines = (text: string) => (text === "" ? [] : text.split(/\r?\n/));

/**
 * The raw value trimmed, without one pair of matching surrounding quotes. Inside double quotes
 * an escaped quote or backslash stands for itself (the quoted form below writes them so); any
 * other backslash is kept as written.
 */
export function unquote(raw: string): string {
  const v = raw.trim();
  if (v.length >= 2 && v[0] === '"' && v[v.length - 1] === '"') return v.slice(1, -1).replace(/\\(["\\])/g, "$1");
  if (v.length >= 2 && v[0] === "'" && v[v.length - 1] === "'") return v.slice(1, -1);
  return v;
}

/**
 * The value as written when it needs quotes: between double quotes, every double quote and
 * backslash escaped; unquote reads exactly that back.
 */
export function quoted(value: string, raw = ""): string {
  const r = raw.trim();
  const wasQuoted = r.length >= 2 && (r[0] === '"' || r[0] === "'");
  if (!wasQuoted && value !== "" && !/[\s#'"]/.test(value)) return value;
  return '"' + value.replace(/[\\"]/g, (c) => "\\" + c) + '"';
}

/** A key the file can hold: a letter or "_", then letters, digits or "_" (ASCII). */
export const validKey = (key: string) => NAME.test(key);

export function parseEnv(text: string): EnvRow[] {
  const rows: EnvRow[] = [];
  splitLines(text).forEach((line, at) => {
    const v = variable(line);
    if (v) rows.push({ key: v.key, value: unquote(v.raw), at, off: v.off });
  });
  return rows;
}

export function serialiseEnv(text: string, rows: EnvRow[]): string {
  const byLine = new Map(rows.filter((r) => r.at >= 0).map((r) => [r.at, r]));
  const out: string[] = [];
  splitLines(text).forEach((line, at) => {
    const v = variable(line);
    if (!v) {
      out.push(line);
      return;
    }
    const row = byLine.get(at);
    if (!row) return; // removed in the dialog
    // A key that is not a valid name cannot be written: the line stays as it was.
    if (!NAME.test(row.key)) {
      out.push(line);
      return;
    }
    const value = unquote(v.raw) === row.value ? v.raw : quoted(row.value, v.raw);
    out.push(v.lead + (row.off ? "# " : "") + (v.exported ? "export " : "") + row.key + "=" + value);
  });
  const added = rows.filter((r) => r.at < 0 && NAME.test(r.key));
  if (added.length) {
    if (out.length && out[out.length - 1].trim() !== "") out.push("");
    for (const r of added) out.push((r.off ? "# " : "") + r.key + "=" + quoted(r.value));
  }
  let result = out.join("\n");
  if (result !== "" && !result.endsWith("\n")) result += "\n";
  return result;
}
