// What a turn produced over the real agent stack (the program's adapter and its bundled CLI
// against the loopback stand-in of the model's API), whether or not a page is there: a draft
// typed just before a reload, a session resumed from the picker, thoughts and tool calls of a turn
// running during a reload, the CLI killed mid-turn and the restarted session after it, and a turn
// that ends while no window of its project is open, then after a restart of the program. Each
// keeps what it produced once, on screen and in the saved transcript.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { eventually, sleep, waitFor } from "../lib/webdriver.mjs";
import { makeEnv, seedProjects } from "../lib/env.mjs";
import { startProgram } from "../lib/program.mjs";
import { cliPids, realAgent } from "../lib/realagent.mjs";
import { conversationPage, tab, transcriptOf } from "../lib/conversations.mjs";

let env, program, s, site, model, launcher;

const { text, texts, exists, tabsOf, shown, sendIn, openWindow: openIn } = conversationPage(() => s);
const statusIn = (id) =>
  s.execute((c) => {
    const t = document.querySelector(`${c} [data-testid="agent-tab"]`);
    if (!t) return null;
    if (t.querySelector('[data-testid="stop-turn"]')) return "working";
    if (t.querySelector('[data-testid="agent-dead"]')) return "stopped";
    if ([...t.querySelectorAll(".at-note")].some((n) => n.textContent === "Opening the session…")) return "starting";
    return t.querySelector('[data-testid="composer-input"]') ? "ready" : null;
  }, tab(id));
// A real agent's turn takes longer on a busy machine: the limits only bound one that never ends.
const TURN_MS = 180000;
const LONG = { timeout: 600000 };
const ready = (id, timeout = TURN_MS) => waitFor(async () => (await statusIn(id)) === "ready", { what: `${id} ready`, timeout });
const answeredIn = (id, needle, timeout = TURN_MS) =>
  waitFor(async () => (await shown(id)).some(([k, t]) => k === "agent" && t.includes(needle)), { what: `"${needle}" in ${id}`, timeout });

const transcript = (id) => transcriptOf(site.path, id);
const said = (entries) => (entries ?? []).filter((e) => e.kind === "user" || e.kind === "agent").map((e) => [e.kind, e.text.trim()]);

// Opens the project in a window of its own, on its conversations; answers its first tab.
const openWindow = () => openIn(launcher, site);

async function closeWindow() {
  const handle = await s.handle();
  await s.execute(() => void setTimeout(() => window.__PM__.invoke("plugin:window|close"), 50));
  await waitFor(async () => !(await s.handles()).includes(handle), { what: "window closed" });
  await s.switchTo(launcher);
}

// Shows a tab of the frame (each test starts on the first conversation, whatever the one before left).
const showTab = (id) => s.execute((c) => document.querySelector(`[data-tab-id="${c}"] .pm-tab-label`)?.click(), id);

async function reload() {
  await s.execute(() => {
    window.__old = true;
    location.reload();
  });
  await waitFor(() => s.execute(() => !window.__old && !!document.querySelector("[data-frame]")), { what: "reloaded" });
}

async function start() {
  program = await startProgram(env, { ready: () => !!document.querySelector('[data-testid="launcher"]'), what: "launcher" });
  s = program.s;
  await s.cmd("POST", "/window/rect", { width: 1280, height: 800 });
  launcher = await s.handle();
}

before(async () => {
  env = makeEnv();
  model = await realAgent(env);
  [site] = seedProjects(env, ["Demo"]);
  fs.writeFileSync(path.join(env.config, "prefs.json"), JSON.stringify({ personName: "Ada", language: "en" }));
  fs.writeFileSync(path.join(site.path, "notes.md"), "# Notes\nHerons by the pond.\n");
  await start();
});

after(async () => {
  const outDir = path.join(import.meta.dirname, "..", "out");
  fs.mkdirSync(outDir, { recursive: true });
  const lines = (model?.log() ?? []).map((e) => JSON.stringify({ n: e.n, kind: e.kind, by: e.by, blocks: e.blocks, status: e.status, last: e.body?.messages?.at(-1) }).slice(0, 600));
  fs.writeFileSync(path.join(outDir, "real-agent-turns-model.log"), lines.join("\n") + "\n");
  fs.writeFileSync(path.join(outDir, "real-agent-turns-program.log"), env?.logText() ?? "");
  await program?.stop();
  await model?.close();
  env?.cleanup();
});

let first;

test("a draft typed 200 ms before a reload is there after it", LONG, async () => {
  first = await openWindow();
  await ready(first);
  const css = `${tab(first)} [data-testid="composer-input"]`;
  await s.pasteAtEnd(css, "a draft about herons");
  await waitFor(async () => (await text(css)).trim() === "a draft about herons", { what: "draft typed" });
  await sleep(200);
  await reload();
  await waitFor(async () => (await text(`${tab(first)} [data-testid="composer-input"]`))?.trim() === "a draft about herons", {
    what: "the draft after the reload",
  });
  // Cleared for what follows.
  await s.execute((c) => {
    const el = document.querySelector(c);
    el.focus();
    document.execCommand("selectAll");
    document.execCommand("delete");
  }, css);
});

test("a session resumed from the picker shows the person's words, not the situation brief", LONG, async () => {
  await ready(first);
  model.on("[remember]", "I will remember the heron.");
  await sendIn(first, "Remember the heron [remember]");
  await answeredIn(first, "I will remember the heron.");
  await ready(first);
  const session = model.requestsFor("[remember]").find((e) => JSON.stringify(e.body.messages).includes("mcp__pellow-marsk__"))?.session;
  assert.ok(session, "the conversation's own session");
  const count = (await tabsOf()).length;
  await s.click('[data-testid="new-tab"]');
  const picker = tab((await waitFor(async () => ((t) => (t.length > count ? t : null))(await tabsOf()), { what: "the new tab" })).at(-1));
  await waitFor(() => exists(`${picker} [data-session="${session}"]`), { what: "the session in the picker" });
  await s.click(`${picker} [data-session="${session}"]`);
  const resumed = (await tabsOf()).at(-1);
  await answeredIn(resumed, "I will remember the heron.");
  const users = (await shown(resumed)).filter(([k]) => k === "user").map(([, t]) => t);
  assert.deepEqual(users, ["Remember the heron [remember]"]);
  assert.ok(!(await texts(`${tab(resumed)} .cs-user`)).some((t) => t.includes("Tu réponds depuis")));
  await showTab(first);
});

test("thoughts and tool cards of a turn running during a reload are shown after it and saved", LONG, async () => {
  const notes = path.join(site.path, "notes.md");
  model.on("[look]", [
    { thinking: "The notes will say where the herons are.", tool: "Read", input: { file_path: notes } },
    { text: "The herons are by the pond, as the notes say.", chunks: 10, delayMs: 500 },
  ]);
  await showTab(first);
  await ready(first);
  await sendIn(first, "Where are the herons? [look]");
  await answeredIn(first, "The herons");
  await waitFor(() => exists(`${tab(first)} .cs-thought`), { what: "the thought" });
  await reload();
  await waitFor(() => exists(`${tab(first)} .cs-thought`), { what: "the thought after the reload" });
  await waitFor(async () => (await texts(`${tab(first)} .cs-tools-title, ${tab(first)} .cs-tool-title`)).some((t) => t.includes("Read")), {
    what: "the tool card after the reload",
  });
  await answeredIn(first, "as the notes say.");
  await ready(first);
  await waitFor(
    () => {
      const all = transcript(first) ?? [];
      const at = all.findIndex((e) => e.kind === "user" && e.text === "Where are the herons? [look]");
      const turn = all.slice(at);
      return (
        at >= 0 &&
        turn.some((e) => e.kind === "thought" && e.text.includes("where the herons are")) &&
        turn.some((e) => e.kind === "tool" && e.title.includes("Read") && e.status === "completed") &&
        turn.some((e) => e.kind === "agent" && e.text.includes("as the notes say."))
      );
    },
    { what: "thought, tool and answer saved" },
  );
  // Once each.
  assert.equal((await shown(first)).filter(([k, t]) => k === "user" && t === "Where are the herons? [look]").length, 1);
  assert.equal(said(transcript(first)).filter(([k, t]) => k === "user" && t === "Where are the herons? [look]").length, 1);
});

test("the CLI killed mid-turn: the partial answer stays marked as cut off, and the restarted session doubles nothing", LONG, async () => {
  await showTab(first);
  await ready(first);
  // What the page shows once it has drawn all that was saved: a busy page may still be drawing
  // the last answer's end.
  const before = await eventually(async () => {
    const page = await shown(first);
    assert.deepEqual(page, said(transcript(first)));
    return page;
  });
  model.on("[kill]", { text: "alpha beta gamma delta epsilon zeta eta theta", chunks: 8, delayMs: 600 });
  await sendIn(first, "Stream [kill]");
  await answeredIn(first, "alpha");
  await sleep(700);
  const pids = cliPids(env);
  assert.ok(pids.length > 0, "a CLI process runs");
  for (const pid of pids) process.kill(pid, "SIGKILL");
  await waitFor(async () => (await statusIn(first)) === "stopped", { what: "agent stopped", timeout: 60000 });
  const partial = (await shown(first)).at(-1);
  assert.equal(partial[0], "agent");
  assert.ok(partial[1].startsWith("alpha"), JSON.stringify(partial));
  // The cut-off turn's error may be drawn after the stopped state.
  const errors = await eventually(async () => {
    const errors = await texts(`${tab(first)} [data-testid="stream-error"]`);
    assert.ok(errors.at(-1)?.includes("Cut off mid-turn"), JSON.stringify(errors));
    return errors;
  });

  model.on("[after-kill]", "Restarted fine.");
  await sendIn(first, "Again [after-kill]");
  await answeredIn(first, "Restarted fine.");
  await ready(first);
  await sleep(1000);
  const after = await shown(first);
  const expected = [...before, ["user", "Stream [kill]"], partial, ["user", "Again [after-kill]"], ["agent", "Restarted fine."]];
  assert.deepEqual(after, expected);
  await waitFor(() => JSON.stringify(said(transcript(first))) === JSON.stringify(expected), { what: "saved once each" });
  // The cut-off turn says so, with the error, rather than that it produced nothing.
  assert.ok(errors.at(-1).includes("Cut off mid-turn"), JSON.stringify(errors));
  assert.ok(!errors.at(-1).includes("produced nothing"), JSON.stringify(errors));
});

test("a turn that ends while no window of its project is open is shown and saved when it opens again, and after a restart", LONG, async () => {
  await showTab(first);
  // Ready, or stopped (a message starts it again).
  await waitFor(async () => ["ready", "stopped"].includes(await statusIn(first)), { what: `${first} ready`, timeout: TURN_MS });
  const words = "one two three four five six seven eight nine ten eleven twelve";
  model.on("[away]", { text: words, chunks: 12, delayMs: 500 });
  await sendIn(first, "Count slowly [away]");
  await answeredIn(first, "one");
  await sleep(1000);
  await closeWindow();
  await waitFor(() => model.requestsFor("[away]").some((e) => e.done && e.blocks?.some((b) => b.text === words)), { what: "the model's answer sent", timeout: TURN_MS });
  await waitFor(() => said(transcript(first)).some(([k, t]) => k === "agent" && t === words), { what: "the turn saved with no window", timeout: TURN_MS });
  const turn = [["user", "Count slowly [away]"], ["agent", words]];
  const once = (list) => list.filter(([k, t]) => (k === "user" && t === turn[0][1]) || (k === "agent" && t === words)).length === 2;

  const again = await openWindow();
  assert.equal(again, first);
  await answeredIn(first, words);
  assert.deepEqual((await shown(first)).slice(-2), turn);
  assert.ok(once(await shown(first)));

  await program.stop();
  await start();
  await openWindow();
  await answeredIn(first, words);
  assert.deepEqual((await shown(first)).slice(-2), turn);
  assert.ok(once(await shown(first)));
  assert.ok(once(said(transcript(first))));
});
