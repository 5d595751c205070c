// The output body of one bottom-bar pane: the buffered lines of a service or run, polled once
// a second, kept scrolled to the end unless the reader scrolled up.
import { useEffect, useLayoutEffect, useMemo, useRef, useState, type ClipboardEvent } from "react";
import { servicesApi } from "./api";
import { copyText } from "./bottomStore";
import { LogLine, lineReader } from "./LogLines";

const POLL_MS = 1000;
const STICK_PX = 40;

export function LogView({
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
      servicesApi.logs(projectId, serviceId).then(
        (answer) => {
          if (!alive || !Array.isArray(answer)) return;
          setLines((prev) => (sameLines(prev, answer) ? prev : answer));
        },
        () => {},
      );
    poll();
    const timer = window.setInterval(poll, POLL_MS);
    return () => {
      alive = false;
      window.clearInterval(timer);
    };
  }, [projectId, serviceId]);

  useLayoutEffect(() => {
    const el = body.current;
    if (el && stick.current) el.scrollTop = el.scrollHeight;
    onLinesRef.current?.(lines);
  }, [lines]);

  const onCopy = (e: ClipboardEvent) => {
    let text = window.getSelection()?.toString() ?? "";
    if (text.endsWith("\n")) text = text.slice(0, -1);
    const selected = text.split("\n");
    if (selected.length < 2) return;
    e.preventDefault();
    e.clipboardData.setData("text/plain", copyText(name, serviceId, lines, selected));
  };

  if (!lines.length) return <div className="log-empty">{empty}</div>;
  return (
    <pre
      ref={body}
      className="log-body selectable"
      data-testid="log-body"
      onCopy={onCopy}
      onScroll={(e) => {
        const el = e.currentTarget;
        stick.current = el.scrollHeight - el.scrollTop - el.clientHeight < STICK_PX;
      }}
    >
      {segments.map((segs, i) => (
        <LogLine key={keys[i]} segments={segs} projectId={projectId} />
      ))}
    </pre>
  );
}

function sameLines(a: string[], b: string[]): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}
