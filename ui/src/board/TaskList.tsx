import { ListTodo } from "lucide-react";
import { StatusDot } from "../components/StatusDot";
import { useTexts } from "../i18n";
import { kidsByParent, kidsOf, listGroups, listProgress, runningUnder } from "./model";
import { nowStamp, stateInfo, type Task } from "../tasks/model";

export function TaskList({ tasks, onOpen }: { tasks: Task[]; onOpen: (id: string) => void }) {
  const t = useTexts();
  const { open, closed } = listGroups(tasks, nowStamp().slice(0, 10));
  const byParent = kidsByParent(tasks);
  const row = (task: Task, isClosed: boolean) => {
    const progress = listProgress(task, kidsOf(tasks, task.id), (n) => t("tasks.noTaskYet", { n }));
    const running = runningUnder(task.id, byParent)?.task;
    const label = t(stateInfo(task.state).label) + (running ? " · " + t("taskCard.runningBelow", { title: running.title }) : "");
    return (
      <button
        key={task.id}
        type="button"
        className={"tl-row" + (isClosed ? " closed" : "")}
        title={progress ? `${label} · ${progress}` : label}
        onClick={() => onOpen(task.id)}
        data-testid={`tl-${task.id}`}
      >
        <StatusDot status={stateInfo(running ? running.state : task.state).dot} />
        <span className="tl-title">{task.title}</span>
        {running && (
          <span className="tl-running" data-testid={`tl-running-${running.id}`}>
            {running.title}
          </span>
        )}
        {progress && <span className="tl-progress">{progress}</span>}
      </button>
    );
  };
  return (
    <div className="panel tl-panel">
      <div className="panel-title">
        <ListTodo size={13} />
        {t("tasks.title")}
      </div>
      {!open.length && !closed.length ? (
        <div className="panel-note">{t("tasks.none")}</div>
      ) : (
        <div className="tl-rows">
          {open.map((task) => row(task, false))}
          {closed.length > 0 && <div className="tl-sep" />}
          {closed.map((task) => row(task, true))}
        </div>
      )}
    </div>
  );
}
