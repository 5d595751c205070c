// The project's main conversation in full: its stream, the permission prompt, a status bar with
// the context figures, and a plain message box.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { Send, Square } from "lucide-react";
import { IconButton } from "../../components/IconButton";
import { StatusDot } from "../../components/StatusDot";
import { useTexts, type TextKey } from "../../i18n";
import { emitOpenConversation } from "../../lib/signals";
import { bottomBar } from "../../services/bottomStore";
import { conversationController, useConversation } from "../model/controller";
import { permissionMode } from "../model/permissionMode";
import { CLEAR_ONLY, routeSlash } from "../model/slash";
import { barCost, usageText } from "../model/formats";
import type { ConversationState } from "../model/state";
import { AskCard, PermissionCard, RedirectBanner, StreamNotes, UnsavedNotice, tabToPermission } from "./Surround";
import { Stream } from "./Stream";
import { useFollowEnd } from "./useFollowEnd";
import "./Conversation.css";
import { quietly } from "../../quietly";

const STATUS_TEXT: Record<ConversationState["status"], TextKey | null> = {
  ready: "conversation.ready",
  busy: "conversation.working",
  starting: "conversation.startingShort",
  dead: "conversation.dead",
  idle: null,
};
const STATUS_DOT = { ready: "on", busy: "wait", starting: "wait", dead: "err", idle: "off" } as const;

/** "160k / 200k · 46k cached · 0.123 $", or null when the context is not known. */
export function statusUsage(s: ConversationState, cached: (n: number) => string): string | null {
  const text = usageText(s.usage);
  if (!text) return null;
  const parts = [text];
  if (s.usage.cacheRead) parts.push(cached(Math.round(s.usage.cacheRead / 1000)));
  if (s.usage.cost !== undefined) parts.push(barCost(s.usage.cost));
  return parts.join(" · ");
}

/** The board's view of one conversation (the main one unless told). */
export function Conversation({ projectId, id = "main" }: { projectId: string; id?: string }) {
  const t = useTexts();
  const conv = useConversation(id, projectId);
  const controller = useMemo(() => conversationController(id, projectId), [id, projectId]);
  const [text, setText] = useState("");
  const [unknown, setUnknown] = useState<{ name: string; list: string } | null>(null);
  const input = useRef<HTMLTextAreaElement>(null);

  useEffect(() => {
    controller.start(projectId).catch(quietly("a start that fails says so in the conversation"));
  }, [controller, projectId]);
  // The conversation that opens takes the keyboard, unless something else already holds it.
  useEffect(() => {
    const active = document.activeElement;
    if (!active || active === document.body) input.current?.focus();
  }, [projectId, id]);
  // An answered permission takes its buttons away, the focused one with them: the keyboard goes
  // back to the message box.
  const asking = !!conv.permission;
  useEffect(() => {
    const active = document.activeElement;
    if (!asking && (!active || active === document.body)) input.current?.focus();
  }, [asking]);
  const view = useFollowEnd(true, [conv.entries, conv.permission, conv.ask]);

  const resend = useCallback(
    (message: string) => {
      view.follow();
      controller.prompt(message).catch(quietly("a refused prompt says so in the conversation"));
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

  // A dead agent is started again by the next message, as its own line in the stream invites.
  const blocked = conv.status === "starting";
  const send = () => {
    const value = text.trim();
    if (!value || blocked) return;
    // What the person writes while the agent asks is the answer, whatever it starts with.
    if (conv.ask) {
      setText("");
      setUnknown(null);
      view.follow();
      controller.answerAsk(value, null);
      return;
    }
    const route = routeSlash(value, CLEAR_ONLY, conv.commands);
    if (route.kind === "unknown") {
      setUnknown({ name: route.name, list: route.list });
      return;
    }
    setText("");
    setUnknown(null);
    view.follow();
    if (route.kind === "local") {
      void controller.clear();
      return;
    }
    controller
      .prompt(value, {
        ...(conv.status === "busy" ? { steering: true } : {}),
        ...(route.kind === "command" ? { command: route.name } : {}),
      })
      .catch(quietly("a refused prompt says so in the conversation"));
  };

  const statusKey = STATUS_TEXT[conv.status];
  const usage = statusUsage(conv, (n) => t("conversation.cached", { n }));
  const mode = permissionMode(conv.config);

  return (
    <div className="cv-root" data-testid="main-conversation">
      <RedirectBanner projectId={projectId} conv={conv} controller={controller} />
      <UnsavedNotice conv={conv} />
      <div className="cv-scroll" ref={view.scroller} onScroll={view.onScroll} data-stream-scroller="">
        <div ref={view.content}>
          <StreamNotes conv={conv} />
          <Stream
            entries={conv.entries}
            projectId={projectId}
            live={conv.inFlight > 0}
            since={conv.busySince}
            onResend={resend}
            onRun={showRun}
            onFork={emitOpenConversation}
          />
          <PermissionCard projectId={projectId} conv={conv} controller={controller} inline />
        </div>
      </div>
      <div className="cv-bar" data-testid="status-bar">
        <StatusDot status={STATUS_DOT[conv.status]} />
        <span className="cv-status" data-testid="status-text">
          {statusKey ? t(statusKey) : "—"}
        </span>
        {usage && (
          <span className="cv-usage" data-testid="usage">
            {usage}
          </span>
        )}
        {mode && (
          <span className="cv-mode" title={mode.title} data-testid="permission-mode">
            {mode.text}
          </span>
        )}
        <span className="cv-spacer" />
        {conv.status === "busy" && (
          <button
            type="button"
            className="btn sm ghost"
            onClick={() => controller.cancel().catch(quietly("the turn shows as running until it ends, and can be stopped again"))}
          >
            <Square size={11} />
            {t("conversation.stopTurn")}
          </button>
        )}
      </div>
      {conv.ask && (
        <div className="cv-ask">
          <AskCard conv={conv} controller={controller} onAnswer={view.follow} />
        </div>
      )}
      {unknown && (
        <button type="button" className="cv-unknown" data-testid="unknown-command" onClick={() => setUnknown(null)}>
          {t("conversation.unknownCommand", unknown)}
        </button>
      )}
      <div className="cv-input-row">
        <textarea
          ref={input}
          className="cv-input"
          data-testid="conversation-input"
          rows={3}
          value={text}
          placeholder={conv.status === "busy" ? t("conversation.turnRunning") : t("conversation.writeHere")}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            // A pending permission's options are the next stops after the message box.
            if (tabToPermission(e, conv, view.scroller.current)) return;
            if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
              e.preventDefault();
              send();
            }
          }}
        />
        <IconButton className="btn primary cv-send" label={t("conversation.send")} disabled={!text.trim() || blocked} onClick={send}>
          <Send size={14} />
        </IconButton>
      </div>
    </div>
  );
}
