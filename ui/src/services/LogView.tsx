// The output body of one bottom-bar pane: the buffered lines of a service or run, polled once
// a second, kept scrolled to the end unless the reader scrolled up.
import { memo, useEffect, useLayoutEffect, useMemo, useRef, useState, type ClipboardEvent } from "react";
import { mark, markPainted } from "../components/timing";
import { servicesApi } from "./api";
import { copyText } from "./bottomStore";
import { LogLine, lineReader } from "./LogLines";
import { supervisorNote } from "./model";
import "./log.css";
import { quietly } from "../quietly";

const POLL_MS = 1000;
const STICK_PX = 40;
// One line of `.log-body` (its line-height), its top padding, and the lines drawn beyond the
// view on each side. Lines further away are one plain text block each side: no spans, no
// highlighting, yet the same height and still selectable. Under a flood every line of a poll is
// new, so each one drawn rich is a few elements made and dropped a second: a scroll step is at
// most a few lines, and the next frame draws the new view rich again.
const LINE_PX = 17;
const PAD_PX = 6;
export const OVERSCAN = 10;
export const PLAIN_CHUNK = 50;
const NBSP = "\u00a0";

export const LogView = memo(function LogView({
  projectId,
  serviceId,
  name,
  empty,
  onLines,
}: {
  projectId: string;
  serviceId: string;
  name: string;
  empty: string;
  onLines?: (lines: string[]) => void;
}) {
  const [lines, setLines] = useState<string[]>([]);
  const body = useRef<HTMLPreElement>(null);
  const stick = useRef(true);
  const onLinesRef = useRef(onLines);
  onLinesRef.current = onLines;
  const read = useMemo(() => lineReader(), []);
  const segments = useMemo(() => read(lines), [read, lines]);
  // The first line at the top of the view and the number of lines the view holds; null until
  // measured (a view with no height draws every line).
  const [view, setView] = useState<{ top: number; rows: number } | null>(null);
  // Keyed by text, so that a buffer moving up by a line redraws only the new line.
  const keys = useMemo(() => {
    const seen = new Map<string, number>();
    return lines.map((l) => {
      const n = seen.get(l) ?? 0;
      seen.set(l, n + 1);
      return `${n}\u0000${l}`;
    });
  }, [lines]);

  useEffect(() => {
    setLines([]);
    stick.current = true;
    if (!serviceId) return;
    let alive = true;
    const poll = () =>
      servicesApi.logs(projectId, serviceId).then((answer) => {
        if (!alive || !Array.isArray(answer)) return;
        answer = answer.map(supervisorNote);
        setLines((prev) => {
          if (sameLines(prev, answer)) return prev;
          mark("pm:log-answer");
          return answer;
        });
      }, quietly("the lines shown stay; the next poll reads them again"));
    poll();
    const timer = window.setInterval(poll, POLL_MS);
    return () => {
      alive = false;
      window.clearInterval(timer);
    };
  }, [projectId, serviceId]);

  const measure = (el: HTMLElement) => {
    const top = Math.max(0, Math.floor((el.scrollTop - PAD_PX) / LINE_PX));
    const rows = Math.ceil(el.clientHeight / LINE_PX);
    setView((v) => (v && v.top === top && v.rows === rows ? v : { top, rows }));
  };

  const hasBody = lines.length > 0;
  useEffect(() => {
    const el = body.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const watch = new ResizeObserver(() => measure(el));
    watch.observe(el);
    return () => watch.disconnect();
  }, [hasBody]);

  useLayoutEffect(() => {
    const el = body.current;
    if (el && stick.current) el.scrollTop = el.scrollHeight;
    onLinesRef.current?.(lines);
    if (lines.length) {
      mark("pm:log-lines");
      markPainted("pm:log-painted");
    }
  }, [lines]);

  const onCopy = (e: ClipboardEvent) => {
    let text = window.getSelection()?.toString() ?? "";
    if (text.endsWith("\n")) text = text.slice(0, -1);
    // An empty line is drawn as a no-break space so that it keeps its height; it copies as empty.
    const selected = text.split("\n").map((l) => (l === NBSP ? "" : l));
    if (selected.length < 2) {
      if (text !== NBSP) return;
      e.preventDefault();
      e.clipboardData.setData("text/plain", "");
      return;
    }
    e.preventDefault();
    e.clipboardData.setData("text/plain", copyText(name, serviceId, lines, selected));
  };

  if (!lines.length) return <div className="log-empty">{empty}</div>;
  let first = 0;
  let last = lines.length;
  if (view && view.rows > 0) {
    const top = stick.current ? Math.max(0, lines.length - view.rows) : Math.min(view.top, lines.length);
    first = Math.max(0, top - OVERSCAN);
    last = Math.min(lines.length, top + view.rows + OVERSCAN);
  }
  // Off screen, a block is neither laid out nor painted (log.css); its height is known here, every
  // line being one line-height, so the scroll range is right either way. Blocks of PLAIN_CHUNK
  // lines, so that the one next to the view is laid out alone.
  const plain = (from: number, to: number) => {
    const blocks = [];
    for (let at = from; at < to; at = (Math.floor(at / PLAIN_CHUNK) + 1) * PLAIN_CHUNK) {
      const end = Math.min(to, (Math.floor(at / PLAIN_CHUNK) + 1) * PLAIN_CHUNK);
      blocks.push(
        // Keyed by its span too: a block that grows is a new one, so that no height remembered
        // from an earlier size stands for it while it is skipped.
        <div key={`${at}-${end}`} className="log-plain" style={{ containIntrinsicSize: `none ${(end - at) * LINE_PX}px` }}>
          {segments
            .slice(at, end)
            .map((segs) => segs.map((x) => x.text).join("") || NBSP)
            .join("\n")}
        </div>,
      );
    }
    return blocks;
  };
  return (
    <pre
      ref={body}
      className="log-body selectable"
      data-testid="log-body"
      onCopy={onCopy}
      onScroll={(e) => {
        const el = e.currentTarget;
        stick.current = el.scrollHeight - el.scrollTop - el.clientHeight < STICK_PX;
        measure(el);
      }}
    >
      {first > 0 && plain(0, first)}
      {segments.slice(first, last).map((segs, i) => (
        <LogLine key={keys[first + i]} segments={segs} projectId={projectId} />
      ))}
      {last < lines.length && plain(last, lines.length)}
    </pre>
  );
});

function sameLines(a: string[], b: string[]): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}
