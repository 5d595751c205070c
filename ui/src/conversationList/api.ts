// The back-end commands and events behind the conversation frames and the session picker. Each
// wrapper passes the command's answer or error text unchanged.
import { invoke, listen, listenWithDisposer } from "../bridge";
import type { Entry } from "../conversation/model/entries";

export interface SessionSummary {
  id: string;
  started: string;
  title: string;
  preview: string;
  size: number;
  origin: string;
  kind: string;
}

export const conversationsApi = {
  create: (projectId: string, id: string, title: string, after: string | null, pane: string | null, pending: boolean) =>
    invoke<unknown>("conversation_create", { projectId, id, title, after, pane, pending }),
  ready: (projectId: string, id: string, kind?: string, doc?: string) =>
    invoke<unknown>("conversation_ready", {
      projectId,
      id,
      ...(kind !== undefined ? { kind } : {}),
      ...(doc !== undefined ? { doc } : {}),
    }),
  rename: (projectId: string, id: string, title: string) => invoke<unknown>("conversation_rename", { projectId, id, title }),
  color: (projectId: string, id: string, color: string) => invoke<unknown>("conversation_color", { projectId, id, color }),
  move: (projectId: string, id: string, to: number) => invoke<unknown>("conversation_move", { projectId, id, to }),
  regroup: (projectId: string, id: string, beside: string, to: number) =>
    invoke<unknown>("conversation_regroup", { projectId, id, beside, to }),
  remove: (projectId: string, id: string) => invoke<unknown>("conversation_delete", { projectId, id }),
  adopt: (projectId: string, conversation: string, sessionId: string) =>
    invoke<unknown>("acp_adopt", { projectId, conversation, sessionId }),
  sessionTail: (projectId: string, sessionId: string, limit: number) => invoke<Entry[]>("session_tail", { projectId, sessionId, limit }),
  sessions: (projectId: string) => invoke<SessionSummary[]>("sessions_list", { projectId }),
  deleteSession: (projectId: string, sessionId: string) => invoke<null>("session_delete", { projectId, sessionId }),
};

export interface ForkSpawned {
  projectId: string;
  parent: string;
  id: string;
  title: string;
  prompt: string;
  brief: string;
}

export interface RunStarted {
  projectId: string;
  conversation: string;
  id: string;
  name: string;
}

export interface RunEnded extends RunStarted {
  code: number | null;
  notify: boolean;
}

/** The events of the project's forks and runs, each with its payload. */
export interface ProjectEvents {
  "forks://spawned": ForkSpawned;
  "runs://started": RunStarted;
  "runs://ended": RunEnded;
}

export const onConversationsEvent = <E extends keyof ProjectEvents>(event: E, fn: (payload: ProjectEvents[E]) => void) =>
  listenWithDisposer(listen<ProjectEvents[E]>(event, (ev) => fn(ev.payload)));
