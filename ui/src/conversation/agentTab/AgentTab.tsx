// One agent conversation shown in a tab: banners, the stream with its request marker, the agent's
// question, the turn's plan and sub-agents, runs, queued messages, the attachment tray, the
// compose bar with dictation and the slash menu, and the knobs (model, effort, outline, gauge).
import { useCallback, useEffect, useMemo, useRef, useState, type CSSProperties } from "react";
import { ArrowUp, Mic, MicOff, Paperclip, Send, Square, SquareTerminal, X, ListTree } from "lucide-react";
import { IconButton } from "../../components/IconButton";
import { useMenu, type MenuEntry } from "../../components/Menu";
import { Select } from "../../components/Select";
import { StatusDot } from "../../components/StatusDot";
import { ErrorLine } from "../../components/ErrorLine";
import { useTexts } from "../../i18n";
import { openLink } from "../../lib/links";
import { emitOpenConversation } from "../../lib/signals";
import { servicesApi } from "../../services/api";
import { bottomBar } from "../../services/bottomStore";
import { usePrefs } from "../../stores/prefsStore";
import { tabApi } from "../model/api";
import { TrayChip } from "./TrayChip";
import { useSlashMenu } from "./useSlashMenu";
import { useTabScroll } from "./useTabScroll";
import { useTray } from "./useTray";
import { Composer, type ComposerHandle } from "../composer/Composer";
import { ContextRing } from "../views/ContextRing";
import { AskCard, PermissionCard, RedirectBanner, StreamNotes, UnsavedNotice, tabToPermission } from "../views/Surround";
import { conversationController, useConversation } from "../model/controller";
import { routeSlash } from "../model/slash";
import { useDictation } from "./dictation";
import type { Entry } from "../model/entries";
import type { ConversationRecord } from "../model/records";
import { Stream, userRequests } from "../views/Stream";
import { permissionMode } from "../model/permissionMode";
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
} from "../model/tab";
import "./AgentTab.css";
import { quietly } from "../../quietly";
import { withoutMarkers } from "../model/blocks";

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

export function AgentTab({ projectId, conversation, visible, onRename }: AgentTabProps) {
  const t = useTexts();
  const id = conversation.id;
  const conv = useConversation(id, projectId);
  const controller = useMemo(() => conversationController(id, projectId), [id, projectId]);
  const { map: prefs } = usePrefs();
  const editor = useRef<ComposerHandle | null>(null);
  const root = useRef<HTMLDivElement>(null);
  const [refused, setRefused] = useState<{ name: string; list: string } | null>(null);
  const kept = useRef<string | null>(null);
  const view = useTabScroll(visible, [conv.entries, conv.permission, conv.ask]);
  const slash = useSlashMenu(editor, conv.commands);
  const files = useTray(projectId, visible, root, () => editor.current?.focus());

  // ---- Start

  // A tab's agent starts when the tab is first shown (or first sent a message): a project with
  // many conversations starts only those the user looks at.
  const started = useRef(false);
  useEffect(() => {
    if (conversation.pending || !visible || started.current) return;
    started.current = true;
    controller.start(projectId).catch(quietly("a start that fails says so in the conversation"));
  }, [controller, projectId, conversation.pending, visible]);

  // ---- Outline

  const requests = useMemo(() => userRequests(conv.entries), [conv.entries]);
  const outlineEntries: MenuEntry[] = useMemo(() => {
    // A first section opened by something other than a request has no place in the outline.
    const first = conv.entries[0];
    const shift = first && !(first.kind === "user" && !first.steering) ? 1 : 0;
    return requests.map((r, i) => ({ label: outlineLabel(r), onSelect: () => view.jumpTo(view.sectionsOf()[i + shift]) }));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [requests, conv.entries]);
  const outline = useMenu(outlineEntries, { anchor: true });

  // A conversation that opens (or whose tab comes to the front) takes the keyboard in its composer,
  // unless something else already holds it (another frame's tab opened with it).
  useEffect(() => {
    if (!visible) return;
    const frame = requestAnimationFrame(() => {
      const active = document.activeElement;
      if (!active || active === document.body) editor.current?.focus();
    });
    return () => cancelAnimationFrame(frame);
  }, [visible]);
  // An answered permission takes its buttons away, the focused one with them: the keyboard goes
  // back to the composer.
  const asking = !!conv.permission;
  useEffect(() => {
    if (asking || !visible) return;
    const active = document.activeElement;
    if (!active || active === document.body) editor.current?.focus();
  }, [asking, visible]);

  // ---- Drafts and the editor's state

  // Read when the editor mounts (each time the tab shows): the kept state first, else the draft.
  const initial = useMemo(() => (visible ? (kept.current ?? readDraft(projectId, id)) : null), [visible, projectId, id]);
  const onDraft = useCallback((s: string) => writeDraft(projectId, id, s), [projectId, id]);
  const onLeave = useCallback((s: string) => {
    kept.current = s;
  }, []);

  const onLink = useCallback(
    (url: string) => void openLink(projectId, url).catch(quietly("nothing opens, which the person sees; the log keeps why")),
    [projectId],
  );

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
    const read = editor.current?.read() ?? { text: slash.typed, used: [] };
    const message = composeMessage(read.text, read.used, files.tray);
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
      tabApi.suggestTitle(projectId, action.message).then((title) => {
        // The agent's answer may be Markdown: the tab shows its words, not its markers.
        const words = typeof title === "string" ? withoutMarkers(title).replace(/\s+/g, " ").trim() : "";
        if (words) onRename(words);
      }, quietly("the tab keeps its title: a name is only a suggestion"));
    clearComposer();
    files.empty();
    view.follow();
    if (action.kind === "answer") controller.answerAsk(action.message, null);
    else if (action.kind === "command")
      controller.prompt(action.message, { command: action.command }).catch(quietly("a refused prompt says so in the conversation"));
    else void controller.steer(action.message);
  };
  const sendRef = useRef(send);
  sendRef.current = send;
  const onSend = useCallback(() => sendRef.current(), []);

  const resend = useCallback(
    (text: string) => {
      view.follow();
      controller.prompt(text).catch(quietly("a refused prompt says so in the conversation"));
    },
    // `view` is new on each render, its methods work on refs: the callback stays the same.
    // eslint-disable-next-line react-hooks/exhaustive-deps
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
  const mode = permissionMode(conv.config);
  const canCompact = !live && routeSlash("/compact", TAB_COMMANDS, conv.commands).kind === "command";
  const compact = useCallback(() => {
    controller.prompt("/compact", { command: "/compact" }).catch(quietly("a refused prompt says so in the conversation"));
  }, [controller]);
  const colour = COLOURS[conversation.color?.trim() ?? ""] ?? NEUTRAL;

  return (
    <div
      ref={root}
      className={"at-root" + (files.dropping ? " dropping" : "")}
      style={{ display: visible ? undefined : "none", "--convo": colour } as CSSProperties}
      data-testid="agent-tab"
      data-conversation={id}
      data-title={conversation.title}
      onKeyDownCapture={(e) => {
        // A pending permission's options are the next stops after the composer.
        if ((e.target as Element).closest?.('[data-testid="composer-input"]')) tabToPermission(e, conv, root.current);
      }}
    >
      <PermissionCard projectId={projectId} conv={conv} controller={controller} />
      <RedirectBanner projectId={projectId} conv={conv} controller={controller} />
      <UnsavedNotice conv={conv} />
      <div className="at-body">
        <div className="at-scroll" ref={view.scroller} onScroll={view.onScroll} data-testid="agent-scroll" data-stream-scroller="">
          <div ref={view.content} className="at-content">
            <StreamNotes conv={conv} />
            {stream}
          </div>
        </div>
        {view.marker && (
          <button
            ref={view.markerEl}
            type="button"
            className="at-marker"
            title={t("conversation.backToAsk")}
            onClick={view.backToAsk}
            data-testid="ask-marker"
          >
            <ArrowUp size={12} />
            <span className="at-marker-text">{view.marker}</span>
          </button>
        )}
      </div>

      <div className="at-foot">
        <AskCard conv={conv} controller={controller} onAnswer={view.follow} />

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
                  <button
                    type="button"
                    className="at-run-open"
                    title={t("conversation.openLogs")}
                    onClick={() => showRun(runId, String(r.name))}
                  >
                    <SquareTerminal size={12} />
                    <span className="at-run-name">{String(r.name)}</span>
                    <span className="at-run-state">
                      {t(
                        state === "running"
                          ? "conversation.runRunning"
                          : state === "done"
                            ? "conversation.runDone"
                            : "conversation.runFailed",
                      )}
                    </span>
                  </button>
                  {state === "running" ? (
                    <IconButton
                      className="at-run-btn"
                      label={t("conversation.stopRun")}
                      onClick={() =>
                        servicesApi
                          .stop(projectId, runId)
                          .catch(quietly("the run shows as running until it ends, and can be stopped again"))
                      }
                    >
                      <Square size={11} />
                    </IconButton>
                  ) : (
                    <IconButton className="at-run-btn" label={t("conversation.dismissRun")} onClick={() => controller.seenRun(runId)}>
                      <X size={11} />
                    </IconButton>
                  )}
                </div>
              );
            })}
          </div>
        )}

        {conv.queued.length > 0 && (
          <div className="at-queued" data-testid="queued">
            {conv.queued.map((q, i) => (
              <button
                key={i}
                type="button"
                className="at-queued-chip"
                title={t("conversation.removeQueued")}
                onClick={() => controller.unqueue(i)}
              >
                <span className="at-queued-text">{q}</span>
                <X size={11} />
              </button>
            ))}
          </div>
        )}

        {refused && (
          <button type="button" className="at-refused" data-testid="unknown-command" onClick={() => setRefused(null)}>
            <ErrorLine>{t("conversation.unknownCommand", refused)}</ErrorLine>
          </button>
        )}
        {dictation.error && (
          <button type="button" className="at-refused" data-testid="dictation-error" onClick={dictation.clearError}>
            <ErrorLine>{dictation.error}</ErrorLine>
          </button>
        )}

        {slash.suggestions.length > 0 && (
          <div className="at-slash" ref={slash.list} role="listbox" data-testid="slash-menu">
            {slash.suggestions.map((c, i) => (
              <div
                key={c.name}
                role="option"
                aria-selected={i === slash.highlighted}
                className={"at-slash-item" + (i === slash.highlighted ? " on" : "")}
                onMouseMove={() => i !== slash.highlighted && slash.setSlashAt(i)}
                onMouseDown={(e) => e.preventDefault()}
                onClick={() => slash.take(c.name)}
              >
                <span className="at-slash-name">{c.name}</span>
                <span className="at-slash-hint">{c.hint}</span>
              </div>
            ))}
          </div>
        )}

        {files.tray.length > 0 && (
          <div className="at-tray" data-testid="tray">
            {files.tray.map((p) => (
              <TrayChip
                key={p}
                path={p}
                thumb={files.thumbs[p] ?? ""}
                onMention={() => {
                  editor.current?.insertRef(p);
                  editor.current?.focus();
                }}
                onDetach={() => files.detach(p)}
              />
            ))}
          </div>
        )}

        <div className="at-compose">
          <IconButton className="at-icon" label={t("conversation.attach")} onClick={files.pick} data-testid="attach">
            <Paperclip size={14} />
          </IconButton>
          <IconButton
            className={"at-icon" + (dictation.listening ? " listening" : "")}
            label={t(dictation.listening ? "conversation.stopDictate" : "conversation.dictate")}
            onClick={dictation.toggle}
            data-testid="dictate"
          >
            {dictation.listening ? <MicOff size={14} /> : <Mic size={14} />}
          </IconButton>
          {visible && (
            <Composer
              key={id}
              handle={editor}
              initial={initial}
              placeholder={t("conversation.write")}
              onText={slash.onText}
              onSend={onSend}
              onKey={slash.onKey}
              onFiles={files.onFiles}
              onBlob={files.onBlob}
              onDraft={onDraft}
              onLeave={onLeave}
              onLink={onLink}
              blobAt={BLOB_AT}
              className="at-editor"
              testId="composer-input"
            />
          )}
          {live && (
            <IconButton
              className="at-icon"
              label={t("conversation.stopTurn")}
              onClick={() => controller.cancel().catch(quietly("the turn shows as running until it ends, and can be stopped again"))}
              data-testid="stop-turn"
            >
              <Square size={13} />
            </IconButton>
          )}
          <IconButton
            className="btn primary at-send"
            label={t("conversation.send")}
            disabled={!slash.typed.trim() && files.tray.length === 0}
            onClick={send}
            data-testid="send"
          >
            <Send size={14} />
          </IconButton>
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
                  controller.setConfig(o.id, chosen ? chosen.raw : v).catch(quietly("the picker keeps showing the agent's own value"));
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
          {mode && (
            <span className="at-mode" title={mode.title} data-testid="permission-mode">
              {mode.text}
            </span>
          )}
          <span className="at-spacer" />
          <ContextRing usage={conv.usage} onCompact={canCompact ? compact : undefined} />
        </div>
      </div>
    </div>
  );
}
