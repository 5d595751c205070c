// The back end's texts about the required tools (the agent CLI, Node), in the page's words; a
// path or a version stays as it is. The first-start screen and About show them.

const REQUIREMENT_WORDS: Array<[RegExp, string]> = [
  [/^not found$/, "about.notFound"],
  [/^Install it from (\S+), then restart pellow-marsk\.$/, "about.installFrom"],
  [/^The ACP adapter runs on Node\. Install it from (\S+), then restart pellow-marsk\.$/, "about.nodeFrom"],
];

export function requirementText(text: string, t: (key: string, values?: Record<string, unknown>) => string): string {
  for (const [pattern, key] of REQUIREMENT_WORDS) {
    const m = pattern.exec(text);
    if (m) return t(key, { url: m[1] });
  }
  return text;
}
