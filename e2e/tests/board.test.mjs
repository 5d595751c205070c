// The workshop in the real program: the new-task dialog, cards in every state, the task
// detail, the side list, the captures inbox and its quick capture bar, in both themes. The
// agent and git commands are not served by this back end yet: a framing that cannot start
// leaves its task waiting, which is what the board must do when the agent is unavailable.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { KEY, eventually, sleep, waitFor } from "../lib/webdriver.mjs";
import { makeEnv, seedProjects } from "../lib/env.mjs";
import { setInnerWidth, startProgram } from "../lib/program.mjs";
import * as shots from "../lib/screens.mjs";

const out = path.join(import.meta.dirname, "..", "out");
let env, program, s, site;

const title = async () => (await s.invoke("plugin:window|title")).value;
const tasks = async () => (await s.invoke("tasks_list", { projectId: site.id })).value;
const text = (css) => s.execute((c) => document.querySelector(c)?.textContent ?? null, css);
const texts = (css) => s.execute((c) => [...document.querySelectorAll(c)].map((e) => e.textContent), css);
const stamp = (d) => d.toISOString().slice(0, 19);

const screenshot = (name) => shots.screenshot(s, name);

async function innerWidth(width) {
  assert.equal(await setInnerWidth(s, width), width);
}

const inboxShown = () => s.execute(() => getComputedStyle(document.querySelector(".ws-inbox")).display !== "none");

before(async () => {
  env = makeEnv();
  [site] = seedProjects(env, ["Demo"]);
  fs.writeFileSync(path.join(env.config, "prefs.json"), JSON.stringify({ personName: "Ada" }));
  program = await startProgram(env, { ready: () => !!document.querySelector('[data-testid="launcher"]'), what: "launcher" });
  s = program.s;
  await s.execute((id) => localStorage.setItem(`mode:${id}`, "board"), site.id);
  await s.click(`[data-testid="project-${site.id}"]`);
  await waitFor(() => s.execute(() => !!document.querySelector(".ws-board")), { what: "workshop" });
  fs.mkdirSync(out, { recursive: true });
});

after(async () => {
  await program?.stop();
  env?.cleanup();
});

test("Ctrl+K opens the new-task dialog, Ctrl+Shift+K does not; Enter makes a waiting task", async () => {
  await s.chord(KEY.ctrl, KEY.shift, "k");
  await sleep(200);
  assert.equal(await s.execute(() => !!document.querySelector('[role="dialog"]')), false);
  await s.chord(KEY.ctrl, "k");
  await eventually(async () => {
    assert.equal(await text(".pm-modal-title"), "New task");
    assert.equal(await text(".pm-modal-subtitle"), "Describe what needs doing. Enter to run.");
  });
  await s.type('[data-testid="new-task"]', "Add a health check" + KEY.enter);
  await waitFor(async () => (await tasks()).length === 1, { what: "task created" });
  const [made] = await tasks();
  assert.equal(made.title, "Add a health check");
  assert.equal(made.state, "en_attente");
  await waitFor(async () => !(await s.execute(() => !!document.querySelector('[role="dialog"]'))), { what: "dialog closed" });
  // No agent here: the framing turn cannot start, so the task stays waiting and offers Run.
  await eventually(async () => {
    assert.equal(await text(`[data-testid="card-${made.id}"] .tc-state`), "waiting");
    assert.ok(await s.execute((id) => !!document.querySelector(`[data-testid="card-${id}"] .tc-run`), made.id));
  });
});

test("cards in every state, the window title's waiting count and the task detail", async () => {
  const base = new Date(2031, 0, 1, 10, 0, 0);
  const make = async (n, title, extra = {}) => {
    const id = `2031010110${String(n).padStart(4, "0")}`;
    const r = await s.invoke("task_create", { projectId: site.id, title, request: null, parent: extra.parent ?? null, capture: null, shot: null, stamp: stamp(new Date(base.getTime() + n * 1000)), id });
    assert.ok(r.value, JSON.stringify(r));
    return id;
  };
  const framed = await make(1, "Framed task");
  await s.invoke("task_set_framing", { projectId: site.id, id: framed, grasp: "It understood the point.", touch: ["src/health.ts"], proof: "curl /health", unsure: "", stamp: stamp(base) });
  const blocked = await make(2, "Blocked task");
  await s.invoke("task_set_framing", { projectId: site.id, id: blocked, grasp: "Unsure.", touch: [], proof: "", unsure: "Which port?", stamp: stamp(base) });
  const checked = await make(3, "Report task");
  await s.invoke("task_set_result", { projectId: site.id, id: checked, result: "Wrote the check.", notes: "", checks: ["Open /health"], stamp: stamp(base) });
  const done = await make(4, "Done task");
  await s.invoke("task_set_commit", { projectId: site.id, id: done, commit: "abc123", stamp: stamp(base) });
  const failed = await make(5, "Failed task");
  await s.invoke("task_set_state", { projectId: site.id, id: failed, state: "echouee", stamp: stamp(base) });
  await s.invoke("task_set_nature", { projectId: site.id, id: failed, nature: "bug" });
  await make(6, "Kid", { parent: checked });
  // Domains, as the agent files them: lens chips over the grid.
  for (const [id, domain] of [[framed, "ui, api"], [checked, "ui"], [failed, "api"]]) {
    const file = path.join(site.path, ".pellow-marsk", "tasks", `${id}.md`);
    fs.writeFileSync(file, fs.readFileSync(file, "utf8").replace("\n---\n\n", `\ndomain: ${domain}\n---\n\n`));
  }
  await s.invoke("task_set_nature", { projectId: site.id, id: blocked, nature: "feature" });
  await eventually(async () => assert.deepEqual(await texts(".ws-lens"), ["All", "api2", "ui2"]));

  await waitFor(async () => (await title()) === "Demo (1) — pellow-marsk", { what: "title with the waiting count" });
  await eventually(async () => {
    assert.deepEqual(await texts(".ws-cards .tc-state"), ["to discuss", "to approve", "to check", "failed", "waiting", "done"]);
    assert.equal(await text(`[data-testid="card-${checked}"] .tc-checks`), "1 check left");
    assert.equal(await text(`[data-testid="card-${checked}"] .tc-progress`), "0 of 1");
  });

  await s.click(`[data-testid="card-${framed}"]`);
  await eventually(async () => {
    const framing = (await text('[data-testid="framing"]')) ?? "";
    for (const part of ["What it understood", "It understood the point.", "Files", "src/health.ts", "Proof", "curl /health"]) assert.ok(framing.includes(part), part);
    assert.ok(await s.execute(() => [...document.querySelectorAll(".td-actions button")].some((b) => b.textContent === "Approve and run")));
  });
  await screenshot("board-detail-framed-dark.png");
  await s.chord(KEY.escape);

  await s.click(`[data-testid="card-${checked}"]`);
  await eventually(async () => {
    const main = (await text(".td-main")) ?? "";
    for (const part of ["What was done", "Wrote the check.", "To check yourself", "1 left"]) assert.ok(main.includes(part), part);
    const approve = await s.execute(() => [...document.querySelectorAll(".td-actions button")].find((b) => b.textContent === "Approve and commit")?.title);
    assert.equal(approve, "1 check(s) not ticked");
  });
  await screenshot("board-detail-report-dark.png");
  await s.chord(KEY.escape);

  await s.click(`[data-testid="card-${blocked}"]`);
  await eventually(async () => assert.deepEqual(await texts(".td-actions button"), ["Close"]));
  await s.chord(KEY.escape);
});

test("the inbox shows from 1,201 pixels; the quick capture bar keeps blanks out and captures a note", async () => {
  await innerWidth(1200);
  await eventually(async () => assert.equal(await inboxShown(), false));
  await innerWidth(1201);
  await eventually(async () => assert.equal(await inboxShown(), true));

  await s.click(".ws-footer .btn:nth-child(2)");
  await waitFor(() => s.execute(() => !!document.querySelector('[data-testid="capture-bar"]')), { what: "capture bar" });
  await s.type('[data-testid="capture-bar"]', "   ");
  await s.chord(KEY.ctrl, KEY.enter);
  await sleep(300);
  assert.deepEqual((await s.invoke("captures_list", { projectId: site.id })).value, []);
  await s.execute(() => {
    const el = document.querySelector('[data-testid="capture-bar"]');
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(el, "");
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
  await s.type('[data-testid="capture-bar"]', "note");
  await s.chord(KEY.ctrl, KEY.enter);
  await waitFor(async () => (await text(".cp-saved")) === "captured", { what: "captured", report: () => text(".cp-saved") });
  await waitFor(async () => (await texts(".cp-text")).includes("note"), { what: "listed" });
  await eventually(async () => assert.equal(await text('[data-testid="captures-count"]'), "1"));
  await screenshot("board-dark.png");
  await s.execute(() => document.documentElement.setAttribute("data-theme", "light"));
  await sleep(400); // past the colour transitions
  await screenshot("board-light.png");
  await s.execute(() => document.documentElement.removeAttribute("data-theme"));
});

test("the conversations mode lists the tasks beside, and the detail opens from there", async () => {
  const list = await tasks();
  assert.ok(list.length >= 6);
  await s.execute((id) => localStorage.setItem(`mode:${id}`, "conversations"), site.id);
  await s.execute(() => location.reload());
  await eventually(async () => {
    const rows = await texts(".tl-row .tl-title");
    assert.ok(rows.includes("Framed task") && !rows.includes("Kid"), JSON.stringify(rows));
  });
  await s.chord(KEY.ctrl, "k");
  await eventually(async () => assert.equal(await text(".pm-modal-title"), "New task"));
  await s.chord(KEY.escape);
});

test("no repository: the commit dialog offers to close out, and the task is done with no commit", async () => {
  const list = await tasks();
  const report = list.find((t) => t.title === "Report task");
  await s.execute((id) => localStorage.setItem(`mode:${id}`, "board"), site.id);
  await s.execute(() => location.reload());
  await waitFor(() => s.execute(() => !!document.querySelector(".ws-board")), { what: "workshop" });
  await s.click(`[data-testid="card-${report.id}"]`);
  const press = (label) => s.execute((l) => [...document.querySelectorAll(".pm-modal button")].find((b) => b.textContent === l).click(), label);
  await waitFor(() => s.execute(() => [...document.querySelectorAll(".td-actions button")].some((b) => b.textContent === "Approve and commit")), { what: "approve" });
  await press("Approve and commit");
  await eventually(async () =>
    assert.equal(
      await s.execute(() => [...document.querySelectorAll(".gd-note")].map((e) => e.textContent).join("")),
      "No versioned change in this project. No change, no commit — the task will be closed as it is.",
    ),
  );
  await press("Close out");
  await waitFor(async () => (await tasks()).find((t) => t.id === report.id).state === "terminee", { what: "done" });
  assert.equal((await tasks()).find((t) => t.id === report.id).commit, "");
  await waitFor(() => text(`[data-testid="card-${report.id}"] .tc-state`).then((v) => v === "done"), { what: "card done" });
});
