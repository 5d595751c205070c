// Lines of service and run output as the supervisor keeps them, ANSI escapes included: read
// into styled segments, their plain text, and the highlighter for text printed without colour.

export type Colour = string; // a basic name (red, brightRed…) or "#rrggbb"

export interface Style {
  fg?: Colour;
  bg?: Colour;
  bold?: boolean;
  dim?: boolean;
  italic?: boolean;
  underline?: boolean;
}

export interface Segment {
  text: string;
  style: Style;
}

export type Mark = "ok" | "bad" | "warn" | "code" | "path" | "num";
export type Piece = string | { mark: Mark; text: string };

const BASIC = ["black", "red", "green", "yellow", "blue", "magenta", "cyan", "white"];
const bright = (i: number) => "bright" + BASIC[i][0].toUpperCase() + BASIC[i].slice(1);
const hex2 = (n: number) => n.toString(16).padStart(2, "0");
const rgb = (r: number, g: number, b: number) => "#" + hex2(r) + hex2(g) + hex2(b);
const channel = (v: number) => Math.max(0, Math.min(255, v));

/** Colour n of the 256-colour palette, or undefined outside it. */
export function palette(n: number): Colour | undefined {
  if (!Number.isInteger(n) || n < 0 || n > 255) return undefined;
  if (n < 8) return BASIC[n];
  if (n < 16) return bright(n - 8);
  if (n < 232) {
    const t = n - 16;
    const level = (c: number) => (c === 0 ? 0 : 55 + 40 * c);
    return rgb(level(Math.floor(t / 36) % 6), level(Math.floor(t / 6) % 6), level(t % 6));
  }
  const v = 8 + 10 * (n - 232);
  return rgb(v, v, v);
}

function applySgr(style: Style, params: string): Style {
  const next: Style = { ...style };
  const ps = params === "" ? [0] : params.split(";").map((p) => (p === "" ? 0 : /^\d+$/.test(p) ? Number(p) : NaN));
  for (let i = 0; i < ps.length; i++) {
    const p = ps[i];
    if (Number.isNaN(p)) continue;
    if (p === 0) {
      for (const k of Object.keys(next) as (keyof Style)[]) delete next[k];
    } else if (p === 1) next.bold = true;
    else if (p === 2) next.dim = true;
    else if (p === 3) next.italic = true;
    else if (p === 4) next.underline = true;
    else if (p === 22) {
      delete next.bold;
      delete next.dim;
    } else if (p === 23) delete next.italic;
    else if (p === 24) delete next.underline;
    else if (p >= 30 && p <= 37) next.fg = BASIC[p - 30];
    else if (p >= 90 && p <= 97) next.fg = bright(p - 90);
    else if (p === 39) delete next.fg;
    else if (p >= 40 && p <= 47) next.bg = BASIC[p - 40];
    else if (p >= 100 && p <= 107) next.bg = bright(p - 100);
    else if (p === 49) delete next.bg;
    else if (p === 38 || p === 48) {
      const key = p === 38 ? "fg" : "bg";
      if (ps[i + 1] === 5) {
        const c = palette(ps[i + 2]);
        if (c) next[key] = c;
        else delete next[key];
        i += 2;
      } else if (ps[i + 1] === 2) {
        const [r, g, b] = [ps[i + 2], ps[i + 3], ps[i + 4]].map((v) => channel(Number.isNaN(v) || v === undefined ? 0 : v));
        next[key] = rgb(r, g, b);
        i += 4;
      }
    }
  }
  return next;
}

const ESC = "\x1b";

/** The segments of one line; escapes other than colours and attributes are dropped. */
export function readLine(line: string): Segment[] {
  const out: Segment[] = [];
  let style: Style = {};
  let text = "";
  const close = () => {
    if (text) out.push({ text, style });
    text = "";
  };
  const n = line.length;
  let i = 0;
  while (i < n) {
    const c = line[i];
    if (c !== ESC) {
      // Copy the run up to the next escape at once.
      const next = line.indexOf(ESC, i);
      const end = next < 0 ? n : next;
      text += line.slice(i, end);
      i = end;
      continue;
    }
    const kind = line[i + 1];
    if (kind === "[") {
      let j = i + 2;
      while (j < n && !(line[j] >= "@" && line[j] <= "~")) j++;
      if (j >= n) break; // unterminated at the end of the line
      if (line[j] === "m") {
        close();
        style = applySgr(style, line.slice(i + 2, j));
      }
      i = j + 1;
    } else if (kind === "]") {
      let j = i + 2;
      while (j < n && line[j] !== "\x07" && line[j] !== ESC) j++;
      i = j >= n ? n : line[j] === "\x07" ? j + 1 : j + 2;
    } else {
      i += 2;
    }
  }
  close();
  return out;
}

/** The text of a line without its escapes. */
export function plainText(line: string): string {
  return readLine(line)
    .map((s) => s.text)
    .join("");
}

const luminance = (hex: string) => {
  const [r, g, b] = [1, 3, 5].map((i) => {
    const c = parseInt(hex.slice(i, i + 2), 16) / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
};

/**
 * A "#rrggbb" colour as the light theme draws it: darkened, hue kept, until it reads on a white
 * background (a contrast of 4.5, as for body text). A colour dark enough already is unchanged.
 */
export function onLight(hex: string): string {
  if (!/^#[0-9a-f]{6}$/i.test(hex)) return hex;
  const contrast = (h: string) => 1.05 / (luminance(h) + 0.05);
  if (contrast(hex) >= 4.5) return hex;
  const [r, g, b] = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
  for (let k = 0.95; k > 0; k -= 0.05) {
    const darker = rgb(Math.round(r * k), Math.round(g * k), Math.round(b * k));
    if (contrast(darker) >= 4.5) return darker;
  }
  return "#000000";
}

/** The theme variable of a named colour: brightRed gives --ansi-bright-red. */
export function colourValue(c: Colour): string {
  if (c.startsWith("#")) return c;
  return `var(--ansi-${c.replace(/[A-Z]/g, (m) => "-" + m.toLowerCase())})`;
}

const W = String.raw`[\p{L}\p{N}_]`;
const word = (body: string) => `(?<!${W})(?:${body})(?!${W})`;
const EXT = "rs|ts|tsx|js|jsx|mjs|json|scss|css|toml|lock|md|exe|log|html|yml|yaml";
const LINE_COL = String.raw`(?::\d+(?::\d+)?)?`;

// One search; the first alternative that matches at a position wins.
const ALTERNATIVES: Array<[Mark, string]> = [
  ["ok", "[✓✔√]"],
  ["bad", "[✗✘]"],
  ["warn", "⚠"],
  ["bad", word("errors?|erreurs?|failed|failure|fail|échec|echec|panicked|panic|fatal|refusé|refuse|abandon")],
  ["warn", word("warnings?|warn|attention|deprecated|obsolète|ignoré|skipped")],
  ["ok", word("success|succeeded|succès|succes|passed|finished|compiling|compiled|built|building|completed|complete|publié|publie|ok")],
  ["code", "`[^`\\r\\n]+`"],
  [
    "path",
    "(?:" +
      String.raw`[A-Za-z]:\\[^\s"'<>|]+` +
      "|" +
      String.raw`[\/\\]?(?:[A-Za-z0-9_.@~-]+[\/\\])+[A-Za-z0-9_.@-]*[A-Za-z0-9_@-]\.[A-Za-z][A-Za-z0-9]*` +
      "|" +
      word(String.raw`[A-Za-z0-9_.@-]+\.(?:${EXT})`) +
      ")" +
      LINE_COL,
  ],
  ["num", word(String.raw`\d+(?:[.,\s]\d+)*\s?(?:[kMG]?[Bo]|[KMG]io|ms|min|m|s|h|%)`)],
];

const MARKS = ALTERNATIVES.map(([m]) => m);
const HIGHLIGHT = new RegExp(ALTERNATIVES.map(([, src]) => `(${src})`).join("|"), "giu");

/** Cuts a text printed without colour into plain and marked pieces. */
export function highlight(text: string): Piece[] {
  const out: Piece[] = [];
  let last = 0;
  HIGHLIGHT.lastIndex = 0;
  for (let m = HIGHLIGHT.exec(text); m; m = HIGHLIGHT.exec(text)) {
    if (m[0] === "") {
      HIGHLIGHT.lastIndex++;
      continue;
    }
    let g = 1;
    while (m[g] === undefined) g++;
    if (m.index > last) out.push(text.slice(last, m.index));
    out.push({ mark: MARKS[g - 1], text: m[0] });
    last = m.index + m[0].length;
  }
  if (last === 0) return [text];
  if (last < text.length) out.push(text.slice(last));
  return out;
}
