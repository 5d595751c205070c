// File names and the reading of a sent text back into text and file references, so that the
// stream draws a user's message with the same pills the composer showed.

export function baseName(path: string): string {
  const parts = path.split(/[\\/]/).filter(Boolean);
  return parts.length ? parts[parts.length - 1] : path;
}

/** The base name without the stamp (ten digits or more and "-") put in front of stored files. */
export const displayName = (path: string) => baseName(path).replace(/^\d{10,}-/, "");

export const isPicture = (path: string) => /\.(png|jpe?g|gif|webp|bmp)$/i.test(path);

const SCHEME = /^[A-Za-z][A-Za-z0-9+.-]*:\/\//;
const ABS_START = /^(?:[A-Za-z]:[\\/]|\\\\|\/)/;
const LEAD = /^[([{«"']+/;
const TRAIL = /[.,;:!?)\]}»"'…]+$/;

/** A path names a reference when it is in the data folder or, alone on its line, a picture. */
export function isReference(path: string, wholeLine: boolean): boolean {
  if (SCHEME.test(path)) return false;
  if (!/[\\/]/.test(path) || !/\.[A-Za-z0-9]{2,5}$/.test(path)) return false;
  return /\.pellow-marsk[\\/]/.test(path) || (wholeLine && isPicture(path));
}

export type Piece = { text: string } | { path: string; block: boolean };

function absStarts(text: string): number {
  let n = 0;
  for (let i = 0; i < text.length; i++) if ((i === 0 || /\s/.test(text[i - 1])) && ABS_START.test(text.slice(i))) n++;
  return n;
}

function pathLike(trimmed: string): boolean {
  if (!/\s/.test(trimmed)) return true;
  return ABS_START.test(trimmed) && absStarts(trimmed) === 1;
}

function linePieces(line: string): Piece[] {
  const trimmed = line.trim();
  if (trimmed && pathLike(trimmed) && !LEAD.test(trimmed) && !TRAIL.test(trimmed) && isReference(trimmed, true))
    return [{ path: trimmed, block: true }];
  const words = [...line.matchAll(/\S+/g)].map((m) => ({ at: m.index!, text: m[0] }));
  const out: Piece[] = [];
  let done = 0; // end of the last reference found
  for (let w = 0; w < words.length; w++) {
    const word = words[w];
    if (word.at < done) continue;
    const lead = LEAD.exec(word.text)?.[0].length ?? 0;
    const from = word.at + lead;
    const core = word.text.slice(lead).replace(TRAIL, "");
    let found: string | null = core && isReference(core, false) ? core : null;
    if (!found && ABS_START.test(core)) {
      for (let more = 1; more <= 5 && w + more < words.length; more++) {
        const last = words[w + more];
        const slice = line.slice(from, last.at + last.text.length).replace(TRAIL, "");
        if (isReference(slice, false)) {
          found = slice;
          break;
        }
      }
    }
    if (!found) continue;
    if (from > done) out.push({ text: line.slice(done, from) });
    out.push({ path: found, block: false });
    done = from + found.length;
  }
  if (done < line.length) out.push({ text: line.slice(done) });
  return out;
}

/** The sent text cut into text and references; adjacent text pieces are merged. */
export function splitSent(text: string): Piece[] {
  const lines = text.split("\n");
  const out: Piece[] = [];
  const push = (p: Piece) => {
    const last = out[out.length - 1];
    if ("text" in p && last && "text" in last) last.text += p.text;
    else out.push("text" in p ? { text: p.text } : p);
  };
  lines.forEach((line, i) => {
    const pieces = linePieces(line);
    for (const p of pieces) push(p);
    const block = pieces.length === 1 && "path" in pieces[0] && pieces[0].block;
    if (i < lines.length - 1 && !block) push({ text: "\n" });
  });
  return out;
}

export type Run = { kind: "blocks"; paths: string[] } | { kind: "text"; pieces: Piece[] };

/** Block references gathered into rows, text runs trimmed at their ends, blank runs dropped. */
export function messageRuns(text: string): Run[] {
  const runs: Run[] = [];
  for (const p of splitSent(text)) {
    const last = runs[runs.length - 1];
    if ("path" in p && p.block) {
      if (last?.kind === "blocks") last.paths.push(p.path);
      else runs.push({ kind: "blocks", paths: [p.path] });
    } else if (last?.kind === "text") last.pieces.push(p);
    else runs.push({ kind: "text", pieces: [p] });
  }
  const out: Run[] = [];
  for (const run of runs) {
    if (run.kind === "blocks") {
      const last = out[out.length - 1];
      if (last?.kind === "blocks") last.paths.push(...run.paths);
      else out.push(run);
      continue;
    }
    const pieces = run.pieces.map((p) => ({ ...p }));
    const first = pieces[0];
    const end = pieces[pieces.length - 1];
    if ("text" in first) first.text = first.text.replace(/^\s+/, "");
    if ("text" in end) end.text = end.text.replace(/\s+$/, "");
    const kept = pieces.filter((p) => !("text" in p) || p.text !== "");
    if (kept.length) out.push({ kind: "text", pieces: kept });
  }
  return out;
}
