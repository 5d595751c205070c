// The inline task reference: the id as inline code while the list loads or when no task has
// it; a known task is a small button (state dot and title) that opens the task.
import { emitOpenTask } from "../lib/signals";
import { useChipTask } from "../tasks/chips";
import { stateInfo } from "../tasks/model";
import { StatusDot } from "./StatusDot";

export function TaskChip({ projectId, id }: { projectId: string; id: string }) {
  const task = useChipTask(projectId, id);
  if (!task) {
    return (
      <code className="pm-md-code" data-task-chip={id} data-project={projectId}>
        {id}
      </code>
    );
  }
  return (
    <button
      type="button"
      className="pm-task-chip"
      data-task-chip={id}
      title={id}
      onClick={(e) => {
        e.preventDefault();
        e.stopPropagation();
        emitOpenTask(id);
      }}
    >
      <StatusDot status={stateInfo(task.state).dot} size={6} />
      <span className="pm-task-chip-title">{task.title}</span>
    </button>
  );
}
