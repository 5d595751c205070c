// The services panel follows services.json when another program changes it: a row removed from
// the file goes from the panel, one added there comes, without the window being reopened.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { waitFor } from "../lib/webdriver.mjs";
import { makeEnv, seedProjects } from "../lib/env.mjs";
import { startProgram } from "../lib/program.mjs";

let env, program, s, site;
const record = (id) => ({ id, name: id, dir: "", command: "exec sleep 100", port: null, description: "", kind: "service", locks: [] });
const rows = () => s.execute(() => [...document.querySelectorAll('[data-testid^="sv-row-"]')].map((r) => r.dataset.testid.slice(7)));

before(async () => {
  env = makeEnv();
  [site] = seedProjects(env, ["Demo"]);
  fs.writeFileSync(path.join(env.config, "prefs.json"), JSON.stringify({ personName: "Ada" }));
  program = await startProgram(env, { ready: () => !!document.querySelector('[data-testid="launcher"]'), what: "launcher" });
  s = program.s;
  assert.deepEqual(await s.invoke("services_write", { projectId: site.id, services: [record("web"), record("api")] }), { value: null });
  await s.execute((id) => localStorage.setItem(`mode:${id}`, "board"), site.id);
  await s.click(`[data-testid="project-${site.id}"]`);
  await waitFor(async () => JSON.stringify(await rows()) === JSON.stringify(["web", "api"]) || null, { what: "both rows" });
});

after(async () => {
  await program?.stop();
  env?.cleanup();
});

test("a row another program removes from services.json goes, one it adds comes", async () => {
  const file = path.join(site.path, ".pellow-marsk", "services.json");
  fs.writeFileSync(file, JSON.stringify({ services: [record("web"), record("worker")] }, null, 2));
  await waitFor(async () => JSON.stringify(await rows()) === JSON.stringify(["web", "worker"]) || null, { what: "the file's rows" });
});
