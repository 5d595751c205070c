import { useCallback, useEffect, useRef, useState } from "react";
import { Check, Inbox, Scissors } from "lucide-react";
import { IconButton } from "../components/IconButton";
import { Modal } from "../components/Modal";
import { ErrorLine } from "../components/ErrorLine";
import { errorText } from "../lib/errors";
import { countKey, useTexts } from "../i18n";
import { boardApi, type Capture, type Proposal } from "./api";
import { nowStamp } from "../tasks/model";

export const POLL_MS = 4000;
const ROWS = 8;

function Proposals({
  proposals,
  onCreate,
  onDrop,
  onClose,
}: {
  proposals: Proposal[];
  onCreate: (kept: Proposal[]) => void;
  onDrop: () => void;
  onClose: () => void;
}) {
  const t = useTexts();
  const [ticked, setTicked] = useState(() => proposals.map(() => true));
  const count = ticked.filter(Boolean).length;
  return (
    <Modal
      title={t("captures.proposed")}
      subtitle={t("captures.proposedHint")}
      onClose={onClose}
      footer={
        proposals.length === 0 ? (
          <div className="cp-actions">
            <button type="button" className="btn sm ghost" onClick={onDrop}>
              {t("common.close")}
            </button>
          </div>
        ) : (
          <div className="cp-actions">
            <button
              type="button"
              className="btn sm primary"
              disabled={!count}
              onClick={() => onCreate(proposals.filter((_, i) => ticked[i]))}
            >
              <Check size={13} />
              {t("captures.create", { count })}
            </button>
            <button type="button" className="btn sm ghost" onClick={onDrop}>
              {t("common.dismiss")}
            </button>
          </div>
        )
      }
    >
      {proposals.length === 0 ? (
        <div className="cp-nothing">
          <p>{t("captures.nothingFound")}</p>
        </div>
      ) : (
        <div className="cp-proposals">
          {proposals.map((p, i) => (
            <label key={i} className="cp-proposal">
              <input type="checkbox" checked={ticked[i]} onChange={() => setTicked(ticked.map((v, k) => (k === i ? !v : v)))} />
              <span className="cp-proposal-text">
                <span>{p.title}</span>
                {p.request && p.request !== p.title && <span className="cp-faint">{p.request}</span>}
              </span>
            </label>
          ))}
        </div>
      )}
    </Modal>
  );
}

export function Captures({ projectId, onCreated }: { projectId: string; onCreated: () => void }) {
  const t = useTexts();
  const [captures, setCaptures] = useState<Capture[]>([]);
  const [running, setRunning] = useState<string | null>(null);
  const [proposals, setProposals] = useState<Proposal[] | null>(null);
  const [dialog, setDialog] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [pollError, setPollError] = useState<string | null>(null);
  const alive = useRef(true);

  const poll = useCallback(() => {
    boardApi.captures(projectId).then(
      (list) => {
        if (!alive.current) return;
        setCaptures(Array.isArray(list) ? list : []);
        setPollError(null);
      },
      (e) => alive.current && setPollError(errorText(e)),
    );
  }, [projectId]);

  useEffect(() => {
    alive.current = true;
    poll();
    const timer = setInterval(poll, POLL_MS);
    return () => {
      alive.current = false;
      clearInterval(timer);
    };
  }, [poll]);

  const breakDown = (c: Capture) => {
    setRunning(c.stamp);
    setError(null);
    setDialog(false);
    boardApi.decompose(projectId, c.text).then(
      (list) => {
        if (!alive.current) return;
        setProposals(Array.isArray(list) ? list : []);
        setRunning(null);
      },
      (e) => {
        if (!alive.current) return;
        setError(errorText(e));
        setRunning(null);
      },
    );
  };

  const create = async (kept: Proposal[]) => {
    setDialog(false);
    setProposals(null);
    for (let i = 0; i < kept.length; i++) {
      try {
        await boardApi.createProposal(projectId, kept[i]);
      } catch (e) {
        // What was not created stays proposed, with the reason.
        if (alive.current) {
          setProposals(kept.slice(i));
          setError(errorText(e));
        }
        return;
      }
    }
    onCreated();
  };

  const shownError = error ?? pollError;
  return (
    <div className="panel cp-panel" data-testid="captures">
      <div className="panel-title">
        {t("captures.title")}
        {captures.length > 0 && (
          <span className="cp-count" data-testid="captures-count">
            {captures.length}
          </span>
        )}
      </div>
      {shownError && <ErrorLine data-testid="captures-error">{shownError}</ErrorLine>}
      {captures.length === 0 && <div className="panel-note">{t("captures.none")}</div>}
      {proposals !== null && !dialog && (
        <button type="button" className="cp-pending" onClick={() => setDialog(true)}>
          <Inbox size={13} />
          {proposals.length ? t(countKey("captures.pending", proposals.length), { count: proposals.length }) : t("captures.nothing")}
        </button>
      )}
      <div className="cp-list">
        {captures.slice(0, ROWS).map((c) => (
          <div key={c.stamp} className="cp-row" data-testid="capture-row">
            <div className="cp-row-head">
              <span className="cp-stamp">{c.stamp}</span>
              <IconButton className="icon cp-cut" label={t("captures.breakDown")} disabled={running !== null} onClick={() => breakDown(c)}>
                <Scissors size={12} />
              </IconButton>
            </div>
            {c.context && <span className="pill cp-context">{c.context}</span>}
            <div className="cp-text">{c.text}</div>
            {running === c.stamp && <div className="cp-running">{t("captures.breakingDown")}</div>}
          </div>
        ))}
      </div>
      {dialog && proposals !== null && (
        <Proposals
          key={proposals.length}
          proposals={proposals}
          onCreate={create}
          onDrop={() => {
            setDialog(false);
            setProposals(null);
          }}
          onClose={() => setDialog(false)}
        />
      )}
    </div>
  );
}

/** The quick capture bar of the workshop's footer; its text lives in the workspace. */
export function CaptureBar({
  projectId,
  text,
  onText,
  onClose,
}: {
  projectId: string;
  text: string;
  onText: (text: string) => void;
  onClose: () => void;
}) {
  const t = useTexts();
  const [saved, setSaved] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const area = useRef<HTMLTextAreaElement>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => {
    area.current?.focus();
    return () => clearTimeout(timer.current);
  }, []);
  const save = () => {
    const value = text.trim();
    if (!value) return;
    boardApi.createCapture(projectId, { text: value, url: "", service: "" }, nowStamp()).then(
      () => {
        onText("");
        setError(null);
        setSaved(true);
        clearTimeout(timer.current);
        timer.current = setTimeout(() => setSaved(false), 1800);
      },
      (e) => setError(errorText(e)),
    );
  };
  return (
    <div className="cp-bar">
      <textarea
        ref={area}
        className="cp-bar-input"
        placeholder={t("workspace.capturePlaceholder")}
        value={text}
        data-testid="capture-bar"
        onChange={(e) => onText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
            e.preventDefault();
            save();
          } else if (e.key === "Escape") {
            e.preventDefault();
            e.stopPropagation();
            onClose();
          }
        }}
      />
      {error && <ErrorLine>{error}</ErrorLine>}
      {saved && <span className="cp-saved">{t("captures.captured")}</span>}
      <button type="button" className="btn primary" disabled={!text.trim()} onClick={save}>
        {t("workspace.capture")}
      </button>
    </div>
  );
}
