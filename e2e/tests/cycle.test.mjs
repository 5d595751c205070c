// The task cycle in the real program with the scripted agent answering by prompt content: a
// framing turn, an approved run writing files in the root and in a nested `web` repository, and
// the commit dialog over real repositories whose root refuses commits (a pre-commit hook) while
// a marker file exists. A correction is framed again; during a run, new tasks only wait.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { KEY, eventually, sleep, waitFor } from "../lib/webdriver.mjs";
import { makeEnv, seedProjects } from "../lib/env.mjs";
import { openBoard, startProgram } from "../lib/program.mjs";
import { installScriptedAgent, reply } from "../lib/agent.mjs";
import { clonedFromBare, dataFolder, git, gitIdentity } from "../lib/git.mjs";
import * as shots from "../lib/screens.mjs";

const out = path.join(import.meta.dirname, "..", "out");
const golden = path.join(import.meta.dirname, "..", "golden");
let env, program, s, site, agent, marker, task;

const text = (css) => s.execute((c) => document.querySelector(c)?.textContent ?? null, css);
const texts = (css) => s.execute((c) => [...document.querySelectorAll(c)].map((e) => e.textContent), css);
const exists = (css) => s.execute((c) => !!document.querySelector(c), css);
const tasks = async () => (await s.invoke("tasks_list", { projectId: site.id })).value;
const title = async () => (await s.invoke("plugin:window|title")).value;
// Clicks a button of the open dialog once it is drawn.
const press = (label) =>
  waitFor(
    () =>
      s.execute((l) => {
        const b = [...document.querySelectorAll(".pm-modal button")].find((x) => x.textContent === l);
        b?.click();
        return !!b;
      }, label),
    { what: `the dialog's ${label}` },
  );
const state = (id) => text(`[data-testid="card-${id}"] .tc-state`);
const FRAMING = "Ce tour est en lecture seule";
const REPORT = "Quand tu as terminé";
// What follows the program's preamble: the request and the board's own words.
const asked = (prompt, request) => prompt.slice(prompt.indexOf(request));

const screenshot = (name) => shots.screenshot(s, name);

const bothThemes = (name) => shots.bothThemes(s, name);

const framingBlock = (f) => "Read the code.\n```json " + JSON.stringify(f) + " ```";
const replies = {
  healthFraming: reply(
    "Add a health check",
    framingBlock({ grasp: "A /health route answering 200.", touch: ["health.txt", "web/health.html"], proof: "curl /health", unsure: "" }),
  ),
  healthRun: {
    match: REPORT,
    say: [
      '@write {"path":"health.txt","text":"ok\\n"}',
      '@write {"path":"web/health.html","text":"<p>ok</p>\\n"}',
      "@sleep 3000",
      "@chunk Done.",
      '@chunk ```json {"resume": "Added health.txt and web/health.html.", "notes": "", "checks": ["Open /health: it answers ok"]} ```',
    ],
  },
};

before(async () => {
  env = makeEnv();
  gitIdentity(env);
  agent = installScriptedAgent(env, { replies: [replies.healthRun, replies.healthFraming] });
  [site] = seedProjects(env, ["Site"]);
  clonedFromBare(env, "root", site.path);
  fs.writeFileSync(path.join(site.path, ".gitignore"), "web/\n");
  // The project's report style, as a hand edit could leave it: spaces around.
  fs.writeFileSync(path.join(dataFolder(site.path), "settings.json"), JSON.stringify({ reportStyle: "  Sobre : au passé composé, sans adjectifs.  " }));
  git(site.path, "add", "-A");
  git(site.path, "commit", "-q", "-m", "Data folder");
  git(site.path, "push", "-q", "origin", "main");
  clonedFromBare(env, "web", path.join(site.path, "web"));
  marker = path.join(env.dir, "refuse-commits");
  fs.writeFileSync(
    path.join(site.path, ".git", "hooks", "pre-commit"),
    `#!/bin/sh\nif [ -e '${marker}' ]; then echo "pre-commit: the build is red, fix it first" >&2; exit 1; fi\n`,
    { mode: 0o755 },
  );
  fs.writeFileSync(path.join(env.config, "prefs.json"), JSON.stringify({ personName: "Ada" }));
  program = await startProgram(env, { ready: () => !!document.querySelector('[data-testid="launcher"]'), what: "launcher" });
  s = program.s;
  await openBoard(s, site.id);
  fs.mkdirSync(out, { recursive: true });
});

after(async () => {
  await program?.stop();
  env?.cleanup();
});

test("a new task is framed by the agent: the framing prompt, then 'to approve' with what it understood", async () => {
  await s.chord(KEY.ctrl, "k");
  await s.type('[data-testid="new-task"]', "Add a health check" + KEY.enter);
  await waitFor(async () => (await tasks()).length === 1, { what: "task created" });
  [task] = await tasks();
  await waitFor(() => agent.prompts().some((p) => p.includes(FRAMING)), { what: "framing prompt" });
  const sent = asked(agent.prompts().find((p) => p.includes(FRAMING)), "Add a health check");
  const file = path.join(golden, "framing-prompt.txt");
  if (process.env.PM_UPDATE_GOLDEN) fs.writeFileSync(file, sent);
  assert.equal(sent, fs.readFileSync(file, "utf8"));
  await waitFor(async () => (await state(task.id)) === "to approve", { what: "to approve" });
  await s.click(`[data-testid="card-${task.id}"]`);
  await eventually(async () => {
    const framing = (await text('[data-testid="framing"]')) ?? "";
    for (const part of ["What it understood", "A /health route answering 200.", "Files", "web/health.html", "Proof", "curl /health"]) assert.ok(framing.includes(part), part);
  });
  await bothThemes("cycle-detail-framed");
});

test("approved, it runs with a live transcript and reports a check; during the run new tasks only wait", async () => {
  await press("Approve and run");
  await waitFor(() => exists('[data-testid="transcript"]'), { what: "transcript" });
  // The run's prompt: the request alone (the framing stays in the history), the board's words
  // and the project's report style, trimmed.
  await waitFor(() => agent.prompts().some((p) => p.includes(REPORT)), { what: "report prompt" });
  const file = path.join(golden, "report-prompt.txt");
  const sent = asked(agent.prompts().find((p) => p.includes(REPORT)), "Add a health check");
  if (process.env.PM_UPDATE_GOLDEN) fs.writeFileSync(file, sent);
  assert.equal(sent, fs.readFileSync(file, "utf8"));
  await s.chord(KEY.escape);
  // A second task while the run is under way: the dialog says why Create and run is off, and
  // Enter makes a waiting task that gets no framing turn.
  await s.chord(KEY.ctrl, "k");
  await eventually(async () => {
    assert.equal(await text(".ws-running"), "A task is already running.");
    const createAndRun = await s.execute(() => [...document.querySelectorAll(".pm-modal button")].find((b) => b.textContent.includes("Create and run")));
    assert.ok(createAndRun);
    assert.equal(await s.execute(() => [...document.querySelectorAll(".pm-modal button")].find((b) => b.textContent.includes("Create and run")).disabled), true);
  });
  await s.type('[data-testid="new-task"]', "Write the changelog" + KEY.enter);
  await waitFor(async () => (await tasks()).length === 2, { what: "second task" });
  await eventually(async () => assert.equal((await tasks()).find((t) => t.title === "Write the changelog")?.state, "en_attente"));

  // The run's turn lasts seconds of the agent's own; a busy machine stretches it.
  await waitFor(async () => (await state(task.id)) === "to check", { what: "to check", timeout: 60000 });
  assert.equal(agent.prompts().filter((p) => p.includes("Write the changelog")).length, 0);
  await eventually(async () => assert.equal(await text(`[data-testid="card-${task.id}"] .tc-checks`), "1 check left"));
  await waitFor(async () => (await title()) === "Site (1) — pellow-marsk", { what: "title" });
  await s.click(`[data-testid="card-${task.id}"]`);
  await eventually(async () => {
    const main = (await text(".td-main")) ?? "";
    for (const part of ["What was done", "Added health.txt and web/health.html.", "To check yourself", "1 left"]) assert.ok(main.includes(part), part);
    const approve = await s.execute(() => [...document.querySelectorAll(".td-actions button")].find((b) => b.textContent === "Approve and commit")?.title);
    assert.equal(approve, "1 check(s) not ticked");
  });
  await bothThemes("cycle-detail-report");
});

test("the commit: the hook's refusal keeps web's commit; without the marker the root is committed once", async () => {
  fs.writeFileSync(marker, "");
  const webBefore = Number(git(path.join(site.path, "web"), "rev-list", "--count", "HEAD"));
  await press("Approve and commit");
  await waitFor(() => exists('[data-testid="commit-go"]'), { what: "commit dialog" });
  await eventually(async () => assert.equal(await s.execute(() => document.querySelector("#commit-message")?.value), `Add a health check\n\nTask: ${task.id}`));
  // The task made during the run has its own file: every change starts ticked; that one is left out.
  await waitFor(async () => (await text('[data-testid="commit-go"]')) === "Commit 4 files", { what: "4 files" });
  const other = (await tasks()).find((t) => t.title === "Write the changelog");
  await s.execute((name) => [...document.querySelectorAll(".gd-change")].find((l) => l.textContent.includes(name)).querySelector("input").click(), other.id);
  await waitFor(async () => (await text('[data-testid="commit-go"]')) === "Commit 3 files", { what: "3 files" });
  await bothThemes("commit-dialog");
  await s.click('[data-testid="commit-go"]');
  const h1 = await eventually(async () => {
    const v = git(path.join(site.path, "web"), "rev-parse", "--short", "HEAD");
    assert.equal(await text('[data-testid="commit-error"]'), `pre-commit: the build is red, fix it first\n\nAlready committed: web@${v}`);
    return v;
  });
  fs.rmSync(marker);
  await s.click('[data-testid="commit-go"]');
  await waitFor(async () => (await tasks()).find((t) => t.id === task.id).state === "terminee", { what: "done" });
  const h2 = await eventually(async () => {
    const v = git(site.path, "rev-parse", "--short", "HEAD");
    assert.equal(Number(git(path.join(site.path, "web"), "rev-list", "--count", "HEAD")), webBefore + 1);
    assert.equal(git(site.path, "log", "-1", "--format=%B").trim(), `Add a health check\n\nTask: ${task.id}`);
    // Left: the task's own file, which records the references after the commits, and the other task's.
    assert.equal(git(site.path, "status", "--porcelain"), `M .pellow-marsk/tasks/${task.id}.md\n?? .pellow-marsk/tasks/${other.id}.md`);
    const done = (await tasks()).find((t) => t.id === task.id);
    assert.equal(done.commit, `web@${h1}, ${v}`);
    return v;
  });
  await waitFor(async () => (await state(task.id)) === "done", { what: "card done" });
  await s.click(`[data-testid="card-${task.id}"]`);
  await eventually(async () => assert.equal(await text(".td-commit"), `closed by web@${h1}, ${h2}`));
  await s.chord(KEY.escape);
});

test("unsure filled: to discuss with only Close; no block: waiting with Run; a correction is framed again", async () => {
  agent.set({
    replies: [
      reply("Pick a port", framingBlock({ grasp: "Serve it.", touch: [], proof: "", unsure: "Which port?" })),
      reply("Correction : Use port 8080", framingBlock({ grasp: "Serve on 8080.", touch: ["server.js"], proof: "curl :8080", unsure: "" })),
      reply("Serve the site", framingBlock({ grasp: "Serve on 3000.", touch: ["server.js"], proof: "curl :3000", unsure: "" })),
      reply("Tidy up", "I had a look around."),
    ],
  });
  const create = async (request) => {
    await s.chord(KEY.ctrl, "k");
    await s.type('[data-testid="new-task"]', request + KEY.enter);
    await waitFor(async () => (await tasks()).some((t) => t.request === request), { what: request });
    return (await tasks()).find((t) => t.request === request);
  };
  const port = await create("Pick a port");
  await waitFor(async () => (await state(port.id)) === "to discuss", { what: "to discuss" });
  await s.click(`[data-testid="card-${port.id}"]`);
  await waitFor(() => exists(".td-actions"), { what: "detail" });
  await eventually(async () => assert.deepEqual(await texts(".td-actions button"), ["Close"]));
  await s.chord(KEY.escape);

  const tidy = await create("Tidy up");
  await waitFor(() => agent.prompts().some((p) => p.includes("Tidy up") && p.includes(FRAMING)), { what: "tidy framing" });
  // Its framing answered with no block: it never turns to approve, and waits with Run.
  await sleep(1000);
  await eventually(async () => {
    assert.equal(await state(tidy.id), "waiting");
    assert.ok(await exists(`[data-testid="card-${tidy.id}"] .tc-run`));
  });

  // A correction of a framed task, through the detail's input: framed again.
  const serve = await create("Serve the site");
  await waitFor(async () => (await state(serve.id)) === "to approve", { what: "framed" });
  await s.click(`[data-testid="card-${serve.id}"]`);
  await waitFor(() => exists('[data-testid="reframe"]'), { what: "correction input" });
  await s.type('[data-testid="reframe"]', "Use port 8080" + KEY.enter);
  await waitFor(() => agent.prompts().some((p) => p.includes("Correction : Use port 8080")), { what: "correction prompt" });
  const sent = asked(agent.prompts().find((p) => p.includes("Correction : Use port 8080")), "Serve the site");
  assert.ok(sent.startsWith("Serve the site\n\nCorrection : Use port 8080\n\n---\n**N'écris rien."), sent.slice(0, 120));
  await waitFor(async () => (await tasks()).find((t) => t.id === serve.id).grasp === "Serve on 8080.", { what: "framed again" });
  await s.chord(KEY.escape);
  await screenshot("cycle-board-dark.png");
});

test("with the user's turn held open, the framing reaches the agent after it, as its own prompt", async () => {
  agent.set({
    replies: [
      { match: "hold the line", say: ["@sleep 3000", "@chunk Held."] },
      reply("Rename the logo", framingBlock({ grasp: "Rename it.", touch: ["logo.svg"], proof: "look", unsure: "" })),
    ],
  });
  const footer = (label) =>
    waitFor(
      () =>
        s.execute((l) => {
          const b = [...document.querySelectorAll(".ws-footer button")].find((x) => x.textContent === l);
          b?.click();
          return !!b;
        }, label),
      { what: `footer ${label}` },
    );
  await footer("Conversation");
  await s.type('[data-testid="conversation-input"]', "hold the line" + KEY.enter);
  await waitFor(() => agent.prompts().some((p) => p.includes("hold the line")), { what: "user's turn" });
  await s.chord(KEY.ctrl, "k");
  await s.type('[data-testid="new-task"]', "Rename the logo" + KEY.enter);
  await waitFor(() => agent.prompts().some((p) => p.includes("Rename the logo")), { what: "framing", timeout: 60000 });
  const lines = agent.entries();
  const index = (pred) => lines.findIndex(pred);
  const userPrompt = index((e) => e.in && e.in.includes("hold the line"));
  const userId = JSON.parse(lines[userPrompt].in).id;
  const userEnd = index((e) => e.out && JSON.parse(e.out).id === userId && JSON.parse(e.out).result);
  const framing = index((e) => e.in && e.in.includes("Rename the logo"));
  assert.ok(userEnd > userPrompt && framing > userEnd, `${userPrompt} ${userEnd} ${framing}`);
  const framingText = agent.prompts().find((p) => p.includes("Rename the logo"));
  assert.ok(!framingText.includes("hold the line"));
  assert.ok(framingText.includes(FRAMING));
  await footer("Workshop");
});

test("inbox: a breakdown of 5, two unticked, creates 3 waiting tasks in order; an empty one says so", async () => {
  // The inbox shows from 1,201 pixels.
  await eventually(
    async () => {
      const now = await s.execute(() => window.innerWidth);
      if (now < 1280) {
        const rect = await s.rect();
        await s.cmd("POST", "/window/rect", { width: rect.width + (1280 - now), height: rect.height });
      }
      assert.ok((await s.execute(() => window.innerWidth)) >= 1280, "the window is 1280 pixels wide");
    },
    { interval: 300 },
  );
  const BREAK = "Découpe-les en tâches";
  const proposed = [1, 2, 3, 4, 5].map((n) => ({ title: `Fix thing ${n}`, request: n === 3 ? "" : `Details of thing ${n}` }));
  agent.set({ replies: [reply(BREAK, "```json " + JSON.stringify({ tasks: proposed }) + " ```")] });
  const say = (text) => s.invoke("capture_create", { projectId: site.id, capture: { text, url: "", service: "" }, stamp: new Date().toISOString().slice(0, 19) });
  await say("five things to fix");
  await waitFor(async () => (await texts(".cp-text")).includes("five things to fix"), { what: "capture listed" });
  const before = (await tasks()).length;
  await s.execute(() => [...document.querySelectorAll('[data-testid="capture-row"]')].find((r) => r.textContent.includes("five things")).querySelector(".cp-cut").click());
  await waitFor(() => text(".cp-pending").then((v) => v === "5 proposed"), { what: "5 proposed", timeout: 60000 });
  await s.click(".cp-pending");
  await waitFor(() => s.execute(() => document.querySelectorAll(".cp-proposal input").length === 5), { what: "proposals" });
  await s.execute(() => {
    const boxes = document.querySelectorAll(".cp-proposal input");
    boxes[1].click();
    boxes[3].click();
  });
  await waitFor(() => s.execute(() => [...document.querySelectorAll(".cp-actions button")].some((b) => b.textContent === "Create 3 task(s)")), { what: "Create 3" });
  await s.execute(() => [...document.querySelectorAll(".cp-actions button")].find((b) => b.textContent === "Create 3 task(s)").click());
  await waitFor(async () => (await tasks()).length === before + 3, { what: "3 tasks" });
  const made = (await tasks()).slice(-3);
  const fresh = (await tasks()).filter((t) => t.title.startsWith("Fix thing")).sort((a, b) => (a.id < b.id ? -1 : 1));
  assert.deepEqual(fresh.map((t) => [t.title, t.request, t.state]), [
    ["Fix thing 1", "Details of thing 1", "en_attente"],
    ["Fix thing 3", "Fix thing 3", "en_attente"],
    ["Fix thing 5", "Details of thing 5", "en_attente"],
  ], JSON.stringify(made));

  agent.set({ replies: [reply(BREAK, '```json {"tasks":[]} ```')] });
  await say("never mind, all good");
  await waitFor(async () => (await texts(".cp-text")).includes("never mind, all good"), { what: "second capture" });
  await s.execute(() => [...document.querySelectorAll('[data-testid="capture-row"]')].find((r) => r.textContent.includes("never mind")).querySelector(".cp-cut").click());
  await waitFor(() => text(".cp-pending").then((v) => v === "Nothing to break down"), { what: "nothing", timeout: 60000 });
  await s.click(".cp-pending");
  await eventually(async () =>
    assert.equal(
      await text(".cp-nothing p"),
      "The agent found nothing to break down in this capture — either it holds no intention, or everything in it is taken back.",
    ),
  );
  await screenshot("cycle-inbox-nothing-dark.png");
  await s.execute(() => document.querySelector(".cp-actions button").click());
});
