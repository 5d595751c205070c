// The board's commands: the task wrappers, captures, the project's domains and settings.
// Each passes the command's result or error text unchanged.
import { invoke, listen, listenWithDisposer } from "../bridge";
import { newTaskId, nowStamp, type Framing, type Task, type TaskState } from "./tasks";

export interface Capture {
  stamp: string;
  context: string;
  text: string;
  shot: string;
  task: string;
  data: string;
}

export interface Proposal {
  title: string;
  request: string;
}

export interface TaskLinks {
  parent?: string;
  capture?: string;
  shot?: string;
}

export const taskCommands = {
  list: (projectId: string) => invoke<Task[]>("tasks_list", { projectId }),
  create: (projectId: string, title: string, request?: string | null, links: TaskLinks = {}) =>
    invoke<Task>("task_create", {
      projectId,
      title,
      request: request ?? null,
      parent: links.parent ?? null,
      capture: links.capture ?? null,
      shot: links.shot ?? null,
      stamp: nowStamp(),
      id: newTaskId(),
    }),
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
  toggleCheck: (projectId: string, id: string, index: number, done: boolean) =>
    invoke<Task>("task_toggle_check", { projectId, id, index, done, stamp: nowStamp() }),
};

export const boardApi = {
  captures: (projectId: string) => invoke<Capture[]>("captures_list", { projectId }),
  createCapture: (projectId: string, capture: { text: string; url: string; service: string; task?: string }, stamp: string) =>
    invoke<null>("capture_create", { projectId, capture, stamp }),
  deleteCapture: (projectId: string, stamp: string) => invoke<null>("capture_delete", { projectId, stamp }),
  decompose: (projectId: string, text: string) => invoke<Proposal[]>("tasks_decompose", { projectId, text }),
  createProposal: (projectId: string, p: Proposal) =>
    invoke<Task>("task_create", {
      projectId,
      title: p.title,
      request: p.request.trim() ? p.request : p.title,
      parent: null,
      capture: null,
      shot: null,
      stamp: nowStamp(),
      id: newTaskId(),
    }),
  settings: (projectId: string) => invoke<Record<string, string>>("settings_read", { projectId }),
  domains: (projectId: string) => invoke<Array<{ id: string; name: string }>>("domains_read", { projectId }),
};

/** "tasks://changed": some task of some project changed. */
export const onTasksChanged = (fn: () => void) => listenWithDisposer(listen("tasks://changed", () => fn()));

/** "tasks://start": the agent asks a workshop window to run a waiting task. */
export const onTaskStart = (fn: (payload: { projectId: string; id: string }) => void) =>
  listenWithDisposer(listen<{ projectId: string; id: string }>("tasks://start", (ev) => fn(ev.payload)));
