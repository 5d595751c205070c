// The program with the scripted test agent as its ACP adapter. The program looks for the
// adapter beside its executable (vendor/node_modules/…), so the run gets its own copy of the
// executable with the scripted agent installed there. The agent logs every line it receives.
import fs from "node:fs";
import path from "node:path";
import { binary, root } from "./env.mjs";

const ADAPTER = ["vendor", "node_modules", "@agentclientprotocol", "claude-agent-acp", "dist", "index.js"];

// Sets up the copy, the agent's log and scenario, and a stand-in for the agent's own program
// (the client checks that it exists; the scripted agent never runs it). Returns the paths and
// readers; pass `program` to startProgram and `vars` to makeEnv.
export function scriptedAgent(dir, scenario = {}) {
  const bin = path.join(dir, "bin");
  fs.mkdirSync(bin, { recursive: true });
  const program = path.join(bin, "pellow-marsk");
  try {
    fs.linkSync(binary, program);
  } catch {
    fs.copyFileSync(binary, program);
    fs.chmodSync(program, 0o755);
  }
  const adapter = path.join(bin, ...ADAPTER);
  fs.mkdirSync(path.dirname(adapter), { recursive: true });
  fs.writeFileSync(adapter, `require(${JSON.stringify(path.join(root, "tests", "peers", "acp", "scripted-agent.cjs"))});\n`);
  const cli = path.join(bin, "claude");
  fs.writeFileSync(cli, "#!/bin/sh\n", { mode: 0o755 });
  const log = path.join(dir, "agent.log");
  const scenarioFile = path.join(dir, "scenario.json");
  const setScenario = (s) => fs.writeFileSync(scenarioFile, JSON.stringify(s));
  setScenario(scenario);
  const entries = () => {
    try {
      return fs
        .readFileSync(log, "utf8")
        .split("\n")
        .filter(Boolean)
        .map((l) => JSON.parse(l));
    } catch {
      return [];
    }
  };
  const received = () =>
    entries()
      .filter((e) => e.in)
      .map((e) => {
        try {
          return JSON.parse(e.in);
        } catch {
          return null;
        }
      })
      .filter(Boolean);
  const prompts = () => received().filter((m) => m.method === "session/prompt").map((m) => m.params.prompt.map((b) => b.text).join(""));
  return {
    program,
    vars: { PM_AGENT_LOG: log, PM_AGENT_SCENARIO: scenarioFile, CLAUDE_CODE_EXECUTABLE: cli },
    setScenario,
    entries,
    received,
    prompts,
    starts: () => entries().filter((e) => e.start).length,
  };
}

// The scripted agent for a run made by makeEnv: startProgram then starts the copy. The agent
// answers prompts by their content through the scenario's "replies" (see `reply`).
export function installScriptedAgent(env, scenario = {}) {
  const a = scriptedAgent(env.dir, scenario);
  env.binary = a.program;
  Object.assign(env.vars, a.vars);
  return { set: a.setScenario, entries: a.entries, prompts: a.prompts };
}

// A reply rule: prompts holding `match` get `text` as the agent's answer, after `before`
// directives (@write, @sleep…).
export const reply = (match, text, before = []) => ({
  match,
  say: [...before, ...text.split("\n").map((l) => `@chunk ${l}`)],
});
