// Two board windows of one project over one agent: a run takes the answer of the turn its own
// prompt started, even when another window prompts `main` meanwhile and that turn ends first;
// and the agent's start of a task is run by exactly one of the windows.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { sleep, waitFor } from "../lib/webdriver.mjs";
import { makeEnv, seedProjects } from "../lib/env.mjs";
import { openBoard, startProgram } from "../lib/program.mjs";
import { installScriptedAgent } from "../lib/agent.mjs";

let env, program, s, site, agent, first, second;

const REPORT = "Quand tu as terminé";
const report = (resume, wait) => [
  `@sleep ${wait}`,
  "@chunk Done.",
  `@chunk \`\`\`json {"resume": "${resume}", "notes": "", "checks": ["Look at it"]} \`\`\``,
];
const tasks = async () => (await s.invoke("tasks_list", { projectId: site.id })).value;
const task = async (id) => (await tasks()).find((t) => t.id === id);
const runPrompts = (request) => agent.prompts().filter((p) => p.includes(REPORT) && p.includes(request));

function mcpUrl() {
  return agent
    .entries()
    .filter((e) => e.in)
    .map((e) => JSON.parse(e.in))
    .filter((m) => m.method === "session/new" || m.method === "session/load")
    .map((m) => m.params?.mcpServers?.[0]?.url)
    .filter(Boolean)
    .at(-1);
}

async function callTool(url, name, args) {
  const r = await fetch(url, {
    method: "POST",
    headers: { "Content-Type": "application/json", Accept: "application/json, text/event-stream" },
    body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "tools/call", params: { name, arguments: args } }),
  });
  const body = await r.text();
  const json = JSON.parse(body.startsWith("event:") || body.startsWith("data:") ? body.split("data:").pop() : body);
  if (json.error) throw new Error(json.error.message);
  return json.result?.content?.[0]?.text ?? "";
}

async function create(id, title, request) {
  const r = await s.invoke("task_create", { projectId: site.id, title, request, stamp: "2030-01-01T10:00:00", id });
  assert.ok(r.value, JSON.stringify(r));
}

before(async () => {
  env = makeEnv();
  agent = installScriptedAgent(env, {
    replies: [
      { match: "ALPHA-REQUEST", say: report("Alpha done by its own turn.", 2500) },
      { match: "BETA-REQUEST", say: report("Beta done once.", 1500) },
    ],
  });
  [site] = seedProjects(env, ["Site"]);
  fs.writeFileSync(path.join(env.config, "prefs.json"), JSON.stringify({ personName: "Ada" }));
  program = await startProgram(env, { ready: () => !!document.querySelector('[data-testid="launcher"]'), what: "launcher" });
  s = program.s;
  await openBoard(s, site.id);
  first = await s.handle();
  // A second board window of the same project.
  assert.deepEqual(await s.invoke("open_project_in_new_window", { id: site.id, currentLabel: await s.label() }), { value: null });
  second = await s.switchToLabel(`project:${site.id}`);
  await waitFor(() => s.execute(() => !!document.querySelector(".ws-board")), { what: "second workshop" });
  await s.switchTo(first);
});

after(async () => {
  await program?.stop();
  env?.cleanup();
});

test("a run keeps its own answer when another window's prompt to main ends first", async () => {
  await create("20300101100001", "Alpha", "Write the ALPHA-REQUEST page");
  const card = '[data-testid="card-20300101100001"]';
  await waitFor(() => s.execute((c) => !!document.querySelector(`${c} .tc-run`), card), { what: "Alpha's card" });
  await s.click(`${card} .tc-run`);
  await waitFor(() => runPrompts("ALPHA-REQUEST").length === 1, { what: "the run's prompt" });
  // The other window asks main something while the run works; that turn ends well before.
  await s.switchTo(second);
  const asked = await s.invoke("acp_prompt", {
    projectId: site.id,
    conversation: "main",
    text: "What is on the page?\n@chunk FOREIGN answer about the page.",
    bare: true,
  });
  assert.equal(typeof asked.value?.turn, "string", JSON.stringify(asked));
  await s.switchTo(first);
  await waitFor(async () => (await task("20300101100001")).state === "a_valider", { what: "Alpha to check", timeout: 60000 });
  const alpha = await task("20300101100001");
  assert.equal(alpha.result, "Alpha done by its own turn.");
  assert.deepEqual(alpha.checks.map((c) => c.text), ["Look at it"]);
  assert.equal(runPrompts("ALPHA-REQUEST").length, 1);
});

test("the agent's start of a task is run by one window only", async () => {
  await create("20300101100002", "Beta", "Write the BETA-REQUEST page");
  // Both windows know the task before the agent asks.
  for (const w of [first, second]) {
    await s.switchTo(w);
    await waitFor(() => s.execute(() => !!document.querySelector('[data-testid="card-20300101100002"]')), { what: "Beta's card" });
  }
  await s.switchTo(first);
  const url = mcpUrl();
  assert.ok(url, "the session's MCP address");
  const answer = await callTool(url, "task_start", { id: "20300101100002" });
  assert.match(answer, /est lancée/);
  await waitFor(async () => (await task("20300101100002")).state === "a_valider", { what: "Beta to check", timeout: 60000 });
  await sleep(1500);
  assert.equal(runPrompts("BETA-REQUEST").length, 1);
  assert.equal((await task("20300101100002")).result, "Beta done once.");
});
