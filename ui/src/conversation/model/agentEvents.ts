// The events the back end sends about a project's agent conversations, one payload type per
// event name, as its agent layer builds them. The readers (events.ts, the board prompts of
// controller.ts) still check what they use: an update is the agent's own JSON, passed on as it
// came, so a field may be missing or of another type than the protocol says.

/** What every conversation's event names: its project and its conversation. */
export interface ConversationEvent {
  projectId: string;
  conversation: string;
}

/** "acp://turn-start": a turn began, the page's own prompt or another window's. */
export interface TurnStartEvent extends ConversationEvent {
  /** The turn's id, the one its prompt answered and its end carries. */
  turn: string;
}

/** The tokens a turn used, from the agent's answer to the prompt. */
export interface TurnUsage {
  inputTokens?: number;
  outputTokens?: number;
  cachedReadTokens?: number;
  cachedWriteTokens?: number;
}

/** How a turn ended. */
export interface Turn {
  id?: string;
  ok?: boolean;
  /** The agent's answer to the prompt, when it answered. */
  result?: { usage?: TurnUsage; stopReason?: unknown } | null;
  /** The agent's error, or the back end's text when the turn got no answer. */
  error?: unknown;
  /** The answer's text, all of it. */
  text?: string;
  /** The agent's process ended mid-turn. */
  cut?: boolean;
  /** Why the turn failed, when the back end knows: "agent" (its process ended), "timeout". */
  why?: string;
}

/** "acp://turn-end". */
export interface TurnEndEvent extends ConversationEvent {
  turn?: Turn;
}

/** A block of a message: the page reads text blocks. */
export interface ContentBlock {
  type?: string;
  text?: string;
}

/** What a tool was called with, as the agent passed it. */
export type ToolInput = { [field: string]: unknown };

/** A part of a tool call's content: the page reads the diffs of the files it edits. */
export interface ToolContent {
  type?: string;
  path?: string;
  oldText?: string;
  newText?: string;
}

export interface MessageChunkUpdate {
  sessionUpdate: "agent_message_chunk";
  content?: ContentBlock;
  /** The agent message the chunk belongs to. */
  messageId?: string | null;
}

export interface ThoughtChunkUpdate {
  sessionUpdate: "agent_thought_chunk";
  content?: ContentBlock;
}

interface ToolCallFields {
  toolCallId?: string;
  title?: string;
  kind?: string;
  status?: string;
  rawInput?: ToolInput;
  content?: Array<ToolContent | null>;
}

export interface ToolCallUpdate extends ToolCallFields {
  sessionUpdate: "tool_call";
}

/** A change to a tool call the agent reported before, found by its `toolCallId`. */
export interface ToolCallChange extends ToolCallFields {
  sessionUpdate: "tool_call_update";
}

/** A step of the agent's plan. */
export interface PlanEntry {
  content?: unknown;
  status?: string;
}

export interface PlanUpdate {
  sessionUpdate: "plan";
  entries?: Array<PlanEntry | null>;
}

export interface ConfigOptionUpdate {
  sessionUpdate: "config_option_update";
  /** The session's options, read by `configOf`. */
  configOptions?: unknown;
}

export interface CommandsUpdate {
  sessionUpdate: "available_commands_update";
  availableCommands?: Array<{ name: string; description?: string } | null>;
}

export interface UsageUpdate {
  sessionUpdate: "usage_update";
  /** Tokens of the context in use, and its size. */
  used?: number;
  size?: number;
  cost?: { amount?: number; currency?: string } | null;
}

/** The session updates the page follows; the agent sends others, which it leaves aside. */
export type SessionUpdate =
  | MessageChunkUpdate
  | ThoughtChunkUpdate
  | ToolCallUpdate
  | ToolCallChange
  | PlanUpdate
  | ConfigOptionUpdate
  | CommandsUpdate
  | UsageUpdate;

/** "acp://notification": a notification of the agent, a session update when its method says so. */
export interface NotificationEvent extends ConversationEvent {
  method: string;
  params?: { update?: SessionUpdate };
  /** The number of the notification in the conversation, which the running turn's record counts. */
  seq?: number;
}

export interface PermissionOption {
  optionId: string;
  name: string;
  kind?: string;
}

/** "acp://permission": the agent asks before a tool call; the answer goes back by `requestId`. */
export interface PermissionEvent extends ConversationEvent {
  requestId: unknown;
  params: { toolCall?: { title?: string; toolCallId?: string }; options?: PermissionOption[] };
  /** The program's own request before the agent writes into a `.git` folder: the file it reaches. */
  gitWrite?: unknown;
  /** With `gitWrite`, the path as the agent gave it, when that is not the file (a link's). */
  asked?: unknown;
}

/**
 * "acp://redirect": a command the agent asked leave to run starts a declared service; it was
 * refused on the user's behalf, and the page points to the service.
 */
export interface RedirectEvent extends ConversationEvent {
  serviceId: string;
  serviceName: string;
}

/** "acp://ask": the agent asks the user a question, with options to pick from or none. */
export interface AskEvent extends ConversationEvent {
  askId: number;
  question: string;
  options: unknown[];
}

/** "acp://closed": the conversation's agent ended. */
export type ClosedEvent = ConversationEvent;

/** "acp://unsaved": a turn read with the transcript could not be written into it (a full disk). */
export interface UnsavedEvent extends ConversationEvent {
  error: unknown;
}

/** The events of one conversation, each with its payload. */
export interface ConversationEvents {
  "acp://turn-start": TurnStartEvent;
  "acp://turn-end": TurnEndEvent;
  "acp://notification": NotificationEvent;
  "acp://permission": PermissionEvent;
  "acp://redirect": RedirectEvent;
  "acp://ask": AskEvent;
  "acp://closed": ClosedEvent;
  "acp://unsaved": UnsavedEvent;
}

/** Every event the conversations follow; "settings://tools" carries the project's id alone. */
export interface AgentEvents extends ConversationEvents {
  "settings://tools": string;
}
