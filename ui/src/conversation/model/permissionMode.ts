// The permission mode the agent reports for a session (its "mode" option), in the page's words:
// shown beside the knobs, not offered as one, since the agent's own settings choose it.
import { translate, type TextKey } from "../../i18n";
import type { ConfigOption } from "./state";

const WORDS: Record<string, TextKey> = {
  default: "conversation.modeDefault",
  acceptEdits: "conversation.modeAcceptEdits",
  plan: "conversation.modePlan",
  auto: "conversation.modeAuto",
  bypassPermissions: "conversation.modeBypass",
};

/** The line for the session's mode, or null when the agent reported none. A mode this page has no
 *  words for is named as the agent names it. */
export function permissionMode(config: ConfigOption[]): { text: string; title: string } | null {
  const option = config.find((o) => o.id === "mode");
  if (!option || option.currentValue == null) return null;
  const id = String(option.currentValue);
  const named = option.options.find((v) => String(v.value) === id);
  const mode = WORDS[id] ? translate(WORDS[id]) : String(named?.name ?? id);
  return { text: translate("conversation.mode", { mode }), title: translate("conversation.modeHint") };
}
