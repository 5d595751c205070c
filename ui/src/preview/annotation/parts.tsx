// What voice annotation, the captures sidebar and the séance draw in the preview window: the
// address bar's buttons, the sidebar, the strips at the bottom, and the session they all share.
import { useEffect, useLayoutEffect, useState, useSyncExternalStore } from "react";
import { Check, Crosshair, Inbox, MapPin, MessageCircleQuestionMark, Mic, MicOff, Radio, TriangleAlert } from "lucide-react";
import { currentWindowLabel } from "../../bridge";
import { IconButton } from "../../components/IconButton";
import { useMenu } from "../../components/Menu";
import { useTexts } from "../../i18n";
import { routeFrom } from "../../window/route";
import { previewParts, usePreviewWindow, type PreviewWindow } from "../window";
import { thumbnail } from "./api";
import {
  MAX_WAITING,
  canGoTo,
  captureState,
  framedElsewhere,
  counterText,
  markerOf,
  pageCaptures,
  queueNotice,
  resolveLabel,
  samePage,
  type Capture,
} from "./model";
import { AnnotationSession, type Host } from "./session";
import "./annotation.css";

const ICON = { size: 15, strokeWidth: 1.75 } as const;

/** The window's title input: the service name written into its captures. */
function windowTitle(): string {
  const route = routeFrom(currentWindowLabel(), typeof location === "undefined" ? "" : location.search);
  return route.kind === "preview" ? route.title : "";
}

function hostOf(win: PreviewWindow): Host {
  return {
    label: win.label,
    projectId: win.projectId,
    title: windowTitle(),
    address: win.url,
    activeTab: win.tab?.id ?? null,
    area: win.area,
    setError: win.setError,
    openSidebar: () => win.setSidebarOpen(true),
  };
}

// One preview window per page: its parts share one session.
let shared: AnnotationSession | null = null;

function sessionFor(win: PreviewWindow): AnnotationSession {
  if (!shared) shared = new AnnotationSession(hostOf(win));
  return shared;
}

export function resetAnnotationForTests(): void {
  shared?.dispose();
  shared = null;
}

function useSession() {
  const win = usePreviewWindow();
  const session = sessionFor(win);
  const state = useSyncExternalStore(session.subscribe, session.get, session.get);
  return { win, session, state };
}

/** Holds the session while the window is shown and keeps it told of the window. */
function AnnotationRoot() {
  const win = usePreviewWindow();
  const session = sessionFor(win);
  useLayoutEffect(() => session.setHost(hostOf(win)), [session, win]);
  useEffect(() => session.mount(), [session]);
  return null;
}

function AddressTools() {
  const t = useTexts();
  const { win, session, state } = useSession();
  const page = pageCaptures(state.captures, win.url);
  const n = page.length;
  const waiting = session.waiting().length;
  const pinsTitle =
    n === 0
      ? t("preview.noPins")
      : t(state.pinsVisible ? (n > 1 ? "preview.hidePins" : "preview.hidePinsOne") : n > 1 ? "preview.showPins" : "preview.showPinsOne", {
          count: n,
        });
  const seanceTitle = state.seance ? t("preview.sessionOn", { count: waiting }) : t("preview.sessionOff");
  return (
    <>
      <IconButton
        className={"icon an-tool" + (state.armed ? " on" : "") + (state.recording ? " rec" : "")}
        data-testid="annotation-mic"
        aria-pressed={state.armed}
        label={t(state.armed ? "preview.annotationOn" : "preview.annotationOff")}
        onClick={() => session.toggleArmed()}
      >
        {state.armed ? <Mic {...ICON} /> : <MicOff {...ICON} />}
      </IconButton>
      <IconButton
        className={"icon an-tool" + (state.seance ? " on" : "") + (state.question ? " alert" : "")}
        data-testid="annotation-seance"
        aria-pressed={!!state.seance}
        label={seanceTitle}
        onClick={() => void session.toggleSeance()}
      >
        <Radio {...ICON} />
      </IconButton>
      <IconButton
        className={"icon an-tool" + (n > 0 && state.pinsVisible ? " on" : "")}
        data-testid="annotation-pins"
        disabled={n === 0}
        label={pinsTitle}
        onClick={() => session.togglePins()}
      >
        <MapPin {...ICON} />
        {n > 0 && <span className="an-badge">{n}</span>}
      </IconButton>
      <IconButton
        className={"icon an-tool" + (win.sidebarOpen ? " on" : "")}
        data-testid="annotation-captures"
        aria-pressed={win.sidebarOpen}
        label={t("preview.captures")}
        onClick={() => win.setSidebarOpen(!win.sidebarOpen)}
      >
        <Inbox {...ICON} />
      </IconButton>
    </>
  );
}

function stateClass(state: string | null): string {
  switch (state) {
    case "en_cours":
      return "running";
    case "a_valider":
    case "terminee":
      return "ok";
    case "echouee":
      return "failed";
    default:
      return "waiting";
  }
}

function Thumbnail({ projectId, path }: { projectId: string; path: string }) {
  const [src, setSrc] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    void thumbnail(projectId, path).then((url) => {
      if (live) setSrc(url);
    });
    return () => {
      live = false;
    };
  }, [projectId, path]);
  return src ? <img className="an-thumb" src={src} alt="" data-testid="capture-thumb" /> : null;
}

function CaptureItem({
  capture,
  rank,
  state,
  working,
  focused,
  current,
  projectId,
  onGo,
  onDelete,
}: {
  capture: Capture;
  rank: number | null;
  state: string | null;
  working: boolean;
  focused: boolean;
  current: string;
  projectId: string;
  onGo: () => void;
  onDelete: () => void;
}) {
  const t = useTexts();
  const marker = markerOf(capture.data);
  const menu = useMenu([{ label: t("common.delete"), danger: true, onSelect: onDelete }]);
  const goTitle = canGoTo(marker) ? (samePage(marker.url, current) ? t("preview.showOnPage") : t("preview.goTo", { url: marker.url })) : "";
  return (
    <li className={"an-item" + (focused ? " focused" : "")} data-testid="capture-item" onContextMenu={menu.open}>
      <div className="an-item-head">
        {rank !== null && (
          <span className={"an-pin " + stateClass(working ? "en_cours" : state)} data-testid="capture-rank">
            {rank}
          </span>
        )}
        <span className="an-stamp">{working ? t("conversation.working") : capture.stamp}</span>
        {canGoTo(marker) && (
          <IconButton className="icon an-go" label={goTitle} data-testid="capture-go" onClick={onGo}>
            <Crosshair size={13} strokeWidth={1.75} />
          </IconButton>
        )}
      </div>
      {capture.shot && <Thumbnail projectId={projectId} path={capture.shot} />}
      <div className="an-text selectable" title={capture.context}>
        {capture.text}
      </div>
      {menu.menu}
    </li>
  );
}

function Sidebar() {
  const t = useTexts();
  const { win, session, state } = useSession();
  const page = pageCaptures(state.captures, win.url);
  const ranks = new Map(page.map((p) => [p.capture, p.rank]));
  const open = session.unresolved().length;
  const framed = framedElsewhere(state.captures, win.url, state.tasks).length;
  return (
    <div className="an-sidebar" data-testid="captures-sidebar">
      <div className="an-head">
        <span className="an-title">{t("captures.title")}</span>
        <span className="an-count">{state.captures.length}</span>
      </div>
      {open > 0 && (
        <button
          type="button"
          className="btn sm an-resolve"
          data-testid="captures-resolve"
          disabled={state.working !== null}
          onClick={() => void session.resolve()}
        >
          <Check size={13} strokeWidth={1.9} />
          {state.working !== null ? t("conversation.working") : resolveLabel(open, t)}
        </button>
      )}
      {framed > 0 && (
        <p className="an-framed" data-testid="captures-framed">
          {t(framed === 1 ? "preview.framedOne" : "preview.framed", { count: framed })}
        </p>
      )}
      {state.captures.length === 0 ? (
        <p className="an-empty">{t("preview.noCaptures")}</p>
      ) : (
        <ul className="an-list">
          {state.captures.map((c) => {
            const rank = ranks.get(c) ?? null;
            return (
              <CaptureItem
                key={c.stamp}
                capture={c}
                rank={rank}
                state={captureState(c.stamp, state.tasks)}
                working={state.working !== null && state.working === c.stamp}
                focused={rank !== null && state.focusedPin === rank - 1}
                current={win.url}
                projectId={win.projectId}
                onGo={() => session.goTo(c)}
                onDelete={() => void session.deleteCapture(c.stamp)}
              />
            );
          })}
        </ul>
      )}
    </div>
  );
}

function StripsAbove() {
  const t = useTexts();
  const { session, state } = useSession();
  const waiting = session.waiting().length;
  return (
    <>
      {state.question && (
        <div className="an-strip an-question" role="status" data-testid="seance-question">
          <MessageCircleQuestionMark size={14} strokeWidth={1.75} />
          <span className="an-strip-text selectable">{state.question.said}</span>
          <button type="button" className="btn sm ghost" onClick={() => void session.retry()}>
            {t("preview.retry")}
          </button>
          <button type="button" className="btn sm ghost" onClick={() => session.setAside()}>
            {t("preview.setAside")}
          </button>
        </div>
      )}
      {state.seance && waiting > MAX_WAITING && (
        <div className="an-strip an-queue" role="status" data-testid="seance-queue">
          <TriangleAlert size={14} strokeWidth={1.75} />
          <span className="an-strip-text">{queueNotice(waiting, t)}</span>
        </div>
      )}
    </>
  );
}

function StripsBelow() {
  const t = useTexts();
  const { state } = useSession();
  if (state.pending <= 0) return null;
  return (
    <div className="an-strip an-counter" role="status" data-testid="transcription-counter">
      <Check size={14} strokeWidth={1.75} />
      <span className="an-strip-text">{counterText(state.pending, t)}</span>
    </div>
  );
}

previewParts.AddressTools = AddressTools;
previewParts.Sidebar = Sidebar;
previewParts.StripsAbove = StripsAbove;
previewParts.StripsBelow = StripsBelow;
previewParts.Overlay = AnnotationRoot;
