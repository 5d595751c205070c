// The agent commands and events of a conversation. Each wrapper passes the command's result
// or error text unchanged.
import { invoke, listen, listenWithDisposer } from "../bridge";

export interface StartAnswer {
  resumed?: boolean;
  session?: { configOptions?: unknown };
  initialize?: { _meta?: { steering?: { supported?: boolean } } };
}

export const agentApi = {
  start: (projectId: string, conversation: string, kind: string) =>
    invoke<StartAnswer>("acp_start", { projectId, conversation, kind }),
  prompt: (projectId: string, conversation: string, text: string, bare: boolean) =>
    invoke<null>("acp_prompt", { projectId, conversation, text, bare }),
  steer: (projectId: string, conversation: string, text: string) =>
    invoke<{ outcome?: string } | null>("acp_steer", { projectId, conversation, text }),
  respondPermission: (projectId: string, conversation: string, requestId: unknown, optionId: string | null) =>
    invoke<null>("acp_respond_permission", { projectId, conversation, requestId, optionId }),
  transcriptRead: (projectId: string, conversation: string) =>
    invoke<unknown>("transcript_read", { projectId, conversation }),
  transcriptWrite: (projectId: string, conversation: string, entries: unknown[]) =>
    invoke<null>("transcript_write", { projectId, conversation, entries }),
};

export const AGENT_EVENTS = [
  "acp://turn-start",
  "acp://turn-end",
  "acp://notification",
  "acp://permission",
  "acp://closed",
] as const;

export const onAgentEvent = (event: (typeof AGENT_EVENTS)[number], fn: (payload: any) => void) =>
  listenWithDisposer(listen(event, (ev) => fn(ev.payload)));
