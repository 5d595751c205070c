// A turn that outlives its page, in the real program with the scripted test agent: two projects
// in two windows, each with history; a long answer is streaming when one window reloads and the
// other is closed and opened again. The page shows the running turn with its message, the rest
// of the answer joins that turn only, a message sent meanwhile waits for it, and the saved
// transcripts keep every entry of both projects.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { sleep, waitFor } from "../lib/webdriver.mjs";
import { makeEnv, seedProjects } from "../lib/env.mjs";
import { startProgram } from "../lib/program.mjs";
import { reply, scriptedAgent } from "../lib/agent.mjs";
import { conversationPage, tab, transcriptOf } from "../lib/conversations.mjs";

let env, program, s, one, two, agent;
const windows = {};

const PARTS = 24;
const piece = (i) => `p${String(i).padStart(2, "0")};`;
const whole = Array.from({ length: PARTS }, (_, i) => piece(i)).join("");
// The slow answer: 24 pieces 250 ms apart; after the first half it holds until the test lets it
// go on (`release`), so that the turn is still running whatever the machine's speed.
const slow = (match) => ({
  match,
  say: Array.from({ length: PARTS }, (_, i) => [...(i === PARTS / 2 ? [`@hold ${held(match)}`] : []), `@chunk ${piece(i)}`, "@sleep 250"]).flat(),
});
const held = (match) => path.join(env.dir, `hold-${match.replace(/\W/g, "-")}`);
const release = (match) => fs.writeFileSync(held(match), "");

const { exists, shown, sendIn } = conversationPage(() => s);
const firstTab = () => s.execute(() => document.querySelector("[data-frame] [data-tab-id]")?.getAttribute("data-tab-id") ?? null);
const working = (id) => exists(`${tab(id)} [data-testid="stop-turn"]`);
const transcript = (p, id) => transcriptOf(p.path, id);
const said = (entries) => (entries ?? []).filter((e) => e.kind === "user" || e.kind === "agent").map((e) => [e.kind, e.text.trim()]);

async function openWindow(p) {
  await s.execute((id) => localStorage.setItem(`mode:${id}`, "conversations"), p.id);
  const from = await s.label();
  assert.deepEqual(await s.invoke("open_project_in_new_window", { id: p.id, currentLabel: from }), { value: null });
  windows[p.id] = await s.switchToLabel(`project:${p.id}`);
  await waitFor(() => firstTab(), { what: "first tab" });
  return firstTab();
}

// The opening of a project: its first exchange, answered at once.
async function history(p, id, n) {
  await sendIn(id, `Hello ${n}`);
  await waitFor(async () => JSON.stringify(await shown(id)) === JSON.stringify([["user", `Hello ${n}`], ["agent", `Hi ${n}`]]), {
    what: "first exchange",
  });
  await waitFor(async () => !(await working(id)), { what: "idle" });
  await waitFor(() => said(transcript(p, id)).length === 2, { what: "first exchange saved" });
}

// What each test expects on screen and on disk once the slow turn and the queued one ended.
async function finished(p, id, n) {
  const all = [
    ["user", `Hello ${n}`],
    ["agent", `Hi ${n}`],
    ["user", `Slow ${n}`],
    ["agent", whole],
    ["user", `After ${n}`],
    ["agent", `Then ${n}`],
  ];
  await waitFor(async () => JSON.stringify(await shown(id)) === JSON.stringify(all), { what: `all of ${n} shown`, timeout: 60_000 });
  await waitFor(async () => JSON.stringify(said(transcript(p, id))) === JSON.stringify(all), { what: `all of ${n} saved`, timeout: 60_000 });
}

// The running turn as the new page shows it: its message, a part of the answer, working.
async function resumed(id, n) {
  await waitFor(
    async () => {
      const list = await shown(id);
      const last = list.at(-1);
      return (
        JSON.stringify(list.slice(0, 3)) === JSON.stringify([["user", `Hello ${n}`], ["agent", `Hi ${n}`], ["user", `Slow ${n}`]]) &&
        last[0] === "agent" &&
        whole.startsWith(last[1]) &&
        last[1].length < whole.length
      );
    },
    { what: "the running turn after opening" },
  );
  assert.ok(await working(id), "the turn shows as running");
}

before(async () => {
  env = makeEnv();
  // An agent that cannot take a message mid-turn: the page queues it.
  agent = scriptedAgent(env.dir, {
    initialize: { result: { protocolVersion: 1, agentCapabilities: { loadSession: true } } },
    replies: [reply("Hello 1", "Hi 1"), reply("Hello 2", "Hi 2"), slow("Slow 1"), slow("Slow 2"), reply("After 1", "Then 1"), reply("After 2", "Then 2")],
  });
  Object.assign(env.vars, agent.vars);
  [one, two] = seedProjects(env, ["One", "Two"]);
  fs.writeFileSync(path.join(env.config, "prefs.json"), JSON.stringify({ personName: "Ada" }));
  program = await startProgram(env, { ready: () => !!document.querySelector('[data-testid="launcher"]'), what: "launcher", program: agent.program });
  s = program.s;
  windows.launcher = await s.handle();
});

after(async () => {
  await program?.stop();
  env?.cleanup();
});

let idOne, idTwo;

test("two projects with history", async () => {
  idOne = await openWindow(one);
  await history(one, idOne, 1);
  await s.switchTo(windows.launcher);
  idTwo = await openWindow(two);
  await history(two, idTwo, 2);
});

test("a reload mid-turn shows the running turn, appends to it only, queues a message and saves everything", async () => {
  await s.switchTo(windows[one.id]);
  await sendIn(idOne, "Slow 1");
  await waitFor(async () => (await shown(idOne)).at(-1)?.[1]?.startsWith(piece(0)), { what: "the answer streams" });
  await sleep(1000);
  await s.execute(() => {
    window.__old = true;
    location.reload();
  });
  await waitFor(() => s.execute(() => !window.__old && !!document.querySelector("[data-frame]")), { what: "reloaded" });
  await resumed(idOne, 1);
  await sendIn(idOne, "After 1");
  await waitFor(() => exists(`${tab(idOne)} [data-testid="queued"]`), { what: "the message waits for the turn" });
  release("Slow 1");
  await finished(one, idOne, 1);
  // One turn at a time: the queued message went out after the slow turn's end.
  const prompts = agent.prompts().map((p) => p.split("\n---\n\n").pop());
  assert.deepEqual(prompts.filter((p) => /^(Slow|After) 1$/.test(p)), ["Slow 1", "After 1"]);
});

test("closing and opening the window mid-turn keeps the history of the second project", async () => {
  await s.switchTo(windows[two.id]);
  await sendIn(idTwo, "Slow 2");
  await waitFor(async () => (await shown(idTwo)).at(-1)?.[1]?.startsWith(piece(0)), { what: "the answer streams" });
  await sleep(1000);
  await s.execute(() => void setTimeout(() => window.__PM__.invoke("plugin:window|close"), 50));
  await waitFor(async () => !(await s.handles()).includes(windows[two.id]), { what: "window closed" });
  await s.switchTo(windows[one.id]);
  await openWindow(two);
  // The same conversation comes back (the list may still be settling when the first tab shows).
  await waitFor(() => exists(`[data-tab-id="${idTwo}"]`), { what: "the conversation again" });
  await resumed(idTwo, 2);
  await sendIn(idTwo, "After 2");
  release("Slow 2");
  await finished(two, idTwo, 2);
  // The first project's transcript is whole too.
  assert.equal(said(transcript(one, idOne)).length, 6, JSON.stringify(transcript(one, idOne)));
});
