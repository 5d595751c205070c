// Reading a reference to a task or conversation back from its path, and the light Markdown of
// the notes (bold and links).

export type Reference = { kind: "task" | "conversation"; id: string };

export function readReference(path: string): Reference | null {
  const p = path.replace(/\\/g, "/");
  const task = /\.pellow-marsk\/tasks\/(\d+)\.md$/.exec(p);
  if (task) return { kind: "task", id: task[1] };
  const conv = /\.pellow-marsk\/logs\/transcript-([A-Za-z0-9_-]+)\.json$/.exec(p);
  if (conv) return { kind: "conversation", id: conv[1] };
  return null;
}

export function boldMarkdown(text: string): string {
  const core = text.trim();
  if (!core || core.includes("*") || /[\r\n]/.test(core)) return text;
  const lead = text.slice(0, text.indexOf(core));
  const tail = text.slice(lead.length + core.length);
  return `${lead}**${core}**${tail}`;
}

export type NotesSegment = string | { bold: string } | { path: string; label?: string };

const PICTURE = /\.(png|jpe?g|gif|webp|bmp)$/i;
export const isPicturePath = (path: string) => PICTURE.test(path);

export function parseNotesMarkdown(text: string): NotesSegment[] {
  const re = /(!?)\[([^\]]*)\]\(([^)]+)\)|\*\*([^*\s](?:[^*\n]*[^*\s])?)\*\*/g;
  const out: NotesSegment[] = [];
  let at = 0;
  for (let m = re.exec(text); m; m = re.exec(text)) {
    if (m.index > at) out.push(text.slice(at, m.index));
    if (m[4] !== undefined) out.push({ bold: m[4] });
    else if (m[1] || !m[2]) out.push({ path: m[3] });
    else out.push({ path: m[3], label: m[2] });
    at = m.index + m[0].length;
  }
  if (at < text.length) out.push(text.slice(at));
  return out;
}

/** The file name of a path without the stamp that stored attachments carry in front. */
export const stampless = (name: string) => name.replace(/^\d{10,}-/, "");

export function writeNotesMarkdown(segments: NotesSegment[]): string {
  return segments
    .map((s) => {
      if (typeof s === "string") return s;
      if ("bold" in s) return boldMarkdown(s.bold);
      if (isPicturePath(s.path)) return `![](${s.path})`;
      const name = s.path.split(/[\\/]/).filter(Boolean).pop() ?? s.path;
      return `[${s.label || stampless(name)}](${s.path})`;
    })
    .join("");
}
