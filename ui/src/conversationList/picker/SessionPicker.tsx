// What a new tab becomes: a fresh conversation, the project's notes, or one of the agent's
// earlier sessions in the project folder (its own or run in a terminal), resumed.
import { useEffect, useMemo, useState } from "react";
import { MessageSquarePlus, NotebookPen, RotateCcw, Trash2, X } from "lucide-react";
import { ErrorLine } from "../../components/ErrorLine";
import { IconButton } from "../../components/IconButton";
import { ContextMenu } from "../../components/Menu";
import { Modal } from "../../components/Modal";
import { useTexts } from "../../i18n";
import { errorText } from "../../lib/errors";
import { conversationsApi, type SessionSummary } from "../api";
import { ageText, sizeText } from "./formats";
import "./SessionPicker.css";

export interface SessionPickerProps {
  projectId: string;
  onFresh: () => void;
  onNotes: () => void;
  onResume: (session: SessionSummary) => void;
}

const nameOf = (s: SessionSummary) => s.title || s.preview || s.id;

/** Puts a row back where it stood, unless it is there already. */
export function restoreRow(list: SessionSummary[], row: SessionSummary, at: number): SessionSummary[] {
  if (list.some((s) => s.id === row.id)) return list;
  const next = list.slice();
  next.splice(Math.min(at, next.length), 0, row);
  return next;
}

export function SessionPicker({ projectId, onFresh, onNotes, onResume }: SessionPickerProps) {
  const t = useTexts();
  const [sessions, setSessions] = useState<SessionSummary[] | null>(null);
  const [showWork, setShowWork] = useState(false);
  const [asking, setAsking] = useState<SessionSummary | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let alive = true;
    setSessions(null);
    conversationsApi.sessions(projectId).then(
      (list) => alive && setSessions(Array.isArray(list) ? list : []),
      () => alive && setSessions([]),
    );
    return () => {
      alive = false;
    };
  }, [projectId]);

  const work = useMemo(() => (sessions ?? []).filter((s) => s.kind === "work"), [sessions]);
  const shown = useMemo(() => (sessions ?? []).filter((s) => showWork || s.kind !== "work"), [sessions, showWork]);
  const now = Date.now();

  const remove = (row: SessionSummary) => {
    const at = (sessions ?? []).findIndex((s) => s.id === row.id);
    setSessions((list) => (list ?? []).filter((s) => s.id !== row.id));
    setError(null);
    conversationsApi.deleteSession(projectId, row.id).catch((e) => {
      setSessions((list) => restoreRow(list ?? [], row, at));
      setError(errorText(e));
    });
  };

  return (
    <div className="sp-root" data-testid="session-picker">
      <div className="sp-starts">
        <button type="button" className="sp-big" data-testid="pick-fresh" onClick={onFresh}>
          <MessageSquarePlus size={18} strokeWidth={1.6} />
          {t("conversation.fresh")}
        </button>
        <button type="button" className="sp-big" data-testid="pick-notes" onClick={onNotes}>
          <NotebookPen size={18} strokeWidth={1.6} />
          {t("conversation.notes")}
        </button>
      </div>
      <div className="sp-section">
        <RotateCcw size={13} strokeWidth={1.75} />
        {t("conversation.resume")}
      </div>
      {error && (
        <ErrorLine
          data-testid="picker-error"
          action={
            <IconButton className="icon" label={t("common.dismiss")} onClick={() => setError(null)}>
              <X size={13} strokeWidth={1.75} />
            </IconButton>
          }
        >
          {error}
        </ErrorLine>
      )}
      {sessions === null ? (
        <div className="sp-note">{t("usage.reading")}</div>
      ) : shown.length === 0 ? (
        <div className="sp-note">{t("session.noEarlier")}</div>
      ) : (
        <div className="sp-rows">
          {shown.map((s) => {
            const age = ageText(String(s.started ?? ""), now, t);
            return (
              <ContextMenu
                key={s.id}
                options={[
                  { label: t("session.delete"), icon: <Trash2 size={13} strokeWidth={1.75} />, danger: true, onSelect: () => setAsking(s) },
                ]}
              >
                <button type="button" className="sp-row" data-session={s.id} onClick={() => onResume(s)}>
                  <span className="sp-name">{nameOf(s)}</span>
                  {s.title && s.preview && <span className="sp-preview">{s.preview}</span>}
                  <span className="sp-meta">
                    {age ? `${age} · ` : ""}
                    {sizeText(Number(s.size) || 0, t)}
                    {s.origin === "cli" && <span className="sp-tag">{t("usage.kindTerminal")}</span>}
                    {s.kind === "work" && <span className="sp-tag">{t("usage.kindWork")}</span>}
                  </span>
                </button>
              </ContextMenu>
            );
          })}
        </div>
      )}
      {work.length > 0 && (
        <button type="button" className="sp-work" data-testid="toggle-work" onClick={() => setShowWork(!showWork)}>
          {showWork ? t("session.hideWork") : t("session.showWork", { count: work.length })}
        </button>
      )}
      {asking && (
        <Modal title={t("session.delete")} subtitle={nameOf(asking)} onClose={() => setAsking(null)}>
          <div className="sp-confirm">
            <button type="button" className="btn ghost" onClick={() => setAsking(null)}>
              {t("common.cancel")}
            </button>
            <button
              type="button"
              className="btn danger"
              data-testid="confirm-delete"
              onClick={() => {
                const row = asking;
                setAsking(null);
                remove(row);
              }}
            >
              {t("common.delete")}
            </button>
          </div>
        </Modal>
      )}
    </div>
  );
}
