// The task board across real windows: a change made from one window reaches the others.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { eventually, sleep, waitFor } from "../lib/webdriver.mjs";
import { makeEnv, seedProjects } from "../lib/env.mjs";
import { startProgram } from "../lib/program.mjs";

let env, program, s, site, launcher, board;

// Starts recording "tasks://changed" in the window the session is on.
const record = () =>
  s.execute(() => {
    window.__changes = [];
    window.__PM__.listen("tasks://changed", (p) => window.__changes.push(p));
  });
const changes = () => s.execute(() => window.__changes);

before(async () => {
  env = makeEnv();
  [site] = seedProjects(env, ["Site"]);
  program = await startProgram(env);
  s = program.s;
  launcher = await s.handle();
  assert.deepEqual(await s.invoke("open_project_in_new_window", { id: site.id, currentLabel: "launcher" }), { value: null });
  board = await s.switchToLabel(`project:${site.id}`);
});

after(async () => {
  await program?.stop();
  env?.cleanup();
});

test("a task created in one window reaches another as tasks://changed", async () => {
  await s.switchTo(board);
  await record();
  await s.switchTo(launcher);
  await record();

  const stamp = "2026-01-01T12:00:00";
  const created = await s.invoke("task_create", { projectId: site.id, title: "Refaire le menu", stamp, id: "20260101120000" });
  assert.equal(created.value.id, "20260101120000");
  assert.ok(fs.existsSync(path.join(site.path, ".pellow-marsk", "tasks", "20260101120000.md")));

  await s.switchTo(board);
  assert.deepEqual(await waitFor(async () => ((await changes()).length ? changes() : null), { what: "tasks://changed" }), [null]);
  // The other window reads the task the event announced.
  const listed = await s.invoke("tasks_list", { projectId: site.id });
  assert.deepEqual(listed.value.map((t) => [t.id, t.title, t.state]), [["20260101120000", "Refaire le menu", "en_attente"]]);

  // And back: a change from the project window reaches the launcher; a refused one sends nothing.
  await s.invoke("task_set_state", { projectId: site.id, id: "20260101120000", state: "terminee", stamp });
  assert.deepEqual(await s.invoke("task_create", { projectId: site.id, title: "Autre", stamp, id: "20260101120000" }), {
    error: "task already exists: 20260101120000",
  });
  await s.switchTo(launcher);
  await waitFor(async () => (await changes()).length === 2, { what: "second tasks://changed" });
  await sleep(300);
  assert.deepEqual(await changes(), [null, null]);
  // The project window hears of the change on its own time.
  await s.switchTo(board);
  await eventually(async () => assert.deepEqual(await changes(), [null, null]));
});
