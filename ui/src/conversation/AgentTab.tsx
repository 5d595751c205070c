// One agent conversation shown in a tab: banners, the stream with its request marker, the agent's
// question, the turn's plan and sub-agents, runs, queued messages, the attachment tray, the
// compose bar with dictation and the slash menu, and the knobs (model, effort, outline, gauge).
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type CSSProperties } from "react";
import {
  ArrowUp,
  AtSign,
  Copy,
  Mic,
  MicOff,
  Paperclip,
  Send,
  Square,
  SquareTerminal,
  TriangleAlert,
  X,
  ListTree,
} from "lucide-react";
import { listen, listenWithDisposer, type DragDropEvent } from "../bridge";
import { useMenu, type MenuEntry } from "../components/Menu";
import { Select } from "../components/Select";
import { StatusDot } from "../components/StatusDot";
import { useTexts } from "../i18n";
import { openLink } from "../lib/links";
import { emitOpenConversation } from "../lib/signals";
import { servicesApi } from "../services/api";
import { bottomBar } from "../services/bottomStore";
import { usePrefs } from "../stores/prefsStore";
import { tabApi } from "./api";
import { Composer, type ComposerHandle } from "./composer/Composer";
import { blobName } from "./composer/text";
import { ContextRing } from "./ContextRing";
import { PermissionButtons, permissionParts } from "./PermissionOptions";
import { conversationController, routeSlash, slashSuggestions, useConversation } from "./controller";
import { useDictation } from "./dictation";
import type { Entry } from "./entries";
import type { ConversationRecord } from "./records";
import { displayName } from "./refs";
import { Stream, userRequests } from "./Stream";
import {
  TAB_COMMANDS,
  composeMessage,
  outlineLabel,
  readDraft,
  routeSend,
  subAgents,
  visibleRuns,
  wantsTitle,
  writeDraft,
} from "./tab";
import "./AgentTab.css";

export interface AgentTabProps {
  projectId: string;
  conversation: ConversationRecord;
  /** Only the frame's active tab is visible; hidden tabs stay mounted. */
  visible: boolean;
  onRename: (title: string) => void;
}

/** The conversation colours by name; a name not listed shows the neutral one. */
const COLOURS: Record<string, string> = {
  vert: "#7fa383",
  ambre: "#b8935c",
  rouge: "#b86b6b",
  bleu: "#6b86b8",
  violet: "#9b7fb0",
  turquoise: "#6ba8a0",
};
const NEUTRAL = "#6b6b6b";

export const BLOB_AT = { lines: 30, chars: 2000 };
const STICK_PX = 80;
const MARK_PX = 2;
const JUMP_PX = 10;

export function AgentTab({ projectId, conversation, visible, onRename }: AgentTabProps) {
  const t = useTexts();
  const id = conversation.id;
  const conv = useConversation(id, projectId);
  const controller = useMemo(() => conversationController(id, projectId), [id, projectId]);
  const { map: prefs } = usePrefs();
  const editor = useRef<ComposerHandle | null>(null);
  const root = useRef<HTMLDivElement>(null);
  const scroller = useRef<HTMLDivElement>(null);
  const content = useRef<HTMLDivElement>(null);
  const slashList = useRef<HTMLDivElement>(null);

  const [typed, setTyped] = useState("");
  const [slashAt, setSlashAt] = useState(0);
  const [dismissed, setDismissed] = useState(false);
  const [refused, setRefused] = useState<{ name: string; list: string } | null>(null);
  const [dropping, setDropping] = useState(false);
  const [tray, setTray] = useState<string[]>([]);
  const [thumbs, setThumbs] = useState<Record<string, string>>({});
  const [marker, setMarker] = useState<string | null>(null);
  const kept = useRef<string | null>(null);
  const stick = useRef(true);
  const offset = useRef(0);

  // ---- Start

  // A tab's agent starts when the tab is first shown (or first sent a message): a project with
  // many conversations starts only those the user looks at.
  const started = useRef(false);
  useEffect(() => {
    if (conversation.pending || !visible || started.current) return;
    started.current = true;
    controller.start(projectId).catch(() => {});
  }, [controller, projectId, conversation.pending, visible]);

  // ---- Scrolling and the request marker

  const sectionsOf = () => [...(scroller.current?.querySelectorAll<HTMLElement>("section.cs-section") ?? [])];

  const placeMarker = useCallback(() => {
    const area = scroller.current;
    if (!area) return;
    const y = area.getBoundingClientRect().top + MARK_PX;
    let ask: string | null = null;
    for (const s of sectionsOf()) {
      const r = s.getBoundingClientRect();
      if (r.top <= y && r.bottom > y) {
        ask = s.dataset.ask ?? null;
        break;
      }
    }
    setMarker(ask);
  }, []);

  const toBottom = useCallback(() => {
    const area = scroller.current;
    if (area) area.scrollTop = area.scrollHeight;
  }, []);

  useEffect(() => {
    const area = scroller.current;
    const inner = content.current;
    if (!area || !inner || typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(() => {
      placeMarker();
      if (stick.current) toBottom();
    });
    ro.observe(area);
    ro.observe(inner);
    return () => ro.disconnect();
  }, [placeMarker, toBottom]);

  useLayoutEffect(() => {
    if (stick.current) toBottom();
  }, [conv.entries, conv.permission, conv.ask, toBottom]);

  useLayoutEffect(() => {
    if (!visible) return;
    const area = scroller.current;
    if (!area) return;
    if (stick.current) toBottom();
    else area.scrollTop = offset.current;
  }, [visible, toBottom]);

  const onScroll = () => {
    const area = scroller.current;
    if (!area) return;
    const top = area.scrollTop;
    if (area.scrollHeight - top - area.clientHeight <= STICK_PX) stick.current = true;
    else if (top < offset.current - 1) stick.current = false;
    offset.current = top;
    placeMarker();
  };

  const jumpTo = (section: HTMLElement | undefined) => {
    const area = scroller.current;
    if (!area || !section) return;
    stick.current = false;
    area.scrollTop += section.getBoundingClientRect().top - area.getBoundingClientRect().top - JUMP_PX;
    offset.current = area.scrollTop;
    placeMarker();
  };

  const backToAsk = () => {
    const area = scroller.current;
    if (!area) return;
    const y = area.getBoundingClientRect().top + MARK_PX;
    jumpTo(sectionsOf().find((s) => {
      const r = s.getBoundingClientRect();
      return r.top <= y && r.bottom > y;
    }));
  };

  // ---- Outline

  const requests = useMemo(() => userRequests(conv.entries), [conv.entries]);
  const outlineEntries: MenuEntry[] = useMemo(() => {
    // A first section opened by something other than a request has no place in the outline.
    const first = conv.entries[0];
    const shift = first && !(first.kind === "user" && !first.steering) ? 1 : 0;
    return requests.map((r, i) => ({ label: outlineLabel(r), onSelect: () => jumpTo(sectionsOf()[i + shift]) }));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [requests, conv.entries]);
  const outline = useMenu(outlineEntries, { anchor: true });

  // ---- Slash menu

  const suggestions = useMemo(
    () => (dismissed ? [] : slashSuggestions(typed, TAB_COMMANDS, conv.commands)),
    [dismissed, typed, conv.commands],
  );
  const highlighted = suggestions.length ? Math.min(slashAt, suggestions.length - 1) : 0;

  useEffect(() => {
    slashList.current?.querySelector(".at-slash-item.on")?.scrollIntoView?.({ block: "nearest" });
  }, [highlighted, suggestions.length]);

  const takeSuggestion = (name: string) => {
    editor.current?.setText(name + " ");
    editor.current?.focus();
  };

  const state = useRef({ suggestions, highlighted });
  state.current = { suggestions, highlighted };
  const onKey = useCallback((e: KeyboardEvent) => {
    const { suggestions: list, highlighted: at } = state.current;
    if (!list.length) return false;
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      const step = e.key === "ArrowDown" ? 1 : -1;
      setSlashAt((at + step + list.length) % list.length);
      return true;
    }
    if (e.key === "Enter" || e.key === "Tab") {
      if (e.shiftKey && e.key === "Enter") return false;
      takeSuggestion(list[at].name);
      return true;
    }
    if (e.key === "Escape") {
      setDismissed(true);
      return true;
    }
    return false;
  }, []);

  const onText = useCallback((text: string) => {
    setTyped(text);
    setDismissed(false);
    setSlashAt(0);
  }, []);

  // ---- Drafts and the editor's state

  // Read when the editor mounts (each time the tab shows): the kept state first, else the draft.
  const initial = useMemo(() => (visible ? (kept.current ?? readDraft(projectId, id)) : null), [visible, projectId, id]);
  const onDraft = useCallback((s: string) => writeDraft(projectId, id, s), [projectId, id]);
  const onLeave = useCallback((s: string) => {
    kept.current = s;
  }, []);

  // ---- Tray

  const addToTray = useCallback((paths: string[]) => {
    setTray((old) => {
      const fresh = paths.filter((p, i) => p && !old.includes(p) && paths.indexOf(p) === i);
      if (!fresh.length) return old;
      setThumbs((m) => ({ ...m, ...Object.fromEntries(fresh.map((p) => [p, ""])) }));
      for (const p of fresh)
        tabApi.thumb(p).then(
          (url) => {
            if (typeof url === "string" && url) setThumbs((m) => (p in m ? { ...m, [p]: url } : m));
          },
          () => {},
        );
      return [...old, ...fresh];
    });
  }, []);
  const detach = (path: string) => {
    setTray((old) => old.filter((p) => p !== path));
    setThumbs((m) => {
      const next = { ...m };
      delete next[path];
      return next;
    });
  };

  const attach = () => {
    tabApi.pickFiles().then(
      (paths) => {
        if (Array.isArray(paths)) addToTray(paths.filter((p) => typeof p === "string"));
      },
      () => {},
    );
  };

  const onFiles = useCallback(
    async (files: File[]) => {
      const stored = await Promise.all(files.map((f) => tabApi.storeFile(projectId, f).catch(() => "")));
      return stored.filter((p): p is string => typeof p === "string" && p !== "");
    },
    [projectId],
  );
  const onBlob = useCallback(
    (text: string) =>
      tabApi.storeText(projectId, blobName(text), text).then(
        (p) => (typeof p === "string" ? p : ""),
        () => "",
      ),
    [projectId],
  );
  const onLink = useCallback((url: string) => void openLink(projectId, url).catch(() => {}), [projectId]);

  // Files dropped from the system onto this tab join its tray.
  useEffect(() => {
    if (!visible) return;
    const inside = (x: number, y: number) => {
      const box = root.current?.getBoundingClientRect();
      const ratio = window.devicePixelRatio || 1;
      const px = x / ratio;
      const py = y / ratio;
      return !!box && box.width > 0 && px >= box.left && px <= box.right && py >= box.top && py <= box.bottom;
    };
    const off = listenWithDisposer(listen<DragDropEvent>("webview://drag-drop", ({ payload: e }) => {
      const at = e.position ?? { x: -1, y: -1 };
      if (e.type === "over") setDropping(inside(at.x, at.y));
      else if (e.type === "leave") setDropping(false);
      else if (e.type === "drop") {
        setDropping(false);
        if (inside(at.x, at.y) && Array.isArray(e.paths)) {
          addToTray(e.paths);
          editor.current?.focus();
        }
      }
    }));
    return () => {
      off();
      setDropping(false);
    };
  }, [visible, addToTray]);

  // ---- Dictation

  const dictation = useDictation(projectId, (words) => {
    const ed = editor.current;
    if (!ed) return;
    ed.insertText((ed.read().text ? " " : "") + words);
    ed.focus();
  });

  // ---- Sending

  const clearComposer = () => {
    editor.current?.clear();
    kept.current = null;
    writeDraft(projectId, id, "");
  };

  const send = () => {
    const read = editor.current?.read() ?? { text: typed, used: [] };
    const message = composeMessage(read.text, read.used, tray);
    const action = routeSend(message, !!conv.ask, conv.commands);
    switch (action.kind) {
      case "none":
        return;
      case "local":
        clearComposer();
        if (action.name === "/rename") {
          if (action.arg) onRename(action.arg);
        } else void controller.clear();
        return;
      case "refused":
        setRefused({ name: action.name, list: action.list });
        return;
    }
    setRefused(null);
    if (wantsTitle(conversation.title))
      tabApi.suggestTitle(projectId, action.message).then(
        (title) => {
          if (typeof title === "string" && title.trim()) onRename(title);
        },
        () => {},
      );
    clearComposer();
    setTray([]);
    setThumbs({});
    stick.current = true;
    if (action.kind === "answer") controller.answerAsk(action.message, null);
    else if (action.kind === "command") controller.prompt(action.message, { command: action.command }).catch(() => {});
    else void controller.steer(action.message);
  };
  const sendRef = useRef(send);
  sendRef.current = send;
  const onSend = useCallback(() => sendRef.current(), []);

  const resend = useCallback(
    (text: string) => {
      stick.current = true;
      controller.prompt(text).catch(() => {});
    },
    [controller],
  );
  const showRun = useCallback(
    (runId: string, name: string) => {
      controller.seenRun(runId);
      bottomBar.show(runId, name);
    },
    [controller],
  );

  // ---- Pieces

  const permission = conv.permission;
  const { toolTitle } = permissionParts(permission);
  const redirect = conv.redirect;
  const startRedirected = () => {
    if (!redirect) return;
    controller.dismissRedirect();
    servicesApi.read(projectId).then(
      (list) => {
        const svc = Array.isArray(list) ? list.find((s) => s.id === redirect.serviceId) : undefined;
        if (svc) servicesApi.start(projectId, svc).catch(() => {});
      },
      () => {},
    );
  };

  const live = conv.inFlight > 0;
  const quiet = prefs.streamDensity === "quiet";
  // Typing redraws the tab; the stream only when what it shows changed.
  const stream = useMemo(
    () => (
      <Stream
        entries={conv.entries}
        projectId={projectId}
        quiet={quiet}
        live={live}
        since={conv.busySince}
        onResend={resend}
        onRun={showRun}
        onFork={emitOpenConversation}
      />
    ),
    [conv.entries, projectId, quiet, live, conv.busySince, resend, showRun],
  );
  const runs = visibleRuns(conv.entries);
  const agents = live ? subAgents(conv) : [];
  const knobs = conv.config.filter((o) => o.id === "model" || o.id === "effort");
  const canCompact = !live && routeSlash("/compact", TAB_COMMANDS, conv.commands).kind === "command";
  const compact = useCallback(() => {
    controller.prompt("/compact", { command: "/compact" }).catch(() => {});
  }, [controller]);
  const colour = COLOURS[conversation.color?.trim() ?? ""] ?? NEUTRAL;
  const askOptions = Array.isArray(conv.ask?.options) ? (conv.ask!.options as unknown[]) : [];

  return (
    <div
      ref={root}
      className={"at-root" + (dropping ? " dropping" : "")}
      style={{ display: visible ? undefined : "none", "--convo": colour } as CSSProperties}
      data-testid="agent-tab"
      data-conversation={id}
      data-title={conversation.title}
    >
      {permission && (
        <div className="at-banner at-permission" data-testid="permission">
          <span className="at-banner-text">{toolTitle || t("conversation.permission")}</span>
          <span className="at-banner-actions">
            <PermissionButtons conv={conv} answer={controller.answerPermission} refuse={t("conversation.deny")} />
          </span>
          {conv.permissionError && <div className="at-banner-error selectable">{conv.permissionError}</div>}
        </div>
      )}
      {redirect && (
        <div className="at-banner at-redirect" data-testid="redirect">
          <span className="at-banner-text">{`Direct start refused — “${redirect.serviceName}” starts from the services panel.`}</span>
          <span className="at-banner-actions">
            <button type="button" className="btn sm primary" onClick={startRedirected}>
              {t("services.start")}
            </button>
            <button type="button" className="btn sm ghost" onClick={() => controller.dismissRedirect()}>
              {t("common.dismiss")}
            </button>
          </span>
        </div>
      )}

      <div className="at-body">
        <div className="at-scroll" ref={scroller} onScroll={onScroll} data-testid="agent-scroll">
          <div ref={content} className="at-content">
            {conv.trimmed && <div className="at-note">{t("conversation.trimmed")}</div>}
            {conv.status === "starting" && conv.entries.length === 0 && <div className="at-note">{t("conversation.opening")}</div>}
            {conv.status === "dead" && (
              <div className="at-note at-failed selectable" data-testid="agent-dead">
                <TriangleAlert size={13} />
                {conv.error ? t("conversation.interrupted", { error: conv.error }) : t("conversation.sessionStopped")}
              </div>
            )}
            {stream}
          </div>
        </div>
        {marker && (
          <button type="button" className="at-marker" title={t("conversation.backToAsk")} onClick={backToAsk} data-testid="ask-marker">
            <ArrowUp size={12} />
            <span className="at-marker-text">{marker}</span>
          </button>
        )}
      </div>

      <div className="at-foot">
        {conv.ask && (
          <div className="at-ask" data-testid="agent-question">
            <div className="at-ask-question selectable">{conv.ask.question}</div>
            <div className="at-ask-options">
              {askOptions.map((raw, i) => {
                const o = (raw && typeof raw === "object" ? raw : { label: String(raw) }) as { label?: unknown; hint?: unknown };
                const label = String(o.label ?? "");
                const hint = typeof o.hint === "string" ? o.hint : "";
                return (
                  <button
                    key={i}
                    type="button"
                    className="at-ask-option"
                    title={hint || undefined}
                    onClick={() => {
                      stick.current = true;
                      controller.answerAsk(label, i);
                    }}
                  >
                    <span className="at-ask-label">{label}</span>
                    {hint && <span className="at-ask-hint">{hint}</span>}
                  </button>
                );
              })}
            </div>
            <div className="at-ask-else">{t("conversation.orElse")}</div>
          </div>
        )}

        {live && (conv.plan.length > 0 || agents.length > 0) && (
          <div className="at-turn" data-testid="turn-details">
            {conv.plan.length > 0 && (
              <ol className="at-plan">
                {conv.plan.map((p, i) => (
                  <li key={i} className={`at-plan-step s-${p.status.replace(/[^a-z_]/gi, "")}`}>
                    {p.text}
                  </li>
                ))}
              </ol>
            )}
            {agents.map((a: Entry, i) => (
              <div key={String(a.id) + i} className={"at-agent" + (a.status === "completed" ? " done" : "")}>
                <StatusDot status={a.status === "completed" ? "on" : a.status === "failed" ? "err" : "wait"} />
                <span className="at-agent-title">{String(a.title)}</span>
                <span className="at-agent-type">{String(a.agent)}</span>
              </div>
            ))}
          </div>
        )}

        {runs.length > 0 && (
          <div className="at-runs" data-testid="runs">
            {runs.map((r) => {
              const state = String(r.state);
              const runId = String(r.id);
              return (
                <div key={runId} className={`at-run st-${state}`} data-run={runId}>
                  <button type="button" className="at-run-open" title={t("conversation.openLogs")} onClick={() => showRun(runId, String(r.name))}>
                    <SquareTerminal size={12} />
                    <span className="at-run-name">{String(r.name)}</span>
                    <span className="at-run-state">
                      {t(state === "running" ? "conversation.runRunning" : state === "done" ? "conversation.runDone" : "conversation.runFailed")}
                    </span>
                  </button>
                  {state === "running" ? (
                    <button
                      type="button"
                      className="at-run-btn"
                      title={t("conversation.stopRun")}
                      aria-label={t("conversation.stopRun")}
                      onClick={() => tabApi.stopRun(projectId, runId).catch(() => {})}
                    >
                      <Square size={11} />
                    </button>
                  ) : (
                    <button
                      type="button"
                      className="at-run-btn"
                      title={t("conversation.dismissRun")}
                      aria-label={t("conversation.dismissRun")}
                      onClick={() => controller.seenRun(runId)}
                    >
                      <X size={11} />
                    </button>
                  )}
                </div>
              );
            })}
          </div>
        )}

        {conv.queued.length > 0 && (
          <div className="at-queued" data-testid="queued">
            {conv.queued.map((q, i) => (
              <button key={i} type="button" className="at-queued-chip" title={t("conversation.removeQueued")} onClick={() => controller.unqueue(i)}>
                <span className="at-queued-text">{q}</span>
                <X size={11} />
              </button>
            ))}
          </div>
        )}

        {refused && (
          <button type="button" className="at-refused" data-testid="unknown-command" onClick={() => setRefused(null)}>
            {t("conversation.unknownCommand", refused)}
          </button>
        )}
        {dictation.error && (
          <button type="button" className="at-refused" data-testid="dictation-error" onClick={dictation.clearError}>
            {dictation.error}
          </button>
        )}

        {suggestions.length > 0 && (
          <div className="at-slash" ref={slashList} role="listbox" data-testid="slash-menu">
            {suggestions.map((c, i) => (
              <div
                key={c.name}
                role="option"
                aria-selected={i === highlighted}
                className={"at-slash-item" + (i === highlighted ? " on" : "")}
                onMouseMove={() => i !== highlighted && setSlashAt(i)}
                onMouseDown={(e) => e.preventDefault()}
                onClick={() => takeSuggestion(c.name)}
              >
                <span className="at-slash-name">{c.name}</span>
                <span className="at-slash-hint">{c.hint}</span>
              </div>
            ))}
          </div>
        )}

        {tray.length > 0 && (
          <div className="at-tray" data-testid="tray">
            {tray.map((p) => (
              <TrayChip
                key={p}
                path={p}
                thumb={thumbs[p] ?? ""}
                onMention={() => {
                  editor.current?.insertRef(p);
                  editor.current?.focus();
                }}
                onDetach={() => detach(p)}
              />
            ))}
          </div>
        )}

        <div className="at-compose">
          <button type="button" className="at-icon" title={t("conversation.attach")} aria-label={t("conversation.attach")} onClick={attach} data-testid="attach">
            <Paperclip size={14} />
          </button>
          <button
            type="button"
            className={"at-icon" + (dictation.listening ? " listening" : "")}
            title={t(dictation.listening ? "conversation.stopDictate" : "conversation.dictate")}
            aria-label={t(dictation.listening ? "conversation.stopDictate" : "conversation.dictate")}
            onClick={dictation.toggle}
            data-testid="dictate"
          >
            {dictation.listening ? <MicOff size={14} /> : <Mic size={14} />}
          </button>
          {visible && (
            <Composer
              key={id}
              handle={editor}
              initial={initial}
              placeholder={t("conversation.write")}
              onText={onText}
              onSend={onSend}
              onKey={onKey}
              onFiles={onFiles}
              onBlob={onBlob}
              onDraft={onDraft}
              onLeave={onLeave}
              onLink={onLink}
              blobAt={BLOB_AT}
              className="at-editor"
              testId="composer-input"
            />
          )}
          {live && (
            <button type="button" className="at-icon" title={t("conversation.stopTurn")} aria-label={t("conversation.stopTurn")} onClick={() => controller.cancel().catch(() => {})} data-testid="stop-turn">
              <Square size={13} />
            </button>
          )}
          <button
            type="button"
            className="btn primary at-send"
            title={t("conversation.send")}
            aria-label={t("conversation.send")}
            disabled={!typed.trim() && tray.length === 0}
            onClick={send}
            data-testid="send"
          >
            <Send size={14} />
          </button>
        </div>

        <div className="at-knobs">
          {knobs.map((o) => {
            const values = o.options.map((v) => ({ value: String(v.value), name: String(v.name ?? v.value), raw: v.value }));
            return (
              <Select
                key={o.id}
                className="at-knob"
                title={o.name ?? o.id}
                value={String(o.currentValue ?? "")}
                options={values}
                onPick={(v) => {
                  const chosen = values.find((x) => x.value === v);
                  controller.setConfig(o.id, chosen ? chosen.raw : v).catch(() => {});
                }}
              />
            );
          })}
          <button
            type="button"
            className="btn sm ghost at-outline"
            disabled={requests.length === 0}
            onClick={outline.open}
            data-testid="outline"
          >
            <ListTree size={12} />
            {t("conversation.outline")}
          </button>
          {outline.menu}
          <span className="at-spacer" />
          <ContextRing usage={conv.usage} onCompact={canCompact ? compact : undefined} />
        </div>
      </div>
    </div>
  );
}

function TrayChip({ path, thumb, onMention, onDetach }: { path: string; thumb: string; onMention: () => void; onDetach: () => void }) {
  const t = useTexts();
  const entries: MenuEntry[] = [
    { label: t("conversation.mention"), icon: <AtSign size={13} />, onSelect: onMention },
    { label: t("conversation.copyPath"), icon: <Copy size={13} />, onSelect: () => void navigator.clipboard?.writeText(path).catch(() => {}) },
    "separator",
    { label: t("conversation.detach"), icon: <X size={13} />, danger: true, onSelect: onDetach },
  ];
  const { open, menu } = useMenu(entries);
  return (
    <span className="at-chip" data-path={path} onContextMenu={open}>
      <button type="button" className="at-chip-main" title={`${path}\n\n${t("conversation.mentionHint")}`} onClick={onMention}>
        {thumb ? <img className="at-chip-thumb" src={thumb} alt="" /> : <span className="at-chip-name">{displayName(path)}</span>}
      </button>
      <button type="button" className="at-chip-remove" title={t("conversation.detach")} aria-label={t("conversation.detach")} onClick={onDetach}>
        <X size={10} />
      </button>
      {menu}
    </span>
  );
}
