// Line diffs of the agent's file edits, computed once per page for each path and pair of texts.

export interface DiffRow {
  op: " " | "-" | "+";
  text: string;
}

const lines = (text: string) => (text === "" ? [] : text.split("\n"));
// Above this many lines on either side the sides are not aligned (the table is quadratic).
const ALIGN_LIMIT = 400;

export function lineDiff(oldText: string, newText: string): DiffRow[] {
  const a = lines(oldText);
  const b = lines(newText);
  const removed = (t: string): DiffRow => ({ op: "-", text: t });
  const added = (t: string): DiffRow => ({ op: "+", text: t });
  if (!a.length) return b.map(added);
  if (!b.length) return a.map(removed);
  if (a.length > ALIGN_LIMIT || b.length > ALIGN_LIMIT) return [...a.map(removed), ...b.map(added)];
  // lcs[i][j]: the longest common run of a[i..] and b[j..].
  const w = b.length + 1;
  const lcs = new Uint16Array((a.length + 1) * w);
  for (let i = a.length - 1; i >= 0; i--)
    for (let j = b.length - 1; j >= 0; j--)
      lcs[i * w + j] = a[i] === b[j] ? lcs[(i + 1) * w + j + 1] + 1 : Math.max(lcs[(i + 1) * w + j], lcs[i * w + j + 1]);
  const rows: DiffRow[] = [];
  let i = 0;
  let j = 0;
  while (i < a.length && j < b.length) {
    if (a[i] === b[j]) {
      rows.push({ op: " ", text: a[i] });
      i++;
      j++;
    } else if (lcs[(i + 1) * w + j] >= lcs[i * w + j + 1]) rows.push(removed(a[i++]));
    else rows.push(added(b[j++]));
  }
  while (i < a.length) rows.push(removed(a[i++]));
  while (j < b.length) rows.push(added(b[j++]));
  return rows;
}

const cache = new Map<string, DiffRow[]>();

export const diffKey = (path: string, oldText: string, newText: string) => `${path}\0${oldText}\0${newText}`;

export function cachedDiff(path: string, oldText: string, newText: string): DiffRow[] | undefined {
  return cache.get(diffKey(path, oldText, newText));
}

export function computeDiff(path: string, oldText: string, newText: string): DiffRow[] {
  const key = diffKey(path, oldText, newText);
  let rows = cache.get(key);
  if (!rows) cache.set(key, (rows = lineDiff(oldText, newText)));
  return rows;
}
