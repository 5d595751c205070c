// The scripted ACP agent as the program's agent: a copy of the program in the run's folder with
// the agent installed where the program looks for its adapter (beside the executable), and a
// stand-in for the agent's command-line program. The agent answers prompts by their content
// (the scenario's "replies") and logs every line it receives.
import fs from "node:fs";
import path from "node:path";
import { binary, root } from "./env.mjs";

export function installScriptedAgent(env, scenario = {}) {
  const app = path.join(env.dir, "app");
  const adapter = path.join(app, "vendor", "node_modules", "@agentclientprotocol", "claude-agent-acp", "dist", "index.js");
  fs.mkdirSync(path.dirname(adapter), { recursive: true });
  fs.copyFileSync(binary, path.join(app, "pellow-marsk"));
  fs.chmodSync(path.join(app, "pellow-marsk"), 0o755);
  fs.writeFileSync(adapter, `require(${JSON.stringify(path.join(root, "tests", "peers", "acp", "scripted-agent.cjs"))});\n`);
  const cli = path.join(env.dir, "claude");
  fs.writeFileSync(cli, "#!/bin/sh\n", { mode: 0o755 });
  const log = path.join(env.dir, "agent.log");
  const file = path.join(env.dir, "scenario.json");
  env.binary = path.join(app, "pellow-marsk");
  Object.assign(env.vars, { PM_AGENT_LOG: log, PM_AGENT_SCENARIO: file, CLAUDE_CODE_EXECUTABLE: cli });
  const agent = {
    // Replaces the scenario; prompts already under way keep theirs, later ones read the new one.
    set: (next) => fs.writeFileSync(file, JSON.stringify(next)),
    entries: () => {
      try {
        return fs.readFileSync(log, "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l));
      } catch {
        return [];
      }
    },
    // The `session/prompt` requests received, as their text, in order.
    prompts: () =>
      agent
        .entries()
        .filter((e) => e.in)
        .map((e) => JSON.parse(e.in))
        .filter((m) => m.method === "session/prompt")
        .map((m) => (m.params.prompt || []).map((b) => b.text || "").join("")),
  };
  agent.set(scenario);
  return agent;
}

// A reply rule: prompts holding `match` get `text` as the agent's answer, after `before`
// directives (@write, @sleep…).
export const reply = (match, text, before = []) => ({
  match,
  say: [...before, ...text.split("\n").map((l) => `@chunk ${l}`)],
});
