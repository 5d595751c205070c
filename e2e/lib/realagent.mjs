// The real agent stack for a test run: the program's own adapter (vendor/) with the agent CLI it
// bundles, first on the run's PATH, talking to the loopback stand-in of the model's API. Nothing
// scripted sits between the program and the CLI.
import fs from "node:fs";
import path from "node:path";
import { root } from "./env.mjs";
import { startModel } from "../../tests/peers/model/server.mjs";

export const cliDir = path.join(root, "vendor", "node_modules", "@anthropic-ai", "claude-agent-sdk-linux-x64");

// Starts the stand-in and points the run's environment at it: the CLI's settings in the test HOME
// (permission requests rather than its own classifier), no sandbox flag (as root the CLI would refuse
// the adapter's bypass mode), and nothing that would reach the network.
export async function realAgent(env, options = {}) {
  if (!fs.existsSync(path.join(cliDir, "claude"))) throw new Error(`the agent CLI is missing (${cliDir}); run scripts/install.sh`);
  const model = await startModel(options);
  const settings = path.join(env.home, ".claude", "settings.json");
  fs.mkdirSync(path.dirname(settings), { recursive: true });
  fs.writeFileSync(settings, JSON.stringify({ permissions: { defaultMode: "default" } }, null, 2));
  for (const k of Object.keys(env.vars)) if (k.startsWith("ANTHROPIC_") || k.startsWith("CLAUDE_CODE_") || k === "IS_SANDBOX" || k === "CLAUDECODE") delete env.vars[k];
  Object.assign(env.vars, {
    PATH: `${cliDir}:${env.vars.PATH ?? "/usr/bin:/bin"}`,
    ANTHROPIC_BASE_URL: model.url,
    ANTHROPIC_API_KEY: "sk-test-loopback",
    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: "1",
    DISABLE_AUTOUPDATER: "1",
    DISABLE_TELEMETRY: "1",
    DISABLE_ERROR_REPORTING: "1",
  });
  return model;
}

// The CLI's session logs under the test HOME: { folder key: [session ids] }.
export function cliSessions(env) {
  const base = path.join(env.home, ".claude", "projects");
  const out = {};
  try {
    for (const key of fs.readdirSync(base)) out[key] = fs.readdirSync(path.join(base, key)).filter((f) => f.endsWith(".jsonl")).map((f) => f.slice(0, -6));
  } catch {}
  return out;
}

// The pids of the agent CLI processes started from this run's HOME.
export function cliPids(env) {
  const out = [];
  for (const name of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const exe = fs.readlinkSync(`/proc/${name}/exe`);
      if (!exe.startsWith(cliDir)) continue;
      const environ = fs.readFileSync(`/proc/${name}/environ`, "utf8");
      if (environ.split("\0").includes(`HOME=${env.home}`)) out.push(Number(name));
    } catch {}
  }
  return out;
}
