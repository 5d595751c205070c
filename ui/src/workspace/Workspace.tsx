// The body of a project window: the workshop (cards, captures inbox, side panels) or the
// conversations mode, with the project's task list, the new-task dialog, the task detail,
// the commit dialog and the task cycle in either mode.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { Crosshair, MessageSquare, PanelsTopLeft, Plus, TriangleAlert } from "lucide-react";
import { Modal } from "../components/Modal";
import { SplitPane } from "../components/SplitPane";
import { conversationController, mainConversation, useConversation } from "../conversation/model/controller";
import { Deploys } from "../deploys/Deploys";
import { CommitConfirm } from "../git/CommitConfirm";
import { Git } from "../git/Git";
import { bottomBar } from "../services/bottomStore";
import { Services } from "../services/Services";
import { translate, useTexts } from "../i18n";
import { Quota } from "../usage/Quota";
import { projectApi, type Project } from "../lib/api";
import { useOpenTask } from "../lib/signals";
import { NewestAnswer } from "../lib/newest";
import { projectSettingsApi } from "../stores/api";
import { onTasksChanged, taskCommands, type TaskFileProblem } from "../tasks/api";
import { boardApi, onTaskStart } from "../board/api";
import { CaptureBar, Captures } from "../board/Captures";
import { Conversation } from "../conversation/views/Conversation";
import { PermissionCard } from "../conversation/views/Surround";
import { NotesButton, NotesDock, NotesTrigger } from "../notes/NotesDock";
import { Threads, ThreadsTrigger } from "../notes/Threads";
import { useMediaQuery } from "../components/useMediaQuery";
import { SetAsideNotices } from "../launcher/SetAsideNotice";
import { Conversations } from "../conversationList/Conversations";
import { useProjectRunsAndForks } from "../conversationList/projectEvents";
import { TaskCycle } from "../board/cycle";
import { mark, markPainted } from "../components/timing";
import { ErrorLine } from "../components/ErrorLine";
import { errorText } from "../lib/errors";
import {
  cards,
  keepUnchanged,
  kidProgress,
  kidsByParent,
  kidsOf,
  lensCounts,
  oneById,
  runningBelow,
  runningUnder,
  waitingCount,
  withoutTask,
} from "../board/model";
import { TaskCard } from "../board/TaskCard";
import { TaskDetail } from "../board/TaskDetail";
import { TaskList } from "../board/TaskList";
import type { Task } from "../tasks/model";
import type { Mode } from "../window/route";
import { BottomBar } from "./BottomBar";
import "../board/board.css";
import { quietly } from "../quietly";

function NewTaskDialog({
  draft,
  onDraft,
  busy,
  onClose,
  onSubmit,
}: {
  draft: string;
  onDraft: (text: string) => void;
  busy: boolean;
  onClose: () => void;
  onSubmit: (text: string) => Promise<void>;
}) {
  const t = useTexts();
  const [error, setError] = useState<string | null>(null);
  const [sending, setSending] = useState(false);
  const submit = () => {
    const text = draft.trim();
    if (!text || sending) return;
    setSending(true);
    setError(null);
    onSubmit(text).catch((e) => {
      setError(errorText(e));
      setSending(false);
    });
  };
  return (
    <Modal
      title={t("workspace.newTask")}
      subtitle={t("workspace.newTaskHint")}
      onClose={onClose}
      footer={
        <div className="ws-new-actions">
          {busy && <span className="ws-running">{t("workspace.taskRunning")}</span>}
          <button type="button" className="btn primary" disabled={!draft.trim() || busy || sending} onClick={submit}>
            {t("workspace.createAndRun")}
          </button>
        </div>
      }
    >
      <textarea
        className="ws-new-input"
        data-testid="new-task"
        placeholder={t("workspace.taskPlaceholder")}
        value={draft}
        onChange={(e) => onDraft(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter" && !e.shiftKey) {
            e.preventDefault();
            submit();
          }
        }}
      />
      {error && <ErrorLine className="ws-spaced">{error}</ErrorLine>}
    </Modal>
  );
}

const NO_KIDS: Task[] = [];

export interface WorkspaceProps {
  projectId: string;
  mode: Mode;
  onLoaded: (name: string) => void;
  onWaiting: (count: number) => void;
}

export function Workspace({ projectId, mode, onLoaded, onWaiting }: WorkspaceProps) {
  const t = useTexts();
  const [project, setProject] = useState<Project | null>(null);
  const [loaded, setLoaded] = useState(false);
  const [inner, setInner] = useState<"board" | "conversation">("board");
  const [tasks, setTasks] = useState<Task[]>([]);
  const [detail, setDetail] = useState<string | null>(null);
  const [committing, setCommitting] = useState<Task | null>(null);
  const [newTask, setNewTask] = useState(false);
  const [draft, setDraft] = useState("");
  const [bar, setBar] = useState(false);
  const [barText, setBarText] = useState("");
  const [lens, setLens] = useState<string | null>(null);
  const [refreshKey, setRefreshKey] = useState(0);
  // The board's notes dock, opened from the side column or, on a narrow board, from the footer.
  const [notes, setNotes] = useState(false);
  const closeNotes = useCallback(() => setNotes(false), []);
  // The width under which the board is one column (board.css): the threads and the notes then
  // sit in the footer, in reach whatever the number of cards above them.
  const narrow = useMediaQuery("(max-width: 720px)");
  const [domainNames, setDomainNames] = useState<Record<string, string>>({});
  // The last failed card action (delete, nature), until the next one or until a task opens.
  const [cardError, setCardError] = useState<string | null>(null);
  // Task files the list could not read or cannot reach by their id.
  const [problems, setProblems] = useState<TaskFileProblem[]>([]);
  const reportStyle = useRef("");
  const alive = useRef(true);
  const tasksRef = useRef(tasks);
  tasksRef.current = tasks;
  const onWaitingRef = useRef(onWaiting);
  onWaitingRef.current = onWaiting;

  // A late answer to an older read is dropped: the board never goes back to a list the files no
  // longer hold.
  const [reads] = useState(() => new NewestAnswer());
  const reload = useCallback(() => {
    const n = reads.ask();
    taskCommands.list(projectId).then((answer) => {
      if (!alive.current || !Array.isArray(answer) || !reads.take(n)) return;
      mark("pm:tasks-answer");
      const list = oneById(answer);
      setTasks((prev) => keepUnchanged(prev, list));
      onWaitingRef.current(waitingCount(list));
    }, quietly("the board keeps the list it shows; the next change reads it again"));
    taskCommands.problems(projectId).then((list) => {
      if (alive.current && Array.isArray(list)) setProblems((prev) => (JSON.stringify(prev) === JSON.stringify(list) ? prev : list));
    }, quietly("the problems shown stay; the next change reads them again"));
  }, [projectId, reads]);

  const cycle = useMemo(
    () =>
      new TaskCycle({
        projectId,
        conversation: mainConversation,
        tasks: taskCommands,
        reload,
        reportStyle: () => reportStyle.current,
        onRunError: (_task, e) => {
          if (alive.current) setCardError(translate("workspace.runFailed", { error: String(e) }));
        },
      }),
    [projectId, reload],
  );
  useEffect(() => () => cycle.dispose(), [cycle]);
  const slots = useSyncExternalStore(cycle.subscribe, cycle.get, cycle.get);
  const busy = slots.run !== null;
  const conv = useConversation("main", projectId);
  const mainController = useMemo(() => conversationController("main", projectId), [projectId]);
  useProjectRunsAndForks(projectId);

  useEffect(() => {
    alive.current = true;
    projectApi.getProject(projectId).then((p) => {
      if (!alive.current || !p) return;
      setProject(p);
      setLoaded(true);
      if (typeof p.name === "string") onLoaded(p.name);
    }, quietly("the view waits for the project, as it does while it loads; the log keeps why"));
    reload();
    projectSettingsApi
      .read(projectId)
      .then(
        (s) => (reportStyle.current = typeof s?.reportStyle === "string" ? s.reportStyle : ""),
        quietly("without the settings a report takes the default style"),
      );
    boardApi.domains(projectId).then((list) => {
      if (!alive.current || !Array.isArray(list)) return;
      const names: Record<string, string> = {};
      for (const d of list) if (d && typeof d.id === "string") names[d.id] = typeof d.name === "string" && d.name ? d.name : d.id;
      setDomainNames(names);
    }, quietly("domains show by their ids"));
    const offChanged = onTasksChanged(() => {
      mark("pm:tasks-changed");
      reload();
    });
    const offStart = onTaskStart((payload) => cycle.startRequested(payload, tasksRef.current));
    return () => {
      alive.current = false;
      offChanged();
      offStart();
    };
  }, [projectId, onLoaded, reload, cycle]);

  const open = useCallback((id: string) => {
    setCardError(null);
    setDetail(id);
  }, []);
  useOpenTask(open);

  // Ctrl+K opens the new-task dialog in either mode; Ctrl+ù shows or hides the bottom bar.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!e.ctrlKey || e.shiftKey || e.altKey) return;
      if (e.code === "KeyK" || e.key.toLowerCase() === "k") {
        e.preventDefault();
        e.stopPropagation();
        setNewTask(true);
      } else if (e.key === "ù" || e.code === "Quote") {
        e.preventDefault();
        bottomBar.toggle();
      }
    };
    document.addEventListener("keydown", onKey, true);
    return () => document.removeEventListener("keydown", onKey, true);
  }, []);

  const lenses = useMemo(() => lensCounts(tasks), [tasks]);
  useEffect(() => {
    if (lens !== null && !lenses.some((l) => l.id === lens)) setLens(null);
  }, [lens, lenses]);
  const shown = useMemo(() => cards(tasks, lens), [tasks, lens]);
  useLayoutEffect(() => {
    if (!shown.length) return;
    mark("pm:cards");
    markPainted("pm:cards-painted");
  }, [shown]);
  const kidsMap = useRef(new Map<string, Task[]>());
  const kids = useMemo(() => (kidsMap.current = kidsByParent(tasks, kidsMap.current)), [tasks]);

  // A task whose file name is not its id cannot be reached by the commands: say which file.
  const problemsRef = useRef(problems);
  problemsRef.current = problems;
  const reachable = useCallback((task: Task) => {
    const p = problemsRef.current.find((k) => k.kind === "id" && k.detail === task.id);
    if (!p) return true;
    setCardError(translate("workspace.outOfReach", { id: task.id, file: p.file }));
    return false;
  }, []);
  const run = useCallback((task: Task) => reachable(task) && cycle.run(task), [cycle, reachable]);
  // Delete and nature show the change at once; a refusal shows its error and reloads the true list.
  const cardFailed = useCallback(
    (e: unknown) => {
      if (alive.current) setCardError(String(e));
      reload();
    },
    [reload],
  );
  const setNature = useCallback(
    (task: Task, nature: string) => {
      setCardError(null);
      setTasks((list) => list.map((x) => (x.id === task.id ? { ...x, nature } : x)));
      taskCommands.setNature(projectId, task.id, nature).catch(cardFailed);
    },
    [projectId, cardFailed],
  );
  const remove = useCallback(
    (task: Task) => {
      setCardError(null);
      if (!reachable(task)) return;
      setTasks((list) => withoutTask(list, task.id));
      taskCommands.remove(projectId, task.id).catch(cardFailed);
    },
    [projectId, cardFailed, reachable],
  );

  const submitNew = async (text: string) => {
    const task = await taskCommands.create(projectId, text);
    setDraft("");
    setNewTask(false);
    reload();
    cycle.frame(task);
  };

  const detailTask = detail ? (tasks.find((x) => x.id === detail) ?? null) : null;
  const detailView = detailTask && (
    <TaskDetail
      task={detailTask}
      kids={kidsOf(tasks, detailTask.id)}
      origin={tasks.find((x) => x.id === detailTask.born && detailTask.born !== "") ?? null}
      births={tasks.filter((x) => x.born === detailTask.id)}
      projectId={projectId}
      busy={busy}
      held={slots.run === detailTask.id}
      canCorrect={slots.run === null && slots.framing.length === 0}
      unsaved={slots.unsaved[detailTask.id] ?? null}
      unframed={slots.unframed[detailTask.id] === true}
      onClose={() => setDetail(null)}
      onRun={() => {
        setDetail(null);
        run(detailTask);
      }}
      onApprove={() => run(detailTask)}
      onToggle={(index, done) => taskCommands.toggleCheck(projectId, detailTask.id, index, done).finally(reload)}
      onDone={() => {
        setDetail(null);
        setCommitting(detailTask);
      }}
      onOpen={open}
      onReframe={(text) => cycle.reframe(detailTask, text)}
      onRetryReport={() => cycle.retryReport(detailTask.id)}
      onAbandon={() => taskCommands.setState(projectId, detailTask.id, "echouee").finally(reload)}
    />
  );

  const commitView = committing && (
    <CommitConfirm
      task={committing}
      projectId={projectId}
      onClose={() => setCommitting(null)}
      onCommitted={async (refs) => {
        await taskCommands.setCommit(projectId, committing.id, refs);
        setCommitting(null);
        setRefreshKey((k) => k + 1);
        reload();
      }}
      onSkip={async () => {
        await taskCommands.setState(projectId, committing.id, "terminee");
        setCommitting(null);
        reload();
      }}
    />
  );

  // A permission the main conversation waits on comes in front of a dialog the person has open,
  // where the board's banner would be out of sight.
  const dialogOpen = newTask || !!detailView || !!committing;
  const frontPermission = mode === "board" && inner !== "conversation" && dialogOpen && conv.permission && (
    <div className="ws-permission-front" data-pm-front="" data-testid="permission-front">
      <PermissionCard projectId={projectId} conv={conv} controller={mainController} />
    </div>
  );

  const overlays = (
    <>
      {frontPermission}
      {newTask && <NewTaskDialog draft={draft} onDraft={setDraft} busy={busy} onClose={() => setNewTask(false)} onSubmit={submitNew} />}
      {detailView}
      {commitView}
      {project && (
        <div className="ws-kept">
          <SetAsideNotices within={project.path} />
        </div>
      )}
    </>
  );

  if (!loaded || !project) return <div className="ws-empty" data-testid="workspace-empty" />;

  if (mode === "conversations") {
    return (
      <div className="ws-root">
        <SplitPane id="workspace-side" min={260} max={640} initial={340}>
          <div className="ws-conversations">
            <Conversations projectId={projectId} />
          </div>
          <div className="ws-side-column">
            <Services projectId={projectId} />
            <Git projectId={projectId} refreshKey={refreshKey} />
            <Deploys projectId={projectId} refreshKey={refreshKey} />
            <Quota />
            <TaskList tasks={tasks} onOpen={open} />
            <NotesTrigger projectId={projectId} />
          </div>
        </SplitPane>
        <BottomBar projectId={projectId} />
        {overlays}
      </div>
    );
  }

  const board = (
    <div className="ws-grid">
      <div className="ws-inbox">
        <Captures projectId={projectId} onCreated={reload} />
      </div>
      <div className="ws-tasks">
        {conv.permission && (
          <button type="button" className="ws-permission" onClick={() => setInner("conversation")}>
            <TriangleAlert size={14} />
            {conv.permissions.length > 1
              ? t("workspace.permissionsWaiting", { count: conv.permissions.length })
              : t("workspace.permissionWaiting")}
          </button>
        )}
        {cardError && (
          <ErrorLine className="ws-spaced" data-testid="card-error">
            {cardError}
          </ErrorLine>
        )}
        {problems.length > 0 && (
          <ErrorLine className="ws-spaced ws-problems" data-testid="task-problems">
            <div>{t("workspace.unreadableFiles")}</div>
            <ul>
              {problems.map((p) => (
                <li key={p.file}>
                  {p.kind === "unreadable"
                    ? t("workspace.fileUnreadable", { file: p.file, error: p.detail })
                    : p.kind === "encoding"
                      ? t("workspace.fileEncoding", { file: p.file })
                      : p.kind === "id"
                        ? t("workspace.fileId", { file: p.file, id: p.detail })
                        : p.kind === "duplicate"
                          ? t("workspace.fileDuplicate", { file: p.file, id: p.detail })
                          : p.kind === "cycle"
                            ? t("workspace.fileCycle", { file: p.file, parent: p.detail })
                            : p.kind === "unclosed"
                              ? t("workspace.fileUnclosed", { file: p.file })
                              : p.kind === "noid"
                                ? t("workspace.fileNoId", { file: p.file })
                                : p.kind === "large"
                                  ? t("workspace.fileLarge", { file: p.file, size: p.detail, limit: "1024" })
                                  : p.kind === "outside"
                                    ? t("workspace.fileOutside", { file: p.file })
                                    : t("workspace.fileFormat", { file: p.file })}
                </li>
              ))}
            </ul>
          </ErrorLine>
        )}
        {lenses.length > 0 && (
          <div className="ws-lenses">
            <button type="button" className={"ws-lens" + (lens === null ? " on" : "")} onClick={() => setLens(null)}>
              {t("workspace.allLenses")}
            </button>
            {lenses.map((l) => (
              <button
                key={l.id}
                type="button"
                className={"ws-lens" + (lens === l.id ? " on" : "")}
                onClick={() => setLens(lens === l.id ? null : l.id)}
              >
                {domainNames[l.id] ?? l.id}
                <span className="ws-lens-count">{l.count}</span>
              </button>
            ))}
          </div>
        )}
        {shown.length ? (
          <div className="ws-cards">
            {shown.map((task) => {
              const mine = kids.get(task.id) ?? NO_KIDS;
              const p = kidProgress(mine);
              return (
                <TaskCard
                  key={task.id}
                  task={task}
                  subtasks={mine}
                  onOpen={open}
                  onRun={run}
                  onNature={setNature}
                  onDelete={task.state === "en_cours" || runningBelow(tasks, task.id, kids) ? undefined : remove}
                  busy={busy}
                  progress={p ? t("taskCard.progress", { done: p[0], total: p[1] }) : null}
                  running={runningUnder(task.id, kids)}
                />
              );
            })}
          </div>
        ) : (
          <div className="ws-none">
            <div>{lens !== null ? t("workspace.nothingIn", { lens: domainNames[lens] ?? lens }) : t("workspace.noTasks")}</div>
            <button type="button" className="btn" onClick={() => setNewTask(true)}>
              <Plus size={14} />
              {t("workspace.newTask")}
              <kbd>Ctrl+K</kbd>
            </button>
          </div>
        )}
      </div>
      <div className="ws-side">
        <div className="ws-side-panels">
          <Services projectId={projectId} />
          <Git projectId={projectId} refreshKey={refreshKey} />
          <Deploys projectId={projectId} refreshKey={refreshKey} />
        </div>
        <div className="ws-side-rest">
          {!narrow && <Threads projectId={projectId} />}
          <Quota />
          {!narrow && <NotesButton open={notes} onToggle={() => setNotes(!notes)} />}
        </div>
      </div>
    </div>
  );

  return (
    <div className="ws-root ws-board">
      <div className="ws-body">{inner === "conversation" ? <Conversation projectId={projectId} /> : board}</div>
      <BottomBar projectId={projectId} />
      {bar && <CaptureBar projectId={projectId} text={barText} onText={setBarText} onClose={() => setBar(false)} />}
      <div className="ws-footer">
        <button type="button" className="btn sm" onClick={() => setNewTask(true)}>
          <Plus size={13} />
          {t("workspace.task")}
        </button>
        <button type="button" className={"btn sm" + (bar ? "" : " ghost")} onClick={() => setBar(!bar)}>
          <Crosshair size={13} />
          {t("workspace.capture")}
        </button>
        {narrow && (
          <>
            <ThreadsTrigger projectId={projectId} />
            <NotesButton open={notes} onToggle={() => setNotes(!notes)} />
          </>
        )}
        <span className="ws-footer-gap" />
        <button type="button" className="btn sm ghost" onClick={() => setInner(inner === "conversation" ? "board" : "conversation")}>
          {inner === "conversation" ? <PanelsTopLeft size={13} /> : <MessageSquare size={13} />}
          {inner === "conversation" ? t("workspace.board") : t("prefs.conversation")}
        </button>
      </div>
      {notes && <NotesDock projectId={projectId} onClose={closeNotes} />}
      {overlays}
    </div>
  );
}
