// The page's wrappers over the task commands. Each passes the command's result or error text
// unchanged; every stamp is the moment of the call and every new id comes from `newTaskId`.
import { invoke, listen, listenWithDisposer } from "../bridge";
import { newTaskId, nowStamp, type Framing, type Task, type TaskState } from "./model";

export interface TaskFileProblem {
  file: string;
  kind: "unreadable" | "encoding" | "format" | "id" | string;
  detail: string;
}

export interface TaskLinks {
  parent?: string;
  capture?: string;
  shot?: string;
}

// Ids rise per page only: another window of the project can take the same id in the same
// second. The back end refuses an id in use, and the next id is tried instead.
const ID_TAKEN = "task already exists: ";
const CREATE_TRIES = 5;

/** Runs `send` with fresh ids until the back end accepts one (a few tries at most). */
export async function withFreshId<T>(send: (id: string) => Promise<T>): Promise<T> {
  for (let attempt = 1; ; attempt++) {
    try {
      return await send(newTaskId());
    } catch (e) {
      if (attempt >= CREATE_TRIES || typeof e !== "string" || !e.startsWith(ID_TAKEN)) throw e;
    }
  }
}

export const taskCommands = {
  list: (projectId: string) => invoke<Task[]>("tasks_list", { projectId }),
  /** The task files the list leaves out or cannot reach by id, named, with why. */
  problems: (projectId: string) => invoke<TaskFileProblem[]>("tasks_problems", { projectId }),
  create: (projectId: string, title: string, request?: string | null, links: TaskLinks = {}) =>
    withFreshId((id) =>
      invoke<Task>("task_create", {
        projectId,
        title,
        request: request ?? null,
        parent: links.parent ?? null,
        capture: links.capture ?? null,
        shot: links.shot ?? null,
        stamp: nowStamp(),
        id,
      }),
    ),
  setState: (projectId: string, id: string, state: TaskState) =>
    invoke<Task>("task_set_state", { projectId, id, state, stamp: nowStamp() }),
  setResult: (projectId: string, id: string, result: string, checks: string[], notes = "") =>
    invoke<Task>("task_set_result", { projectId, id, result, notes, checks, stamp: nowStamp() }),
  setCommit: (projectId: string, id: string, commit: string) =>
    invoke<Task>("task_set_commit", { projectId, id, commit, stamp: nowStamp() }),
  setFraming: (projectId: string, id: string, f: Framing) =>
    invoke<Task>("task_set_framing", {
      projectId,
      id,
      grasp: f.grasp,
      touch: f.touch,
      proof: f.proof,
      unsure: f.unsure,
      stamp: nowStamp(),
    }),
  setFrontier: (projectId: string, id: string, frontier: string[]) =>
    invoke<Task>("task_set_frontier", { projectId, id, frontier, stamp: nowStamp() }),
  setNature: (projectId: string, id: string, nature: string) => invoke<Task>("task_set_nature", { projectId, id, nature }),
  remove: (projectId: string, id: string) => invoke<null>("task_delete", { projectId, id }),
  /** The agent's start request `offer`: true for the one window that claims it first. */
  claimStart: (offer: string) => invoke<boolean>("task_start_claim", { offer }),
  toggleCheck: (projectId: string, id: string, index: number, done: boolean) =>
    invoke<Task>("task_toggle_check", { projectId, id, index, done, stamp: nowStamp() }),
};

/** "tasks://changed": some task of some project changed. */
export const onTasksChanged = (fn: () => void) => listenWithDisposer(listen("tasks://changed", () => fn()));
