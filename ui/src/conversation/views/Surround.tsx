// What surrounds a conversation's stream, the same in the board's main conversation and in the
// tabs: the notes above the stream (older messages gone, opening, resumed, a dead session), the
// notice of a transcript the disk refused, the agent's permission request, a refused service
// start and the agent's question. Each view places them; what they show and when is decided here
// once, so that what holds in one view holds in the other.
import type { KeyboardEvent } from "react";
import { RotateCw, TriangleAlert } from "lucide-react";
import { ErrorLine } from "../../components/ErrorLine";
import { useTexts } from "../../i18n";
import { fromProject, toolTitle as readable, useProjectRoot } from "../../lib/projectRoot";
import { servicesApi } from "../../services/api";
import type { ConversationController } from "../model/controller";
import type { ConversationState } from "../model/state";
import {
  PermissionButtons,
  PermissionChange,
  PermissionQueue,
  PermissionTitle,
  focusPermission,
  permissionKeys,
  permissionParts,
} from "./PermissionOptions";
import "./Surround.css";
import { quietly } from "../../quietly";

type Controller = Pick<ConversationController, "answerPermission" | "showPermission" | "answerAsk" | "dismissRedirect">;

/** The notes that open the stream's area. */
export function StreamNotes({ conv }: { conv: ConversationState }) {
  const t = useTexts();
  return (
    <>
      {conv.trimmed && <div className="at-note">{t("conversation.trimmed")}</div>}
      {conv.status === "starting" && conv.entries.length === 0 && (
        <div className="at-note" data-testid="agent-opening">
          {t("conversation.opening")}
        </div>
      )}
      {conv.resumed && conv.entries.length > 0 && (
        <div className="at-note" data-testid="agent-resumed">
          <RotateCw size={12} />
          {t("conversation.resumed")}
        </div>
      )}
      {conv.status === "dead" && (
        <div className="at-note at-failed selectable" data-testid="agent-dead">
          <TriangleAlert size={13} />
          {conv.error
            ? conv.errorNeedsRestart
              ? conv.error
              : t("conversation.interrupted", { error: conv.error })
            : t("conversation.sessionStopped")}
        </div>
      )}
    </>
  );
}

/** A transcript the disk refused: said until a write lands. */
export function UnsavedNotice({ conv }: { conv: ConversationState }) {
  const t = useTexts();
  if (conv.unsaved === null) return null;
  return (
    <div className="at-banner at-unsaved" data-testid="transcript-unsaved" role="alert">
      <TriangleAlert size={13} />
      <span className="at-banner-text selectable">{t("conversation.unsaved", { error: conv.unsaved })}</span>
    </div>
  );
}

/**
 * The agent's permission request. `inline` is the main conversation's card, under its stream;
 * otherwise a banner above the stream, as the tabs show it. With several waiting, it shows one
 * and the way to each; a long title folds so that the options stay in sight.
 */
export function PermissionCard({
  projectId,
  conv,
  controller,
  inline = false,
}: {
  projectId: string;
  conv: ConversationState;
  controller: Controller;
  inline?: boolean;
}) {
  const t = useTexts();
  const root = useProjectRoot(projectId);
  const permission = conv.permission;
  if (!permission) return null;
  const toolTitle = readable(fromProject(permissionParts(permission).toolTitle, root));
  const keys: (e: KeyboardEvent) => void = permissionKeys(controller.answerPermission, conv.answering, permission);
  const buttons = <PermissionButtons conv={conv} answer={controller.answerPermission} />;
  const queue = <PermissionQueue conv={conv} show={controller.showPermission} />;
  if (inline)
    return (
      <div className="cv-permission" data-testid="permission" onKeyDown={keys}>
        {queue}
        <div className="cv-permission-title">
          <PermissionTitle prefix={t("conversation.permission") + (toolTitle ? " · " : "")} text={toolTitle} />
        </div>
        <PermissionChange projectId={projectId} permission={permission} />
        <div className="cv-permission-options">{buttons}</div>
        {conv.permissionError && <ErrorLine className="cv-spaced">{conv.permissionError}</ErrorLine>}
      </div>
    );
  return (
    <div className="at-banner at-permission" data-testid="permission" onKeyDown={keys}>
      {queue}
      <span className="at-banner-text">
        <PermissionTitle text={toolTitle || t("conversation.permission")} />
      </span>
      <PermissionChange projectId={projectId} permission={permission} />
      <span className="at-banner-actions">{buttons}</span>
      {conv.permissionError && <ErrorLine className="at-banner-line">{conv.permissionError}</ErrorLine>}
    </div>
  );
}

/** Tab from the message box goes to a pending permission's options first. */
export function tabToPermission(e: KeyboardEvent, conv: ConversationState, root: ParentNode | null): boolean {
  if (e.key !== "Tab" || e.shiftKey || !conv.permission || !focusPermission(root)) return false;
  e.preventDefault();
  e.stopPropagation();
  return true;
}

/** A shell command refused because it would start a declared service, with that start offered. */
export function RedirectBanner({ projectId, conv, controller }: { projectId: string; conv: ConversationState; controller: Controller }) {
  const t = useTexts();
  const redirect = conv.redirect;
  if (!redirect) return null;
  const start = () => {
    controller.dismissRedirect();
    servicesApi.read(projectId).then((list) => {
      const svc = Array.isArray(list) ? list.find((s) => s.id === redirect.serviceId) : undefined;
      if (svc) servicesApi.start(projectId, svc).catch(quietly("the services panel shows whether the service runs; the log keeps why"));
    }, quietly("the services panel shows whether the service runs; the log keeps why"));
  };
  return (
    <div className="at-banner at-redirect" data-testid="redirect">
      <span className="at-banner-text">{t("conversation.redirected", { name: redirect.serviceName })}</span>
      <span className="at-banner-actions">
        <button type="button" className="btn sm primary" onClick={start}>
          {t("services.start")}
        </button>
        <button type="button" className="btn sm ghost" onClick={() => controller.dismissRedirect()}>
          {t("common.dismiss")}
        </button>
      </span>
    </div>
  );
}

/** The agent's question, its options as buttons; what the person writes next answers it too. */
export function AskCard({ conv, controller, onAnswer }: { conv: ConversationState; controller: Controller; onAnswer?: () => void }) {
  const t = useTexts();
  const ask = conv.ask;
  if (!ask) return null;
  const options = Array.isArray(ask.options) ? (ask.options as unknown[]) : [];
  return (
    <div className="at-ask" data-testid="agent-question">
      <div className="at-ask-question selectable">{ask.question}</div>
      <div className="at-ask-options">
        {options.map((raw, i) => {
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
                onAnswer?.();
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
  );
}
