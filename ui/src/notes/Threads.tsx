// How much each agent conversation of the project carries, and how long it stays warm in the
// agent's cache; and the dock that shows it from a conversation frame.
import { useEffect, useState } from "react";
import { Scale } from "lucide-react";
import { useLanguage, useTexts } from "../i18n";
import { frameSubscriber } from "../conversation/model/controller";
import { stateOf, subscribeState } from "../conversation/model/state";
import type { ConversationRecord } from "../conversation/model/records";
import { agentApi } from "../conversation/model/api";
import { threadFigures } from "./threadFigures";
import { IconButton } from "../components/IconButton";
import "./Notes.css";

const CLOCK_MS = 60_000;

// Every agent conversation's state, as one version number that changes with any of them.
function useStates(projectId: string, ids: string[]): number {
  const key = ids.join(" ");
  const [version, setVersion] = useState(0);
  useEffect(() => {
    // Once a frame at most: a streamed answer changes its state hundreds of times a second.
    const offs = ids.map((id) => frameSubscriber((fn) => subscribeState(projectId, id, fn))(() => setVersion((v) => v + 1)));
    return () => offs.forEach((off) => off());
    // The ids by their joined text: a new array of the same ids keeps the subscriptions.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [projectId, key]);
  return version;
}

export function Threads({ projectId }: { projectId: string }) {
  const t = useTexts();
  const lang = useLanguage();
  const [list, setList] = useState<ConversationRecord[]>([]);
  const [now, setNow] = useState(() => Date.now());

  useEffect(() => {
    let alive = true;
    agentApi.conversations(projectId).then(
      (l) => alive && setList(Array.isArray(l) ? l : []),
      () => alive && setList([]),
    );
    return () => {
      alive = false;
    };
  }, [projectId]);
  useEffect(() => {
    const id = setInterval(() => setNow(Date.now()), CLOCK_MS);
    return () => clearInterval(id);
  }, []);

  const agents = list.filter((c) => !c.kind && !c.pending);
  useStates(
    projectId,
    agents.map((c) => c.id),
  );
  if (!agents.length) return null;
  const rows = agents.map((c) => ({ c, s: stateOf(projectId, c.id) })).sort((a, b) => (b.s.usage.at ?? 0) - (a.s.usage.at ?? 0));

  return (
    <div className="th-root" data-testid="threads">
      <div className="th-title">{t("threads.title")}</div>
      {rows.map(({ c, s }) => {
        const f = threadFigures(s.usage, s.status === "busy", now, t, lang);
        return (
          <div
            key={c.id}
            className={"th-row" + (f.cold ? " cold" : "") + (s.status === "busy" ? " busy" : "")}
            title={f.tip}
            data-thread={c.id}
          >
            <span className="th-label">{c.title.trim() && c.title.trim() !== "Untitled" ? c.title : t("threads.untitled")}</span>
            <span className={"th-bar" + (f.dark ? " dark" : "")}>
              <span className="th-fill" style={{ width: `${Math.round(f.fill * 100)}%` }} />
            </span>
            <span className="th-figure">{f.figure}</span>
          </div>
        );
      })}
    </div>
  );
}

/** A frame's button that opens the threads over the page; a click outside or Escape closes it. */
export function ThreadsTrigger({ projectId }: { projectId: string }) {
  const t = useTexts();
  const [open, setOpen] = useState(false);
  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.stopPropagation();
      setOpen(false);
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [open]);
  return (
    <>
      <IconButton
        className={"icon" + (open ? " on" : "")}
        data-testid="threads-trigger"
        label={t("threads.trigger")}
        aria-pressed={open}
        onClick={() => setOpen(!open)}
      >
        <Scale size={14} strokeWidth={1.75} />
      </IconButton>
      {open && (
        <>
          <div className="th-layer" onClick={() => setOpen(false)} />
          <div className="th-dock" data-testid="threads-dock">
            <Threads projectId={projectId} />
          </div>
        </>
      )}
    </>
  );
}
