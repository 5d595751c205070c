// Drawing output lines: one block per line, the program's own colours through the theme's
// --ansi-* variables, highlighted marks in uncoloured text, and web addresses as links.
import { memo, type CSSProperties, type ReactNode } from "react";
import { openLink } from "../lib/links";
import { webLinkSource } from "../lib/webLinks";
import { colourValue, highlight, onLight, readLine, type Segment, type Style } from "./ansi";
import { quietly } from "../quietly";

const NBSP = "\u00a0";

function styleOf(s: Style): CSSProperties | undefined {
  const css: CSSProperties & Record<`--${string}`, string> = {};
  // A colour of the 256 or of the 24-bit palette is the program's own: the light theme draws a
  // darker one of the same hue wherever the program's would not read on it (log.css).
  if (s.fg?.startsWith("#") && !s.bg) {
    css["--log-fg"] = s.fg;
    css["--log-fg-light"] = onLight(s.fg);
    css.color = "var(--log-fg-shown)";
  } else if (s.fg) css.color = colourValue(s.fg);
  if (s.bg) css.background = colourValue(s.bg);
  if (s.bold) css.fontWeight = 600;
  if (s.dim) css.opacity = 0.65;
  if (s.italic) css.fontStyle = "italic";
  if (s.underline) css.textDecoration = "underline";
  return Object.keys(css).length ? css : undefined;
}

function marked(text: string, key: string): ReactNode[] {
  return highlight(text).map((p, i) =>
    typeof p === "string" ? (
      p
    ) : (
      <span key={`${key}.${i}`} className={`lm-${p.mark}`}>
        {p.text}
      </span>
    ),
  );
}

function segmentBody(seg: Segment, projectId: string | undefined, key: string): ReactNode[] {
  const plain = (text: string, k: string) => (seg.style.fg ? [text] : marked(text, k));
  if (!projectId) return plain(seg.text, key);
  const out: ReactNode[] = [];
  const links = new RegExp(webLinkSource, "g");
  let last = 0;
  for (const m of seg.text.matchAll(links)) {
    const at = m.index ?? 0;
    if (at > last) out.push(...plain(seg.text.slice(last, at), `${key}.${at}`));
    const url = m[0];
    out.push(
      <a
        key={`${key}.l${at}`}
        className="log-link"
        title={url}
        role="link"
        tabIndex={-1}
        onClick={(e) => {
          e.preventDefault();
          openLink(projectId, url, url).catch(quietly("nothing opens, which the person sees; the log keeps why"));
        }}
      >
        {url}
      </a>,
    );
    last = at + url.length;
  }
  if (last < seg.text.length) out.push(...plain(seg.text.slice(last), `${key}.e`));
  return out;
}

/** One line; its segments come from the caller's cache, so a line is read once. */
export const LogLine = memo(function LogLine({ segments, projectId }: { segments: Segment[]; projectId?: string }) {
  if (!segments.length) return <div className="log-line">{NBSP}</div>;
  return (
    <div className="log-line">
      {segments.map((seg, i) => (
        <span key={i} style={styleOf(seg.style)}>
          {segmentBody(seg, projectId, String(i))}
        </span>
      ))}
    </div>
  );
});

/**
 * Reads lines through a cache keyed by their text: a pane re-sent its 400 lines every second
 * reads only the new ones. The cache keeps only the lines of the last call.
 */
export function lineReader() {
  let cache = new Map<string, Segment[]>();
  return (lines: string[]): Segment[][] => {
    const next = new Map<string, Segment[]>();
    const out = lines.map((line) => {
      let segs = next.get(line) ?? cache.get(line);
      if (!segs) segs = readLine(line);
      next.set(line, segs);
      return segs;
    });
    cache = next;
    return out;
  };
}

/** Draws lines without polling: for callers that hold the lines themselves. */
export function LogLines({ lines, projectId }: { lines: string[]; projectId?: string }) {
  return (
    <>
      {lines.map((line, i) => (
        <LogLine key={i} segments={readLine(line)} projectId={projectId} />
      ))}
    </>
  );
}
