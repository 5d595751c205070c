// The main conversation with the real agent stack: the program's adapter and the agent CLI it
// bundles, answering through a loopback stand-in of the model's API. Streamed text and its usage,
// the program's own MCP tools after a permission, file writes allowed and rejected, a turn
// cancelled, the CLI killed mid-turn, the model's refusal, a cut stream, and two agent messages
// of one turn.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { eventually, waitFor } from "../lib/webdriver.mjs";
import { makeEnv, seedProjects } from "../lib/env.mjs";
import { startProgram, sendMessage, showConversation as showInPlace } from "../lib/program.mjs";
import { cliPids, realAgent } from "../lib/realagent.mjs";
import { toolResults } from "../../tests/peers/model/server.mjs";

let env, program, s, site, model;

const text = (css) => s.execute((c) => document.querySelector(c)?.textContent ?? null, css);
const texts = (css) => s.execute((c) => [...document.querySelectorAll(c)].map((e) => e.textContent), css);
const status = () => text('[data-testid="status-text"]');
const agentTexts = () => texts(".cs-agent");
// A real agent's turn takes longer on a busy machine: the limits only bound one that never ends.
const TURN_MS = 180000;
const idle = (timeout = TURN_MS) => waitFor(async () => (await status()) === "ready", { what: "ready", timeout });

const send = (message) => sendMessage(s, message);

const showConversation = () => showInPlace(s);

const answered = (needle, timeout = TURN_MS) => waitFor(async () => (await agentTexts()).some((t) => t.includes(needle)), { what: `answer "${needle}"`, timeout });
const permissionShown = () => waitFor(() => text('[data-testid="permission"]'), { what: "permission", timeout: TURN_MS });
// Answers the request whose title holds `title`, pressing again while its buttons are still held
// by the answer to the request before it.
async function answer(title, label) {
  await waitFor(async () => (await text(".cv-permission-title"))?.includes(title), { what: `permission for ${title}`, timeout: TURN_MS });
  await waitFor(
    async () => {
      if (!(await text(".cv-permission-title"))?.includes(title)) return true;
      await s.execute((l) => [...document.querySelectorAll('[data-testid="permission"] button')].find((b) => b.textContent === l && !b.disabled)?.click(), label);
      return false;
    },
    { what: `${title} answered`, timeout: TURN_MS, interval: 250 },
  );
}

before(async () => {
  env = makeEnv();
  model = await realAgent(env);
  [site] = seedProjects(env, ["Demo"]);
  fs.writeFileSync(path.join(env.config, "prefs.json"), JSON.stringify({ personName: "Ada" }));
  program = await startProgram(env, { ready: () => !!document.querySelector('[data-testid="launcher"]'), what: "launcher" });
  s = program.s;
  // The board's tasks, with forks: the agent gets the task tools and `fork`.
  assert.deepEqual(await s.invoke("settings_write", { projectId: site.id, key: "tasks", value: "fork" }), { value: null });
  await s.execute((id) => localStorage.setItem(`mode:${id}`, "board"), site.id);
  await s.click(`[data-testid="project-${site.id}"]`);
  await showConversation();
});

after(async () => {
  // What the model was asked and answered, for a failure's post-mortem.
  const lines = (model?.log() ?? []).map((e) => JSON.stringify({ n: e.n, path: e.path, by: e.by, k: e.step && e.by, tools: e.tools?.length, blocks: e.blocks, status: e.status, cut: e.cut, last: e.body?.messages?.at(-1) }));
  fs.mkdirSync(path.join(import.meta.dirname, "..", "out"), { recursive: true });
  fs.writeFileSync(path.join(import.meta.dirname, "..", "out", "real-agent-model.log"), lines.join("\n") + "\n");
  fs.writeFileSync(path.join(import.meta.dirname, "..", "out", "real-agent-program.log"), env?.logText() ?? "");
  fs.writeFileSync(path.join(import.meta.dirname, "..", "out", "real-agent-requests.json"), JSON.stringify((model?.log() ?? []).slice(0, 60), null, 1));
  await program?.stop();
  await model?.close();
  env?.cleanup();
});

// Each test holds one or two real turns.
const LONG = { timeout: 600000 };

test("a text turn streams into the conversation and shows its usage", LONG, async () => {
  await idle();
  model.on("[hello]", { text: "Hello Ada, the stand-in answers in several pieces.", chunks: 4, delayMs: 30 });
  await send("Say hello [hello]");
  await answered("Hello Ada, the stand-in answers in several pieces.");
  await idle();
  const turn = model.requestsFor("[hello]");
  assert.equal(turn.length, 1);
  assert.ok(turn[0].stream);
  // The context in use and the cache read, from the figures the stand-in sent with its reply.
  const u = turn[0].usage;
  const used = u.input_tokens + u.cache_creation_input_tokens + u.cache_read_input_tokens + u.output_tokens;
  await eventually(async () => assert.match(await text('[data-testid="usage"]'), new RegExp(`^${Math.round(used / 1000)}k / \\d+k · ${Math.round(u.cache_read_input_tokens / 1000)}k cached · \\d+\\.\\d+ \\$$`)));
});

test("the agent calls the program's MCP tools after the user allows them, and their answers reach the model", LONG, async () => {
  model.on("[tools]", [{ tool: "mcp__pellow-marsk__services_list", input: {} }, { tool: "mcp__pellow-marsk__task_create", input: { title: "Made by the agent" } }, "Both tools answered."]);
  await send("Use the tools [tools]");
  await answer("services list", "Yes");
  await answer("task create", "Yes");
  await answered("Both tools answered.");
  await idle();
  const last = model.requestsFor("[tools]").at(-1);
  const results = toolResults(last.body);
  const listed = results.find((r) => r.name === "mcp__pellow-marsk__services_list");
  const created = results.find((r) => r.name === "mcp__pellow-marsk__task_create");
  assert.ok(listed && !listed.isError, JSON.stringify(results));
  assert.ok(created && !created.isError, JSON.stringify(results));
  assert.match(created.text, /^Tâche créée : \d+ — «\s?Made by the agent\s?», en_attente\.$/);
  // The CLI fetched the program's tools through its tool search before calling them.
  assert.ok(results.some((r) => r.name === "ToolSearch"));
});

test("a file write asks permission: Allow writes it, Reject leaves the project untouched", LONG, async () => {
  const allowed = path.join(site.path, "allowed.txt");
  const rejected = path.join(site.path, "rejected.txt");
  model.on("[write-allow]", [{ tool: "Write", input: { file_path: allowed, content: "written by the agent\n" } }, "Written."]);
  model.on("[write-reject]", [{ tool: "Write", input: { file_path: rejected, content: "must not exist\n" } }, "Not written."]);
  await send("Write a file [write-allow]");
  await permissionShown();
  assert.deepEqual(await texts('[data-testid="permission"] button'), ["Yes", "Yes, allow all edits during this session", "No"]);
  await answer("Write allowed.txt", "Yes");
  await answered("Written.");
  await idle();
  assert.equal(fs.readFileSync(allowed, "utf8"), "written by the agent\n");

  const before = fs.readdirSync(site.path).sort();
  await send("Write another [write-reject]");
  await answer("Write rejected.txt", "No");
  await idle();
  assert.deepEqual(fs.readdirSync(site.path).sort(), before);
  assert.ok(!fs.existsSync(rejected));
  // The refusal reached the model as the tool's error.
  const refused = toolResults(model.requestsFor("[write-reject]").at(-1).body).filter((r) => r.name === "Write").at(-1);
  assert.ok(refused?.isError, JSON.stringify(refused));
});

test("a turn cancelled mid-stream stops, and the next turn answers", LONG, async () => {
  model.on("[slow]", { text: "one two three four five six seven eight nine ten eleven twelve", chunks: 12, delayMs: 500 });
  await send("Count slowly [slow]");
  await answered("one");
  await waitFor(
    () =>
      s.execute(() => {
        const stop = [...document.querySelectorAll('[data-testid="status-bar"] button')].find((b) => b.textContent.includes("Stop"));
        stop?.click();
        return !!stop;
      }),
    { what: "Stop pressed" },
  );
  await idle();
  assert.ok(!(await agentTexts()).some((t) => t.includes("twelve")));
  model.on("[after-cancel]", "Back after the cancel.");
  await send("Again [after-cancel]");
  await answered("Back after the cancel.");
  await idle();
});

test("the CLI killed mid-turn: the page says so and the next message starts it again", LONG, async () => {
  model.on("[kill]", { text: "alpha beta gamma delta epsilon zeta eta theta", chunks: 8, delayMs: 600 });
  await send("Stream [kill]");
  await answered("alpha");
  const pids = cliPids(env);
  assert.ok(pids.length > 0, "a CLI process runs");
  for (const pid of pids) {
    try {
      process.kill(pid, "SIGKILL");
    } catch (err) {
      // One of them ended on its own since it was listed.
      if (err.code !== "ESRCH") throw err;
    }
  }
  // The adapter outlives its CLI and drops the session: the program ends that adapter too.
  await waitFor(async () => (await status()) === "agent stopped", { what: "agent stopped", timeout: 60000 });
  // The turn is shown cut off, in the page's words ("the agent’s process ended mid-turn"), or with
  // the adapter's own failure when it ended the turn before the program saw the process go.
  await eventually(async () => assert.ok((await texts(".cs-item")).some((t) => t.includes("ended mid-turn") || t.includes("exited unexpectedly"))));
  model.on("[after-kill]", "Alive again.");
  await send("Again [after-kill]");
  await answered("Alive again.");
  await idle();
  assert.ok(cliPids(env).some((p) => !pids.includes(p)));
});

test("the model's refusal reaches the page, and the next turn answers", LONG, async () => {
  model.on("[refused]", { error: 400, message: "the stand-in refuses this prompt" });
  await send("Try this [refused]");
  await waitFor(async () => (await texts(".cs-item")).some((t) => t.includes("the stand-in refuses this prompt")), { what: "the model's error", timeout: TURN_MS });
  await idle();
  // The CLI asks again in other forms of its own before giving up; none was answered.
  assert.ok(model.requestsFor("[refused]").every((e) => e.status === 400));
  model.on("[after-refusal]", "Fine again.");
  await send("Again [after-refusal]");
  await answered("Fine again.");
  await idle();
});

test("a stream cut mid-answer is asked again, and the answer shows once", LONG, async () => {
  const whole = "Cut once, then whole: one two three four five six seven eight.";
  model.on("[cut]", { text: whole, chunks: 8, cut: 3 });
  await send("Stream and break [cut]");
  await answered("seven eight.");
  await idle();
  assert.ok(model.requestsFor("[cut]")[0].cut, "the first answer was cut");
  // Its Markdown is drawn a frame or two after its text shows.
  await eventually(async () => assert.equal((await agentTexts()).at(-1), whole));
});

test("two agent messages of one turn are shown apart", LONG, async () => {
  fs.writeFileSync(path.join(site.path, "README.md"), "# Demo\n");
  // Around a tool call; then an answer cut at its length limit, which the CLI carries on in a
  // second message of its own.
  model.on("[two]", [
    { text: "Let me read the readme.", tool: "Read", input: { file_path: path.join(site.path, "README.md") } },
    { text: "The readme has a title.", stop: "max_tokens" },
    "**Note:** a second message.",
  ]);
  await send("Two messages [two]");
  await answered("a second message");
  await idle();
  // The last message's Markdown is drawn a frame or two after its text shows.
  const apart = ["Let me read the readme.", "The readme has a title.", "Note: a second message."];
  const mine = async () => (await agentTexts()).slice(-3);
  await eventually(async () => assert.deepEqual(await mine(), apart));
});
