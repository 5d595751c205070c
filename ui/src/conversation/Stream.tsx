// A plain rendering of a conversation's entries: messages, thoughts, tool lines and errors.
// The board's transcript and the workshop's conversation view use it.
import { memo } from "react";
import { Markdown } from "../components/Markdown";
import type { Entry } from "./controller";
import "./Stream.css";

export const EntryView = memo(function EntryView({ entry, projectId }: { entry: Entry; projectId: string }) {
  const text = typeof entry.text === "string" ? entry.text : "";
  switch (entry.kind) {
    case "user":
      return <div className="cs-user selectable">{text}</div>;
    case "agent":
      return (
        <div className="cs-agent">
          <Markdown text={text} projectId={projectId} />
        </div>
      );
    case "thought":
      return <div className="cs-thought selectable">{text}</div>;
    case "tool":
      return (
        <div className={`cs-tool status-${String(entry.status)}`}>
          <span className="cs-tool-title">{String(entry.title ?? "")}</span>
          <span className="cs-tool-status">{String(entry.status ?? "")}</span>
        </div>
      );
    case "error":
      return <div className="cs-error selectable">{text}</div>;
    default:
      return null;
  }
});

export function Stream({ entries, projectId }: { entries: Entry[]; projectId: string }) {
  return (
    <div className="cs-stream">
      {entries.map((e, i) => (
        <EntryView key={i} entry={e} projectId={projectId} />
      ))}
    </div>
  );
}
