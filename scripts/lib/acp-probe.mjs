// Runs an ACP adapter the way the program does ("<node> <adapter>", JSON-RPC lines on its
// standard streams) and asks it `initialize`. With --turn <cli> also `session/new` and one prompt,
// the adapter driving that agent CLI against the tests' loopback stand-in of the model, in a
// temporary home: the answer must be the stand-in's text.
// Prints what the adapter answered; exits 1, with its standard error, when it did not answer.
// Usage: node acp-probe.mjs <node> <adapter.js> [--turn <cli>] [--timeout <seconds>]
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";

const [node, adapter, ...rest] = process.argv.slice(2);
const opt = (name) => {
  const i = rest.indexOf(name);
  return i >= 0 ? rest[i + 1] : undefined;
};
const cli = opt("--turn");
const seconds = Number(opt("--timeout") ?? 60);
if (!node || !adapter) {
  console.error("usage: acp-probe.mjs <node> <adapter.js> [--turn <cli>] [--timeout <seconds>]");
  process.exit(2);
}

const env = { ...process.env };
let home;
let model;
const answer = "the packaged adapter answers";
if (cli) {
  const { startModel } = await import("../../tests/peers/model/server.mjs");
  model = await startModel({ fallback: answer });
  home = fs.mkdtempSync(path.join(os.tmpdir(), "acp-probe-"));
  fs.mkdirSync(path.join(home, ".claude"));
  // Permission requests rather than the CLI's own classifier; no sandbox flag (as root the CLI
  // refuses the adapter's bypass mode); nothing that reaches the network.
  fs.writeFileSync(path.join(home, ".claude", "settings.json"), JSON.stringify({ permissions: { defaultMode: "default" } }));
  for (const k of Object.keys(env)) if (k.startsWith("ANTHROPIC_") || k.startsWith("CLAUDE_CODE_") || k === "IS_SANDBOX" || k === "CLAUDECODE") delete env[k];
  Object.assign(env, {
    HOME: home,
    CLAUDE_CODE_EXECUTABLE: path.resolve(cli),
    ANTHROPIC_BASE_URL: model.url,
    ANTHROPIC_API_KEY: "sk-test-loopback",
    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: "1",
    DISABLE_AUTOUPDATER: "1",
    DISABLE_TELEMETRY: "1",
    DISABLE_ERROR_REPORTING: "1",
  });
}
// The adapter runs in a process group of its own, so the agent CLI it started goes with it.
const child = spawn(node, [adapter], { stdio: ["pipe", "pipe", "pipe"], env, detached: true });
const cleanup = () => {
  try {
    process.kill(-child.pid, "SIGKILL");
  } catch {}
  if (!home) return;
  try {
    fs.rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  } catch (e) {
    console.error(`acp-probe: ${home} not removed: ${e.message}`);
  }
};
let stderr = "";
child.stderr.on("data", (d) => (stderr = (stderr + d).slice(-4000)));
const pending = new Map();
let next = 1;
let text = "";
const fail = (why) => {
  console.error(`acp-probe: ${why}`);
  if (stderr.trim()) console.error(stderr.trim());
  cleanup();
  process.exit(1);
};
child.on("exit", (code, signal) => fail(`the adapter exited (${signal ?? code}) before answering`));
child.on("error", (e) => fail(`cannot start ${node}: ${e.message}`));
setTimeout(() => fail(`no answer within ${seconds} s`), seconds * 1000).unref();

readline.createInterface({ input: child.stdout }).on("line", (line) => {
  let msg;
  try {
    msg = JSON.parse(line);
  } catch {
    return;
  }
  if (msg.id !== undefined && pending.has(msg.id) && !msg.method) {
    const { resolve } = pending.get(msg.id);
    pending.delete(msg.id);
    resolve(msg);
  } else if (msg.method === "session/update") {
    const u = msg.params?.update;
    if (u?.sessionUpdate === "agent_message_chunk" && u.content?.type === "text") text += u.content.text;
  } else if (msg.id !== undefined && msg.method) {
    // The client's side of the protocol is not offered: permissions and files are refused.
    child.stdin.write(JSON.stringify({ jsonrpc: "2.0", id: msg.id, error: { code: -32601, message: "not offered" } }) + "\n");
  }
});
const call = (method, params) =>
  new Promise((resolve) => {
    const id = next++;
    pending.set(id, { resolve });
    child.stdin.write(JSON.stringify({ jsonrpc: "2.0", id, method, params }) + "\n");
  }).then((msg) => {
    if (msg.error) fail(`${method} failed: ${JSON.stringify(msg.error)}`);
    return msg.result;
  });

const init = await call("initialize", { protocolVersion: 1, clientCapabilities: {} });
console.log(`initialize: ${init?.agentInfo?.name ?? "?"} ${init?.agentInfo?.version ?? "?"}, protocol ${init?.protocolVersion}`);
if (cli) {
  const session = await call("session/new", { cwd: home, mcpServers: [] });
  const done = await call("session/prompt", { sessionId: session.sessionId, prompt: [{ type: "text", text: "Say hello." }] });
  console.log(`prompt: ${done?.stopReason}, ${JSON.stringify(text)}`);
  if (done?.stopReason !== "end_turn" || text !== answer) fail(`the turn did not end with the stand-in's text`);
}
child.removeAllListeners("exit");
const gone = new Promise((resolve) => child.once("exit", resolve));
cleanup();
await gone;
cleanup();
process.exit(0);
