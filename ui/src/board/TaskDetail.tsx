import { useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import {
  Check,
  CircleDashed,
  CornerUpLeft,
  Flag,
  Gavel,
  GitCommitHorizontal,
  Glasses,
  ListChecks,
  MessageSquarePlus,
  Play,
  Send,
  Target,
  Trash2,
  X,
  ChevronRight,
} from "lucide-react";
import { IconButton } from "../components/IconButton";
import { Markdown } from "../components/Markdown";
import { Modal } from "../components/Modal";
import { useMenu } from "../components/Menu";
import { ErrorLine } from "../components/ErrorLine";
import { useConversation, mainConversation } from "../conversation/model/controller";
import { Stream } from "../conversation/views/Stream";
import { countKey, useLanguage, useTexts } from "../i18n";
import { taskCommands } from "../tasks/api";
import { boardApi, type Capture } from "./api";
import type { UnsavedReport } from "./cycle";
import { stampText } from "./model";
import { nowStamp, type Task } from "../tasks/model";
import { quietly } from "../quietly";

export interface TaskDetailProps {
  task: Task;
  kids: Task[];
  origin: Task | null;
  births: Task[];
  projectId: string;
  busy: boolean;
  /** The run slot of this window holds this task. */
  held: boolean;
  /** No board prompt waits: a correction may be sent. */
  canCorrect: boolean;
  unsaved: UnsavedReport | null;
  /** The last framing answer held nothing readable as a framing. */
  unframed?: boolean;
  onClose: () => void;
  onRun: () => void;
  /** Ticks or unticks a check; a rejection is shown in the detail. */
  onToggle: (index: number, done: boolean) => Promise<unknown>;
  onDone: () => void;
  onOpen: (id: string) => void;
  onApprove: () => void;
  onReframe: (text: string) => void;
  onRetryReport: () => void;
  /** Marks the task failed; a rejection is shown in the detail. */
  onAbandon: () => Promise<unknown>;
}

function dotClass(state: string): string {
  if (state === "en_cours" || state === "a_valider") return "warn";
  if (state === "bloquee" || state === "echouee") return "danger";
  if (state === "terminee") return "ok";
  return "faint";
}

function TaskRows({ tasks, onOpen }: { tasks: Task[]; onOpen: (id: string) => void }) {
  return (
    <div className="td-rows">
      {tasks.map((k) => (
        <button key={k.id} type="button" className="td-row" onClick={() => onOpen(k.id)}>
          <span className={`td-dot ${dotClass(k.state)}`} />
          <span>{k.title}</span>
        </button>
      ))}
    </div>
  );
}

function Fold({ icon, title, children }: { icon: ReactNode; title: string; children: ReactNode }) {
  const [open, setOpen] = useState(true);
  return (
    <div className="td-fold">
      <button type="button" className="td-fold-head" onClick={() => setOpen(!open)} aria-expanded={open}>
        {icon}
        <span>{title}</span>
        <ChevronRight size={13} className={"chevron" + (open ? " open" : "")} />
      </button>
      {open && <div className="td-fold-body">{children}</div>}
    </div>
  );
}

/** A text box that sends its trimmed text on Enter (without Shift) or on its button. */
function SendBox({
  placeholder,
  button,
  disabled = false,
  onSend,
  testId,
}: {
  placeholder: string;
  button: (enabled: boolean, send: () => void) => ReactNode;
  disabled?: boolean;
  onSend: (text: string) => void;
  testId: string;
}) {
  const [text, setText] = useState("");
  const enabled = !disabled && text.trim() !== "";
  const send = () => {
    if (!enabled) return;
    onSend(text.trim());
    setText("");
  };
  return (
    <div className="td-sendbox">
      <textarea
        className="td-input"
        rows={2}
        placeholder={placeholder}
        value={text}
        data-testid={testId}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter" && !e.shiftKey) {
            e.preventDefault();
            send();
          }
        }}
      />
      {button(enabled, send)}
    </div>
  );
}

function Transcript({ projectId }: { projectId: string }) {
  const t = useTexts();
  const conv = useConversation("main", projectId);
  const box = useRef<HTMLDivElement>(null);
  const shown = conv.busySince ? conv.entries.slice(conv.turnStart) : [];
  useLayoutEffect(() => {
    const el = box.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [shown.length]);
  return (
    <section className="td-part">
      <h4 className="td-heading">{t("taskDetail.transcript")}</h4>
      <div className="td-transcript" ref={box} data-testid="transcript">
        {shown.length ? <Stream entries={shown} projectId={projectId} /> : <div className="td-faint">{t("taskDetail.starting")}</div>}
      </div>
      <SendBox
        testId="steer"
        placeholder={t("taskDetail.steer")}
        onSend={(text) => {
          mainConversation.steer(text).catch(quietly("a steer that cannot be sent goes as a message, whose refusal the stream shows"));
        }}
        button={(enabled, send) => (
          <button type="button" className="btn primary sm" disabled={!enabled} onClick={send} aria-label={t("taskDetail.steer")}>
            <Send size={13} />
          </button>
        )}
      />
    </section>
  );
}

function Remark({ capture, onDelete }: { capture: Capture; onDelete: () => void }) {
  const t = useTexts();
  const lang = useLanguage();
  const menu = useMenu([{ label: t("common.delete"), icon: <Trash2 size={13} />, danger: true, onSelect: onDelete }]);
  return (
    <div className="td-remark" onContextMenu={menu.open}>
      <div className="td-remark-head">
        <span className="td-stamp" title={capture.stamp}>
          {stampText(capture.stamp, lang)}
        </span>
        <IconButton className="icon td-remark-x" label={t("common.delete")} onClick={onDelete}>
          <X size={12} />
        </IconButton>
      </div>
      <div className="selectable td-pre">{capture.text}</div>
      {menu.menu}
    </div>
  );
}

function Remarks({ projectId, taskId }: { projectId: string; taskId: string }) {
  const t = useTexts();
  const [remarks, setRemarks] = useState<Capture[]>([]);
  const [text, setText] = useState("");
  const [error, setError] = useState<string | null>(null);
  const alive = useRef(true);
  const read = useCallback(() => {
    boardApi
      .captures(projectId)
      .then(
        (list) => alive.current && setRemarks(list.filter((c) => c.task === taskId)),
        quietly("the remarks shown stay; the next change reads them again"),
      );
  }, [projectId, taskId]);
  useEffect(() => {
    alive.current = true;
    read();
    return () => {
      alive.current = false;
    };
  }, [read]);
  const jot = () => {
    const value = text.trim();
    if (!value) return;
    boardApi.createCapture(projectId, { text: value, url: "", service: "", task: taskId }, nowStamp()).then(
      () => {
        if (!alive.current) return;
        setText("");
        setError(null);
        read();
      },
      (e) => alive.current && setError(String(e)),
    );
  };
  return (
    <Fold icon={<MessageSquarePlus size={13} />} title={t("taskDetail.remarks")}>
      {remarks.map((c) => (
        <Remark key={c.stamp} capture={c} onDelete={() => boardApi.deleteCapture(projectId, c.stamp).then(read, read)} />
      ))}
      <input
        className="td-jot"
        placeholder={t("taskDetail.jot")}
        value={text}
        data-testid="jot"
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter") {
            e.preventDefault();
            jot();
          }
        }}
      />
      {error && <ErrorLine className="td-spaced">{error}</ErrorLine>}
    </Fold>
  );
}

export function TaskDetail(p: TaskDetailProps) {
  const t = useTexts();
  const lang = useLanguage();
  const { task } = p;
  const wide = !!(task.goal || task.decisions || task.frontier.length);
  const unticked = task.checks.filter((c) => !c.done).length;
  const [confirmAbandon, setConfirmAbandon] = useState(false);
  // The last failed action of this detail (check, frontier, mark failed), until the next one
  // or until another task opens; a late refusal for a task no longer shown is dropped.
  const [error, setError] = useState<string | null>(null);
  const alive = useRef(true);
  const shownId = useRef(task.id);
  shownId.current = task.id;
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  useEffect(() => setError(null), [task.id]);
  const attempt = (action: () => Promise<unknown>) => {
    const id = task.id;
    setError(null);
    action().catch((e) => alive.current && shownId.current === id && setError(String(e)));
  };

  const main = (
    <div className="td-main">
      {p.origin && (
        <button type="button" className="btn sm ghost td-origin" onClick={() => p.onOpen(p.origin!.id)}>
          <CornerUpLeft size={12} />
          <span className="td-born">{t("taskDetail.born")}</span>
          {p.origin.title}
        </button>
      )}
      {task.request && task.request !== task.title && (
        <section className="td-part">
          <h4 className="td-heading">{t("taskDetail.request")}</h4>
          <div className="selectable td-pre">{task.request}</div>
        </section>
      )}
      {p.kids.length > 0 && (
        <section className="td-part">
          <h4 className="td-heading">{t("taskDetail.subtasks")}</h4>
          <TaskRows tasks={p.kids} onOpen={p.onOpen} />
        </section>
      )}
      {p.births.length > 0 && (
        <section className="td-part">
          <h4 className="td-heading">{t("taskDetail.births")}</h4>
          <TaskRows tasks={p.births} onOpen={p.onOpen} />
        </section>
      )}
      {task.state === "cadrage" && (
        <section className="td-framing" data-testid="framing">
          <h4 className="td-heading">
            <Glasses size={13} />
            {t("taskDetail.framing")}
          </h4>
          <div className="selectable td-pre">{task.grasp}</div>
          {task.touch.length > 0 && (
            <>
              <div className="td-label">{t("taskDetail.touch")}</div>
              <ul className="td-files">
                {task.touch.map((f) => (
                  <li key={f}>{f}</li>
                ))}
              </ul>
            </>
          )}
          {task.proof && (
            <>
              <div className="td-label">{t("taskDetail.proof")}</div>
              <div className="selectable td-pre">{task.proof}</div>
            </>
          )}
          <SendBox
            testId="reframe"
            placeholder={t("taskDetail.fixHint")}
            disabled={!p.canCorrect}
            onSend={p.onReframe}
            button={(enabled, send) => (
              <button type="button" className="btn sm" disabled={!enabled} onClick={send}>
                {t("taskDetail.reframe")}
              </button>
            )}
          />
        </section>
      )}
      {task.state === "en_cours" && p.held && <Transcript projectId={p.projectId} />}
      {p.unframed && (
        <section className="td-unsaved" data-testid="framing-unread">
          <ErrorLine>{t("taskDetail.framingUnread")}</ErrorLine>
        </section>
      )}
      {p.unsaved && (
        <section className="td-unsaved">
          <ErrorLine>{p.unsaved.error}</ErrorLine>
          <button type="button" className="btn sm" onClick={p.onRetryReport}>
            {t("push.retry")}
          </button>
        </section>
      )}
      {task.result && (
        <section className="td-rule ok">
          <h4 className="td-heading">
            <Check size={13} />
            {t("taskDetail.done")}
          </h4>
          <Markdown text={task.result} projectId={p.projectId} />
        </section>
      )}
      {task.notes && (
        <section className="td-rule warn">
          <h4 className="td-heading">
            <Flag size={13} />
            {t("taskDetail.seen")}
          </h4>
          <Markdown text={task.notes} projectId={p.projectId} />
        </section>
      )}
      {task.checks.length > 0 && (
        <section className="td-rule accent">
          <h4 className="td-heading">
            <ListChecks size={13} />
            {t("taskDetail.toCheck")}
            {unticked > 0 && <span className="td-left">{t(countKey("taskDetail.left", unticked), { count: unticked })}</span>}
          </h4>
          {task.checks.map((c, i) => (
            <label key={i} className={"td-check" + (c.done ? " done" : "")}>
              <input
                type="checkbox"
                checked={c.done}
                onChange={(e) => {
                  const done = e.target.checked;
                  attempt(() => p.onToggle(i, done));
                }}
              />
              <span>{c.text}</span>
            </label>
          ))}
        </section>
      )}
      {task.commit && (
        <div className="td-commit">
          <GitCommitHorizontal size={13} />
          {t("taskDetail.closedBy")} <code>{task.commit}</code>
        </div>
      )}
    </div>
  );

  const aside = wide && (
    <div className="td-aside">
      {task.goal && (
        <Fold icon={<Target size={13} />} title={t("taskDetail.goal")}>
          <Markdown text={task.goal} projectId={p.projectId} />
        </Fold>
      )}
      {task.decisions && (
        <Fold icon={<Gavel size={13} />} title={t("taskDetail.decisions")}>
          <Markdown text={task.decisions} projectId={p.projectId} />
        </Fold>
      )}
      {(task.goal || task.frontier.length > 0) && (
        <Fold icon={<CircleDashed size={13} />} title={t("taskDetail.frontier")}>
          <ul className="td-frontier">
            {task.frontier.map((item, i) => (
              <li key={i}>
                <span>{item}</span>
                <IconButton
                  className="icon td-frontier-x"
                  label={t("common.remove")}
                  onClick={() =>
                    attempt(() =>
                      taskCommands.setFrontier(
                        p.projectId,
                        task.id,
                        task.frontier.filter((_, k) => k !== i),
                      ),
                    )
                  }
                >
                  <X size={12} />
                </IconButton>
              </li>
            ))}
          </ul>
        </Fold>
      )}
      <Remarks projectId={p.projectId} taskId={task.id} />
    </div>
  );

  // A task left running by a closed window: nothing here will ever write its answer.
  const orphan = task.state === "en_cours" && !p.held;

  return (
    <Modal
      title={task.title}
      subtitle={t("taskDetail.updated", { when: stampText(task.updated, lang) })}
      onClose={p.onClose}
      wide={wide}
      fill
    >
      <div className={"td-body" + (wide ? " wide" : "")}>
        {main}
        {aside}
      </div>
      {confirmAbandon && (
        <div className="td-confirm">
          <span>{t("taskDetail.abandonConfirm")}</span>
          <button type="button" className="btn sm ghost" onClick={() => setConfirmAbandon(false)}>
            {t("common.cancel")}
          </button>
          <button
            type="button"
            className="btn sm primary"
            onClick={() => {
              setConfirmAbandon(false);
              attempt(p.onAbandon);
            }}
          >
            {t("taskDetail.abandon")}
          </button>
        </div>
      )}
      {error && <ErrorLine className="td-spaced">{error}</ErrorLine>}
      <div className="td-actions">
        <button type="button" className="btn ghost" onClick={p.onClose}>
          {t("common.close")}
        </button>
        {task.state === "en_attente" && (
          <button type="button" className="btn primary" disabled={p.busy} onClick={p.onRun}>
            <Play size={13} />
            {t("services.run")}
          </button>
        )}
        {task.state === "cadrage" && (
          <button type="button" className="btn primary" disabled={p.busy} onClick={p.onApprove}>
            <Check size={13} />
            {t("taskDetail.approve")}
          </button>
        )}
        {task.state === "a_valider" && (
          <button
            type="button"
            className="btn primary"
            title={unticked ? t("taskDetail.notTicked", { count: unticked }) : undefined}
            onClick={p.onDone}
          >
            <Check size={13} />
            {t("commit.title")}
          </button>
        )}
        {orphan && !confirmAbandon && (
          <button type="button" className="btn" onClick={() => setConfirmAbandon(true)}>
            {t("taskDetail.abandon")}
          </button>
        )}
      </div>
    </Modal>
  );
}
