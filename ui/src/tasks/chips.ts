// The task list cache of the chips: one `tasks_list` request per project, shared by every chip
// of that project, emptied on "tasks://changed" (then every mounted chip asks again).
import { useEffect, useState } from "react";
import type { Task } from "./model";
import { onTasksChanged, taskCommands } from "./api";
import { pagePart } from "../pageState";

// The page's lists and mounted chips; the first use in a page listens for changes.
const page = pagePart(() => {
  const own = { lists: new Map<string, Promise<Task[]>>(), mounted: new Set<() => void>() };
  onTasksChanged(() => {
    own.lists.clear();
    for (const again of [...own.mounted]) again();
  });
  return own;
});

export function chipTasks(projectId: string): Promise<Task[]> {
  const { lists } = page();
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
    const { mounted } = page();
    mounted.add(ask);
    ask();
    return () => {
      alive = false;
      mounted.delete(ask);
    };
  }, [projectId, id]);
  return found;
}
