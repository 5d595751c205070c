// The slash commands of a message: a tab's own (/clear, /rename) before the agent's, where a
// message starting with one goes, and the commands a typed slash word suggests.
import { translate, type TextKey } from "../../i18n";

export interface SlashCommand {
  name: string;
  hint: string;
}
export interface LocalCommand {
  name: string;
  hint: TextKey;
}
export const LOCAL_COMMANDS: LocalCommand[] = [
  { name: "/clear", hint: "commands.clear" },
  { name: "/rename", hint: "commands.rename" },
];
export const CLEAR_ONLY: LocalCommand[] = [LOCAL_COMMANDS[0]];

export type Route =
  | { kind: "plain" }
  | { kind: "local"; name: string; arg: string }
  | { kind: "command"; name: string }
  | { kind: "unknown"; name: string; list: string };

const slashed = (name: string) => (name.startsWith("/") ? name : "/" + name);

export function slashCommands(local: LocalCommand[], agent: Array<{ name: string; description?: string }>): SlashCommand[] {
  const localNames = new Set(local.map((c) => c.name));
  return [
    ...local.map((c) => ({ name: c.name, hint: translate(c.hint) })),
    ...agent.map((c) => ({ name: slashed(String(c.name)), hint: String(c.description ?? "") })).filter((c) => !localNames.has(c.name)),
  ];
}

export function routeSlash(text: string, local: LocalCommand[], agent: Array<{ name: string; description?: string }>): Route {
  if (!text.startsWith("/")) return { kind: "plain" };
  const word = /^\S*/.exec(text)![0];
  if (!/^\/[A-Za-z][A-Za-z0-9_-]*$/.test(word)) return { kind: "plain" };
  if (local.some((c) => c.name === word)) return { kind: "local", name: word, arg: text.slice(word.length).trim() };
  if (!agent.length || agent.some((c) => slashed(String(c.name)) === word)) return { kind: "command", name: word };
  return {
    kind: "unknown",
    name: word,
    list: slashCommands(local, agent)
      .map((c) => c.name)
      .join(" · "),
  };
}

export function slashSuggestions(
  text: string,
  local: LocalCommand[],
  agent: Array<{ name: string; description?: string }>,
): SlashCommand[] {
  if (!text.startsWith("/") || /\s/.test(text)) return [];
  return slashCommands(local, agent).filter((c) => c.name.startsWith(text));
}
