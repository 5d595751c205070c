// The strip at the bottom of a project window: the services and recent runs on the left, one
// or two panes of output tabs on the right, and a question to the agent about the output.
import { useEffect, useMemo, useRef, useState } from "react";
import { createPortal } from "react-dom";
import {
  DndContext,
  DragOverlay,
  PointerSensor,
  closestCenter,
  useSensor,
  useSensors,
  type DragEndEvent,
  type DragStartEvent,
  type Modifier,
} from "@dnd-kit/core";
import { ChevronDown, CircleHelp, Columns2, ScrollText, Star } from "lucide-react";
import { IconButton } from "../components/IconButton";
import { TabGhost, TabStrip } from "../components/TabStrip";
import { AskPanel } from "../conversation/views/AskPanel";
import { useTexts } from "../i18n";
import { servicesApi, type RunRecord, type Service, type ServiceStatus } from "../services/api";
import { plainText } from "../services/ansi";
import { bottomBar, focusOf, MAX_HEIGHT, MIN_HEIGHT, useBottomBar } from "../services/bottomStore";
import { LogView } from "../services/LogView";
import { rowState } from "../services/model";
import "./bottom.css";
import { quietly } from "../quietly";

export type EntryState = "running" | "starting" | "idle" | "done" | "failed";
export interface ListEntry {
  id: string;
  name: string;
  state: EntryState;
}

/** A service's state as its row in the panel shows it: amber until its port answers. */
export function serviceEntryState(service: Pick<Service, "kind">, status: ServiceStatus | undefined): EntryState {
  if (status?.running) return rowState(service, status) === "wait" ? "starting" : "running";
  if (!status || status.lastExit === null || status.lastExit === undefined) return "idle";
  return status.lastExit === 0 ? "done" : "failed";
}

export function runEntryState(run: RunRecord): EntryState {
  if (run.running) return "running";
  return run.code === 0 ? "done" : "failed";
}

/** Pinned running first, then pinned, then running, then the rest; ties keep their order. */
export function rankEntries(entries: ListEntry[], favs: string[]): ListEntry[] {
  const rank = (e: ListEntry) => (favs.includes(e.id) ? 0 : 2) + (e.state === "running" || e.state === "starting" ? 0 : 1);
  return entries
    .map((e, i) => [e, i] as const)
    .sort((a, b) => rank(a[0]) - rank(b[0]) || a[1] - b[1])
    .map(([e]) => e);
}

const favKey = (projectId: string) => `bottom:favs:${projectId}`;
function readFavs(projectId: string): string[] {
  try {
    const v = JSON.parse(localStorage.getItem(favKey(projectId)) ?? "[]");
    return Array.isArray(v) ? v.filter((x) => typeof x === "string") : [];
  } catch {
    return [];
  }
}

const POLL_MS = 1000;
const SEP = "\u0000";
const alongX: Modifier = ({ transform }) => ({ ...transform, y: 0 });
const parseTabId = (id: unknown): [number, string] => {
  const s = String(id);
  const at = s.indexOf(SEP);
  return [Number(s.slice(0, at)), s.slice(at + 1)];
};

function usePolledList(projectId: string, open: boolean) {
  const [services, setServices] = useState<Service[]>([]);
  const [statuses, setStatuses] = useState<ServiceStatus[]>([]);
  const [runs, setRuns] = useState<RunRecord[]>([]);
  useEffect(() => {
    if (!open) return;
    let alive = true;
    const tick = () => {
      servicesApi
        .read(projectId)
        .then((list) => {
          if (!alive || !Array.isArray(list)) return;
          setServices(list);
          return servicesApi.status(projectId, list).then((st) => alive && Array.isArray(st) && setStatuses(st));
        }, quietly("the view keeps what it shows; the next read tries again"))
        .catch(quietly("the view keeps what it shows; the next read tries again"));
      servicesApi
        .runs(projectId)
        .then((list) => alive && Array.isArray(list) && setRuns(list), quietly("the view keeps what it shows; the next read tries again"));
    };
    tick();
    const timer = window.setInterval(tick, POLL_MS);
    return () => {
      alive = false;
      window.clearInterval(timer);
    };
  }, [projectId, open]);
  return { services, statuses, runs };
}

export function BottomBar({ projectId }: { projectId: string }) {
  const t = useTexts();
  const bar = useBottomBar();
  const [favs, setFavs] = useState<string[]>(() => readFavs(projectId));
  const [asking, setAsking] = useState(false);
  // Each pane's lines, kept here without drawing the bar again on every poll: the bar shows only
  // whether the focused pane has lines, and the ask context while the ask panel is open.
  const paneLines = useRef<Record<number, string[]>>({});
  const [, setLinesSeen] = useState(0);
  const askingNow = useRef(asking);
  askingNow.current = asking;
  const onLinesOf = useMemo(
    () =>
      [0, 1].map((pi) => (lines: string[]) => {
        const prev = paneLines.current[pi];
        if (prev === lines) return;
        paneLines.current = { ...paneLines.current, [pi]: lines };
        if (askingNow.current || !prev?.length !== !lines.length) setLinesSeen((n) => n + 1);
      }),
    [],
  );
  const [dragged, setDragged] = useState<{ label: string } | null>(null);
  const sensors = useSensors(useSensor(PointerSensor, { activationConstraint: { distance: 4 } }));
  // The press point and the height then: the grip moves with the pointer, wherever the bar's
  // lower edge is in the window.
  const resizing = useRef<{ y: number; height: number } | null>(null);

  useEffect(() => {
    bottomBar.adopt(projectId);
    setFavs(readFavs(projectId));
  }, [projectId]);

  const { services, statuses, runs } = usePolledList(projectId, bar.open);
  const groups = useMemo(() => {
    const byId = new Map(statuses.map((s) => [s.id, s]));
    const svc = services.map((s) => ({ id: s.id, name: s.name, state: serviceEntryState(s, byId.get(s.id)) }));
    const cmd = runs.map((r) => ({ id: r.id, name: r.name, state: runEntryState(r) }));
    return [
      { title: t("bottom.services"), entries: rankEntries(svc, favs) },
      { title: t("bottom.commands"), entries: rankEntries(cmd, favs) },
    ].filter((g) => g.entries.length);
  }, [services, statuses, runs, favs, t]);

  // Resizing from the grip: the height follows the pointer until it is released anywhere.
  useEffect(() => {
    const move = (e: PointerEvent) => {
      const from = resizing.current;
      if (!from) return;
      bottomBar.resize(Math.min(MAX_HEIGHT, Math.max(MIN_HEIGHT, from.height + from.y - e.clientY)));
    };
    const up = () => {
      if (!resizing.current) return;
      resizing.current = null;
      document.body.style.userSelect = "";
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
    return () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
      up();
    };
  }, []);

  if (!bar.open) return null;

  const focus = focusOf(bar);
  const focused = bar.panes[focus];
  const focusedTab = focused.tabs.find((x) => x.id === focused.active);
  const focusedLines = paneLines.current[focus] ?? [];
  const activeIds = new Set(bar.panes.map((p) => p.active));

  const toggleFav = (id: string) => {
    const next = favs.includes(id) ? favs.filter((x) => x !== id) : [...favs, id];
    setFavs(next);
    try {
      localStorage.setItem(favKey(projectId), JSON.stringify(next));
    } catch {
      // kept for this page only
    }
  };

  const onDragStart = (e: DragStartEvent) => {
    const [pane, id] = parseTabId(e.active.id);
    const tab = bar.panes[pane]?.tabs.find((x) => x.id === id);
    setDragged(tab ? { label: tab.name } : null);
  };
  const onDragEnd = (e: DragEndEvent) => {
    setDragged(null);
    if (!e.over || e.over.id === e.active.id) return;
    const [from, id] = parseTabId(e.active.id);
    const [to, overId] = parseTabId(e.over.id);
    const index = bar.panes[to]?.tabs.findIndex((x) => x.id === overId) ?? -1;
    if (index < 0) return;
    if (from === to) bottomBar.move(from, id, index);
    else bottomBar.moveTo(from, to, id, index);
  };

  const context = asking ? focusedLines.slice(-200).map(plainText).join("\n") : "";

  return (
    <div className="bb" style={{ height: bar.height }} data-testid="bottom-bar">
      <div
        className="bb-grip"
        onPointerDown={(e) => {
          e.preventDefault();
          resizing.current = { y: e.clientY, height: bottomBar.get().height };
          document.body.style.userSelect = "none";
        }}
      />
      <div className="bb-main">
        {groups.length > 0 && (
          <div className="bb-list">
            {groups.map((g) => (
              <div key={g.title} className="bb-group">
                <div className="bb-group-title">{g.title}</div>
                {g.entries.map((e) => {
                  const pinned = favs.includes(e.id);
                  return (
                    <div
                      key={e.id}
                      className={"bb-entry" + (activeIds.has(e.id) ? " on" : "") + (e.state === "idle" ? " idle" : "")}
                      data-testid={`bb-entry-${e.id}`}
                      title={e.name}
                      onClick={() => bottomBar.show(e.id, e.name)}
                    >
                      <span className={`bb-dot ${e.state}`} />
                      <span className="bb-entry-name">{e.name}</span>
                      <IconButton
                        className={"bb-star" + (pinned ? " pinned" : "")}
                        label={t("bottom.favourite")}
                        onClick={(ev) => {
                          ev.stopPropagation();
                          toggleFav(e.id);
                        }}
                      >
                        <Star size={11} fill={pinned ? "currentColor" : "none"} />
                      </IconButton>
                    </div>
                  );
                })}
              </div>
            ))}
          </div>
        )}
        <DndContext
          sensors={sensors}
          collisionDetection={closestCenter}
          modifiers={[alongX]}
          onDragStart={onDragStart}
          onDragEnd={onDragEnd}
          onDragCancel={() => setDragged(null)}
        >
          {bar.panes.map((pane, pi) => {
            const active = pane.tabs.find((x) => x.id === pane.active);
            return (
              <div
                key={pi}
                className={"bb-pane" + (bar.panes.length === 2 && pi === focus ? " focused" : "")}
                data-testid={`bb-pane-${pi}`}
                onPointerDownCapture={() => bottomBar.focusPane(pi)}
              >
                <TabStrip
                  shared
                  className="bb-tabs"
                  items={pane.tabs.map((x) => ({ id: `${pi}${SEP}${x.id}`, label: x.name, title: x.name, lead: <ScrollText size={12} /> }))}
                  active={`${pi}${SEP}${pane.active}`}
                  onSelect={(id) => bottomBar.select(pi, parseTabId(id)[1])}
                  onClose={(id) => bottomBar.closeTab(pi, parseTabId(id)[1])}
                  onReorder={(id, index) => bottomBar.move(pi, parseTabId(id)[1], index)}
                >
                  {pi === focus && (
                    <div className="bb-tools">
                      <IconButton
                        className={"icon" + (bar.panes.length === 2 ? " on" : "")}
                        label={t("bottom.split")}
                        disabled={!pane.active}
                        onClick={() => bottomBar.split()}
                      >
                        <Columns2 size={13} />
                      </IconButton>
                      <IconButton
                        className={"icon" + (asking ? " on" : "")}
                        label={t("services.askOutput")}
                        disabled={!focusedLines.length}
                        onClick={() => setAsking(!asking)}
                      >
                        <CircleHelp size={13} />
                      </IconButton>
                      <IconButton className="icon" label={t("bottom.close")} onClick={() => bottomBar.close()}>
                        <ChevronDown size={13} />
                      </IconButton>
                    </div>
                  )}
                </TabStrip>
                <LogView
                  projectId={projectId}
                  serviceId={pane.active}
                  name={active?.name ?? pane.active}
                  empty={t("services.noOutput")}
                  onLines={onLinesOf[pi]}
                />
              </div>
            );
          })}
          {createPortal(
            <DragOverlay dropAnimation={null}>
              {dragged ? <TabGhost item={{ label: dragged.label, lead: <ScrollText size={12} /> }} /> : null}
            </DragOverlay>,
            document.body,
          )}
        </DndContext>
      </div>
      {asking && focusedLines.length > 0 && (
        <AskPanel
          projectId={projectId}
          context={context}
          what={`output of ${focusedTab?.name ?? focused.active}`}
          placeholder={t("git.whyHint")}
        />
      )}
    </div>
  );
}
