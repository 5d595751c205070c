// The task list cache of the chips: one `tasks_list` request per project, shared by every chip
// of that project, emptied on "tasks://changed" (then every mounted chip asks again).
import { useEffect, useState } from "react";
import type { Task } from "./model";
import { onTasksChanged, taskCommands } from "./api";

const lists = new Map<string, Promise<Task[]>>();
const mounted = new Set<() => void>();
let watching = false;

function watch(): void {
  if (watching) return;
  watching = true;
  onTasksChanged(() => {
    lists.clear();
    for (const again of [...mounted]) again();
  });
}

export function chipTasks(projectId: string): Promise<Task[]> {
  watch();
  let list = lists.get(projectId);
  if (!list) {
    list = taskCommands.list(projectId).then(
      (tasks) => (Array.isArray(tasks) ? tasks : []),
      () => [],
    );
    lists.set(projectId, list);
  }
  return list;
}

/** The task of `id` in its project's cached list; undefined while loading or when unknown. */
export function useChipTask(projectId: string, id: string): Task | undefined {
  const [found, setFound] = useState<Task | undefined>(undefined);
  useEffect(() => {
    let alive = true;
    const ask = () => {
      chipTasks(projectId).then((tasks) => {
        if (alive) setFound(tasks.find((t) => t.id === id));
      });
    };
    mounted.add(ask);
    ask();
    return () => {
      alive = false;
      mounted.delete(ask);
    };
  }, [projectId, id]);
  return found;
}

export function resetChipCacheForTests(): void {
  lists.clear();
  mounted.clear();
  watching = false;
}
