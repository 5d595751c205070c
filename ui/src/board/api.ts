// The board's commands: captures, breaking a text into tasks, the project's domains, and the
// agent's requests to start a task.
// Each passes the command's result or error text unchanged.
import { invoke, listen, listenWithDisposer } from "../bridge";
import { taskCommands } from "../tasks/api";

export interface Capture {
  stamp: string;
  context: string;
  text: string;
  shot: string;
  task: string;
  data: string;
}

/** A capture to store: its words, where it was made and, from a shown page, the spot and shot. */
export interface CaptureInput {
  text: string;
  url: string;
  service: string;
  spot?: string;
  data?: string;
  shot?: string;
  task?: string;
}

/** A domain of the project: the paths it covers and what the agent keeps of it. */
export interface Domain {
  id: string;
  name: string;
  paths: string[];
  note: string;
  budget: number;
  memory: string;
  size: number;
}

export interface Proposal {
  title: string;
  request: string;
}

export const boardApi = {
  captures: (projectId: string) => invoke<Capture[]>("captures_list", { projectId }),
  /** Answers the stamp stored, which may carry " (2)" when the stamp was taken. */
  createCapture: (projectId: string, capture: CaptureInput, stamp: string) =>
    invoke<string>("capture_create", { projectId, capture, stamp }),
  deleteCapture: (projectId: string, stamp: string) => invoke<null>("capture_delete", { projectId, stamp }),
  decompose: (projectId: string, text: string) => invoke<Proposal[]>("tasks_decompose", { projectId, text }),
  /** A proposal with no request of its own asks its title. */
  createProposal: (projectId: string, p: Proposal) => taskCommands.create(projectId, p.title, p.request.trim() ? p.request : p.title),
  domains: (projectId: string) => invoke<Domain[]>("domains_read", { projectId }),
};

/** "tasks://start": the agent asks a workshop window to run a waiting task; `offer` is claimed by one. */
export const onTaskStart = (fn: (payload: { projectId: string; id: string; offer?: string }) => void) =>
  listenWithDisposer(listen<{ projectId: string; id: string; offer?: string }>("tasks://start", (ev) => fn(ev.payload)));
