// A commit that never ends, in the real program: a pre-commit hook that sleeps. Cancel ends git
// and its hook (how soon is printed), the dialog says what the repository was left in and that the
// task stays open; the task is still to check, and nothing was committed. A long change list
// leaves the message box in view.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { eventually, waitFor } from "../lib/webdriver.mjs";
import { makeEnv, seedProjects } from "../lib/env.mjs";
import { openBoard, startProgram } from "../lib/program.mjs";
import { clonedFromBare, dataFolder, git, gitIdentity } from "../lib/git.mjs";
import * as shots from "../lib/screens.mjs";

let env, program, s, site, hookPid;
const STAMP = "2030-01-01T10:00:00";
const ID = "20300101100001";
const text = (css) => s.execute((c) => document.querySelector(c)?.textContent ?? null, css);
const exists = (css) => s.execute((c) => !!document.querySelector(c), css);
const stateOf = async (id) => (await s.invoke("tasks_list", { projectId: site.id })).value.find((t) => t.id === id).state;
const press = (label) => s.execute((l) => [...document.querySelectorAll("button")].find((b) => b.textContent === l).click(), label);

before(async () => {
  env = makeEnv();
  gitIdentity(env);
  [site] = seedProjects(env, ["Site"]);
  clonedFromBare(env, "root", site.path);
  dataFolder(site.path);
  git(site.path, "add", "-A");
  git(site.path, "commit", "-q", "-m", "Data folder");
  hookPid = path.join(env.dir, "hook.pid");
  const hook = path.join(site.path, ".git", "hooks", "pre-commit");
  fs.writeFileSync(hook, `#!/bin/sh\necho $$ > '${hookPid}'\nexec sleep 120\n`);
  fs.chmodSync(hook, 0o755);
  fs.writeFileSync(path.join(site.path, "change.txt"), "changed\n");
  // A long list of changes, which must not push the message box out of the dialog.
  fs.mkdirSync(path.join(site.path, "many"));
  for (let i = 0; i < 300; i++) fs.writeFileSync(path.join(site.path, "many", `f${i}.txt`), `${i}\n`);
  fs.writeFileSync(path.join(env.config, "prefs.json"), JSON.stringify({ personName: "Ada" }));
  program = await startProgram(env, { ready: () => !!document.querySelector('[data-testid="launcher"]'), what: "launcher" });
  s = program.s;
  const r = await s.invoke("task_create", { projectId: site.id, title: "Hang the hook", stamp: STAMP, id: ID });
  assert.ok(r.value, JSON.stringify(r));
  await s.invoke("task_set_state", { projectId: site.id, id: ID, state: "a_valider", stamp: STAMP });
  await openBoard(s, site.id);
});

after(async () => {
  await program?.stop();
  env?.cleanup();
});

const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return !fs.readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].startsWith("Z");
  } catch {
    return false;
  }
};

test("Cancel ends a commit whose hook sleeps; the task stays open and the dialog says so", async () => {
  const before = git(site.path, "rev-parse", "HEAD");
  await waitFor(() => exists(`[data-testid="card-${ID}"]`), { what: "the card" });
  await s.click(`[data-testid="card-${ID}"]`);
  await waitFor(() => s.execute(() => [...document.querySelectorAll("button")].some((b) => b.textContent === "Approve and commit")), { what: "approve" });
  await press("Approve and commit");
  await waitFor(async () => ((await text('[data-testid="commit-go"]')) ?? "").startsWith("Commit "), { what: "commit dialog" });
  // In the default window the whole message box shows above the buttons, the list scrolling instead.
  await eventually(async () => {
    const box = await s.execute(() => {
      const r = (e) => e.getBoundingClientRect();
      const body = r(document.querySelector(".pm-modal-body"));
      const message = r(document.querySelector("#commit-message"));
      return { body: [body.top, body.bottom], message: [message.top, message.bottom], window: window.innerHeight };
    });
    assert.ok(box.message[0] >= box.body[0] && box.message[1] <= box.body[1] + 0.5, `message box in view: ${JSON.stringify(box)}`);
  });
  await shots.screenshot(s, "commit-long-list.png");
  await s.click('[data-testid="commit-go"]');
  await waitFor(() => fs.existsSync(hookPid) && fs.readFileSync(hookPid, "utf8").trim() !== "", { what: "the hook runs", timeout: 60000 });
  const pid = Number(fs.readFileSync(hookPid, "utf8"));
  assert.ok(alive(pid));
  await eventually(async () => assert.ok(((await text('[data-testid="commit-progress"]')) ?? "").startsWith("Committing")));

  // How soon Cancel ends it is printed, not asserted: a busy machine answers late.
  const t0 = Date.now();
  await s.click('[data-testid="commit-cancel"]');
  await waitFor(() => exists('[data-testid="commit-error"]'), { what: "the stopped commit's state" });
  console.log(`# the commit stopped ${Date.now() - t0} ms after Cancel`);
  await eventually(async () => assert.equal(await text('[data-testid="commit-error"]'), "Commit cancelled: nothing was committed; the chosen files stay staged.\n\nThe task stays open."));
  await waitFor(() => !alive(pid), { what: "the hook ended" });
  console.log(`# the hook ended ${Date.now() - t0} ms after Cancel`);

  assert.equal(git(site.path, "rev-parse", "HEAD"), before);
  await eventually(() => assert.ok(!fs.existsSync(path.join(site.path, ".git", "index.lock"))));
  assert.equal(await stateOf(ID), "a_valider");
  // The dialog is still there, its commit button ready again; closing it leaves the task as it is.
  await eventually(async () => assert.equal(await s.execute(() => document.querySelector('[data-testid="commit-go"]').disabled), false));
  await s.click('[data-testid="commit-cancel"]');
  await waitFor(async () => !(await exists('[data-testid="commit-go"]')), { what: "dialog closed" });
  assert.equal(await stateOf(ID), "a_valider");
});

test("Cancel after git recorded the commit (its post-commit hook sleeps): the dialog says so and the task moves on", async () => {
  const before = git(site.path, "rev-parse", "HEAD");
  fs.rmSync(path.join(site.path, ".git", "hooks", "pre-commit"));
  fs.rmSync(hookPid, { force: true });
  const hook = path.join(site.path, ".git", "hooks", "post-commit");
  fs.writeFileSync(hook, `#!/bin/sh\necho $$ > '${hookPid}'\nexec sleep 120\n`, { mode: 0o755 });
  await waitFor(() => exists(`[data-testid="card-${ID}"]`), { what: "the card" });
  await s.click(`[data-testid="card-${ID}"]`);
  await waitFor(() => s.execute(() => [...document.querySelectorAll("button")].some((b) => b.textContent === "Approve and commit")), { what: "approve" });
  await press("Approve and commit");
  await waitFor(async () => ((await text('[data-testid="commit-go"]')) ?? "").startsWith("Commit "), { what: "commit dialog" });
  await s.click('[data-testid="commit-go"]');
  await waitFor(() => fs.existsSync(hookPid) && fs.readFileSync(hookPid, "utf8").trim() !== "", { what: "the post-commit hook runs", timeout: 60000 });
  const pid = Number(fs.readFileSync(hookPid, "utf8"));
  await s.click('[data-testid="commit-cancel"]');
  await waitFor(() => exists('[data-testid="commit-late"]'), { what: "the late stop's words" });
  const hash = git(site.path, "rev-parse", "--short", "HEAD");
  assert.notEqual(git(site.path, "rev-parse", "HEAD"), before);
  assert.equal(await text('[data-testid="commit-late"]'), `The stop came after git had recorded ${hash}: the commit stands, and the task moves on with it.`);
  await waitFor(() => !alive(pid), { what: "the hook ended" });
  assert.equal(await text('[data-testid="commit-go"]'), "Continue");
  await s.click('[data-testid="commit-go"]');
  await waitFor(async () => !(await exists('[data-testid="commit-go"]')), { what: "dialog closed" });
  await eventually(async () => assert.equal(await stateOf(ID), "terminee"));
  const task = (await s.invoke("tasks_list", { projectId: site.id })).value.find((t) => t.id === ID);
  assert.equal(task.commit, hash);
});
