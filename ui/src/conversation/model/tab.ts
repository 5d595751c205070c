// What a conversation tab decides before it draws or sends anything: where a message goes, how
// an outline entry reads, which runs and sub-agents show, and what a finished recording gives.
import type { TextKey } from "../../i18n";
import { routeSlash, slashCommands, type LocalCommand } from "./slash";
import type { Entry } from "./entries";
import type { AgentCommand, ConversationState } from "./state";

/** A tab's own commands, in the order the menu and the refusal list show them. */
export const TAB_COMMANDS: LocalCommand[] = [
  { name: "/rename", hint: "commands.rename" },
  { name: "/clear", hint: "commands.clear" },
];

/** The editor's text trimmed, then each tray path it does not already name, one per line. */
export function composeMessage(text: string, used: string[], tray: string[]): string {
  const extra = tray.filter((p) => !used.includes(p) && !text.includes(p));
  return [text.trim(), ...extra].filter((p) => p !== "").join("\n");
}

export type SendAction =
  | { kind: "none" }
  | { kind: "local"; name: string; arg: string }
  | { kind: "refused"; name: string; list: string }
  | { kind: "answer"; message: string }
  | { kind: "command"; message: string; command: string }
  | { kind: "steer"; message: string };

/** Where a message goes: a local command, a refusal, an answer, a command turn or a message. */
export function routeSend(message: string, askPending: boolean, agent: AgentCommand[], local = TAB_COMMANDS): SendAction {
  if (!message) return { kind: "none" };
  const route = routeSlash(message, local, agent);
  if (route.kind === "local") return { kind: "local", name: route.name, arg: route.arg };
  if (route.kind === "unknown") return { kind: "refused", name: route.name, list: route.list };
  if (askPending) return { kind: "answer", message };
  if (route.kind === "command") return { kind: "command", message, command: route.name };
  return { kind: "steer", message };
}

/** A conversation whose title says nothing yet takes one from its first message. */
export const wantsTitle = (title: string) => title.trim() === "" || title.trim() === "Untitled";

/** The names the refusal line lists. */
export const knownCommands = (agent: AgentCommand[], local = TAB_COMMANDS) =>
  slashCommands(local, agent)
    .map((c) => c.name)
    .join(" · ");

/** A request as the outline lists it: its first line, cut to 120 characters, "…" when shortened. */
export function outlineLabel(request: string): string {
  const whole = request.trim();
  const first = whole.split("\n")[0].trim();
  const label = [...(first || whole)].slice(0, 120).join("");
  return label === whole ? label : label + "…";
}

/** Run entries still worth showing: running, or ended and not yet seen. */
export const visibleRuns = (entries: Entry[]) => entries.filter((e) => e.kind === "run" && (e.state === "running" || e.seen !== true));

/** The sub-agents the current turn started. */
export const subAgents = (s: Pick<ConversationState, "entries" | "turnStart">) =>
  s.entries.slice(s.turnStart).filter((e) => e.kind === "tool" && typeof e.agent === "string" && e.agent !== "");

export type RecordingOutcome = { kind: "drop" } | { kind: "error"; key: TextKey } | { kind: "transcribe" };

export const MIN_RECORDING_MS = 500;

/** What a finished recording gives: nothing when too short, an error when empty, else words. */
export function recordingOutcome(ms: number, silent: boolean, size: number): RecordingOutcome {
  if (ms < MIN_RECORDING_MS) return { kind: "drop" };
  if (silent) return { kind: "error", key: "conversation.micNothing" };
  if (size === 0) return { kind: "error", key: "conversation.nothingRecorded" };
  return { kind: "transcribe" };
}

export const draftKey = (projectId: string, conversationId: string) => `draft:${projectId}:${conversationId}`;

export function readDraft(projectId: string, conversationId: string): string | null {
  try {
    return localStorage.getItem(draftKey(projectId, conversationId));
  } catch {
    return null;
  }
}

export function writeDraft(projectId: string, conversationId: string, state: string): void {
  try {
    if (state) localStorage.setItem(draftKey(projectId, conversationId), state);
    else localStorage.removeItem(draftKey(projectId, conversationId));
  } catch {
    // A draft that cannot be kept is only lost on reload.
  }
}
