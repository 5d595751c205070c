// The agent commands and events of a conversation, the list of a project's conversations, and
// what a tab asks besides the agent. Each wrapper passes the command's result or error text
// unchanged.
import { invoke, listen, listenWithDisposer } from "../../bridge";
import type { AgentEvents } from "./agentEvents";
import type { ConversationRecord } from "./records";

/** A text file of the project as it is now. */
export interface DocumentText {
  path: string;
  name: string;
  text: string;
}

export interface StartAnswer {
  resumed?: boolean;
  session?: { configOptions?: unknown };
  initialize?: { _meta?: { steering?: { supported?: boolean } } };
}

export interface RunningTurn {
  running?: boolean;
  prompt?: string;
  bare?: boolean;
  text?: string;
  /** Everything the turn produced so far, as entries (text, thoughts, tool calls). */
  entries?: unknown;
  /** The number of the last notification `text` and `entries` include. */
  seq?: number;
}

/**
 * What a turn's end adds for a text past the back end's bound (1 MB): `text` holds its head,
 * `textBytes` the whole text's length in UTF-8 bytes, and the rest is read with `turnText`.
 */
export interface HeldText {
  textBytes?: number;
}

/** Saves the entries over the whole transcript, or (`after`) after the ones it holds. */
const writeTranscript = (projectId: string, conversation: string, entries: unknown[], how: { replace?: boolean; after?: number }) =>
  invoke<null>("transcript_write", { projectId, conversation, entries, ...how });

export const agentApi = {
  /** The project's conversations as their records stand. */
  conversations: (projectId: string) => invoke<ConversationRecord[]>("conversations_list", { projectId }),
  /** A text file of the project as it is now (a document tab, what a permission's change would replace). */
  readFile: (projectId: string, path: string) => invoke<DocumentText>("document_read", { projectId, path }),
  start: (projectId: string, conversation: string, kind: string) => invoke<StartAnswer>("acp_start", { projectId, conversation, kind }),
  /**
   * Answers the id of the turn it started; the turn's "acp://turn-end" carries it as `turn.id`.
   * `echo`: the message as the page shows it, when it differs from the text sent (the back end
   * stores the turn with it when no page does).
   */
  prompt: (projectId: string, conversation: string, text: string, bare: boolean, echo?: string) =>
    invoke<{ turn?: string } | null>("acp_prompt", { projectId, conversation, text, bare, ...(echo !== undefined ? { echo } : {}) }),
  steer: (projectId: string, conversation: string, text: string) =>
    invoke<{ outcome?: string } | null>("acp_steer", { projectId, conversation, text }),
  setConfig: (projectId: string, conversation: string, configId: string, value: unknown) =>
    invoke<{ configOptions?: unknown } | null>("acp_set_config", { projectId, conversation, configId, value }),
  cancel: (projectId: string, conversation: string) => invoke<null>("acp_cancel", { projectId, conversation }),
  stop: (projectId: string, conversation: string) => invoke<null>("acp_stop", { projectId, conversation }),
  reset: (projectId: string, conversation: string) => invoke<null>("acp_reset", { projectId, conversation }),
  // The request id goes back exactly as it came: the agent matches it by value and type.
  respondPermission: (projectId: string, conversation: string, requestId: unknown, optionId: string | null) =>
    invoke<null>("acp_respond_permission", { projectId, conversation, requestId, optionId }),
  answerAsk: (askId: number, answer: string, picked: number | null) => invoke<null>("ask_answer", { askId, answer, picked }),
  transcriptRead: (projectId: string, conversation: string) => invoke<unknown>("transcript_read", { projectId, conversation }),
  /** Saves the entries; only `replace` (a clear) may leave fewer than the saved transcript holds. */
  transcriptWrite: (projectId: string, conversation: string, entries: unknown[], replace = false) =>
    writeTranscript(projectId, conversation, entries, replace ? { replace } : {}),
  /** Adds the entries after the `after` ones the saved transcript holds; refused unless it holds exactly those. */
  transcriptAppend: (projectId: string, conversation: string, entries: unknown[], after: number) =>
    writeTranscript(projectId, conversation, entries, { after }),
  /** The whole text of the conversation's last ended turn (by its id), while the back end holds it. */
  turnText: (projectId: string, conversation: string, turn: string) => invoke<string>("acp_turn_text", { projectId, conversation, turn }),
  /** The turn running in the conversation's agent: null when none is connected. */
  turn: (projectId: string, conversation: string) => invoke<RunningTurn | null>("acp_turn", { projectId, conversation }),
};

const bytesOf = (buf: ArrayBuffer) => Array.from(new Uint8Array(buf));

/** What a conversation tab asks besides the agent: stored attachments, pictures, words, titles. */
export const tabApi = {
  storeBytes: (projectId: string, name: string, bytes: number[]) => invoke<string>("attachment_write", { projectId, name, bytes }),
  storeFile: async (projectId: string, file: File) =>
    tabApi.storeBytes(projectId, file.name || "collage.png", bytesOf(await file.arrayBuffer())),
  storeText: (projectId: string, name: string, text: string) =>
    tabApi.storeBytes(projectId, name, Array.from(new TextEncoder().encode(text))),
  thumb: (path: string) => tabApi.thumbAt(path),
  /** A data URL of the picture, at `max` pixels when given. */
  thumbAt: (path: string, max?: number) => invoke<string>("file_thumb", max === undefined ? { path } : { path, max }),
  pickFiles: () => invoke<string[]>("pick_files", {}),
  /** The words said in a recording: its Blob, or its bytes already read. */
  transcribe: async (projectId: string, audio: Blob | Uint8Array, mime: string) =>
    invoke<string>("voice_transcribe", {
      projectId,
      audio: audio instanceof Uint8Array ? Array.from(audio) : bytesOf(await audio.arrayBuffer()),
      mime,
    }),
  suggestTitle: (projectId: string, text: string) => invoke<string>("conversation_suggest_title", { projectId, text }),
};

export const PAGE_EVENTS = { tools: "settings://tools" } as const;

export type AgentEvent = keyof AgentEvents;

export const onAgentEvent = <E extends AgentEvent>(event: E, fn: (payload: AgentEvents[E]) => void) =>
  listenWithDisposer(listen<AgentEvents[E]>(event, (ev) => fn(ev.payload)));
