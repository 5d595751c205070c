// A project whose folder is moved away while its board is open: a new task is refused with the
// page's words for a folder that is gone, the folder is not made again, and the list still
// shows the project as missing.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { KEY, waitFor } from "../lib/webdriver.mjs";
import { makeEnv, seedProjects } from "../lib/env.mjs";
import { openBoard, startProgram } from "../lib/program.mjs";

let env, program, s, site;

before(async () => {
  env = makeEnv();
  [site] = seedProjects(env, ["Demo"]);
  fs.writeFileSync(path.join(env.config, "prefs.json"), JSON.stringify({ personName: "Ada" }));
  program = await startProgram(env, { ready: () => !!document.querySelector('[data-testid="launcher"]'), what: "launcher" });
  s = program.s;
  await openBoard(s, site.id);
});

after(async () => {
  await program?.stop();
  env?.cleanup();
});

test("a new task in a project whose folder was moved away is refused, and the folder is not made again", async () => {
  fs.renameSync(site.path, site.path + "-moved");
  await s.chord(KEY.ctrl, "k");
  await waitFor(() => s.execute(() => !!document.querySelector('[data-testid="new-task"]')), { what: "new-task dialog" });
  await s.type('[data-testid="new-task"]', "Add a health check" + KEY.enter);
  const line = await waitFor(() => s.execute(() => document.querySelector('[role="dialog"] .error-line')?.textContent ?? null), {
    what: "the refusal",
  });
  assert.equal(line, `This project's folder is gone: ${site.path}. Nothing was written there; the launcher shows the project as missing.`);
  assert.equal(fs.existsSync(site.path), false);
  const listed = (await s.invoke("list_projects")).value.find((p) => p.id === site.id);
  assert.equal(listed.missing, true);
});
