// The board's commands: captures, breaking a text into tasks, the project's domains and settings,
// and the agent's requests to start a task.
// Each passes the command's result or error text unchanged.
import { invoke, listen, listenWithDisposer } from "../bridge";
import { withFreshId } from "../tasks/api";
import { nowStamp, type Task } from "../tasks/model";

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

export const boardApi = {
  captures: (projectId: string) => invoke<Capture[]>("captures_list", { projectId }),
  createCapture: (projectId: string, capture: { text: string; url: string; service: string; task?: string }, stamp: string) =>
    invoke<null>("capture_create", { projectId, capture, stamp }),
  deleteCapture: (projectId: string, stamp: string) => invoke<null>("capture_delete", { projectId, stamp }),
  decompose: (projectId: string, text: string) => invoke<Proposal[]>("tasks_decompose", { projectId, text }),
  createProposal: (projectId: string, p: Proposal) =>
    withFreshId((id) =>
      invoke<Task>("task_create", {
        projectId,
        title: p.title,
        request: p.request.trim() ? p.request : p.title,
        parent: null,
        capture: null,
        shot: null,
        stamp: nowStamp(),
        id,
      }),
    ),
  settings: (projectId: string) => invoke<Record<string, string>>("settings_read", { projectId }),
  domains: (projectId: string) => invoke<Array<{ id: string; name: string }>>("domains_read", { projectId }),
};

/** "tasks://start": the agent asks a workshop window to run a waiting task; `offer` is claimed by one. */
export const onTaskStart = (fn: (payload: { projectId: string; id: string; offer?: string }) => void) =>
  listenWithDisposer(listen<{ projectId: string; id: string; offer?: string }>("tasks://start", (ev) => fn(ev.payload)));
