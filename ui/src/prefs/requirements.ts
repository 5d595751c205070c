// The back end's texts about the required tools (the agent CLI, Node), in the page's words; a
// path or a version stays as it is. The first-start screen and About show them.

const REQUIREMENT_WORDS: Array<[RegExp, string]> = [
  [/^not found$/, "about.notFound"],
  [/^Install it from (?<url>\S+), then restart pellow-marsk\.$/, "about.installFrom"],
  [/^The ACP adapter runs on Node\. Install it from (?<url>\S+), then restart pellow-marsk\.$/, "about.nodeFrom"],
  [
    /^The ACP adapter needs Node (?<major>\d+) or later: (?<version>\S+) lacks functions it calls\. Install a newer Node from (?<url>\S+), then restart pellow-marsk\.$/,
    "about.nodeTooOld",
  ],
];

export function requirementText(text: string, t: (key: string, values?: Record<string, unknown>) => string): string {
  for (const [pattern, key] of REQUIREMENT_WORDS) {
    const m = pattern.exec(text);
    if (m) return t(key, { ...m.groups });
  }
  return text;
}
