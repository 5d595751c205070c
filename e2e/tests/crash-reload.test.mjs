// A reload of the project window finds the bottom bar as it was: open, split in two, at its
// height; the program reloads a page whose web process crashed.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { waitFor } from "../lib/webdriver.mjs";
import { makeEnv, seedProjects } from "../lib/env.mjs";
import { startProgram, webProcesses } from "../lib/program.mjs";

let env, program, s, site;


before(async () => {
  env = makeEnv();
  [site] = seedProjects(env, ["Demo"]);
  fs.writeFileSync(path.join(env.config, "prefs.json"), JSON.stringify({ personName: "Ada" }));
  program = await startProgram(env, { ready: () => !!document.querySelector('[data-testid="launcher"]'), what: "launcher" });
  s = program.s;
  const services = [{ id: "tick", name: "Tick", dir: "", command: "while true; do echo tick; sleep 1; done", port: null, description: "", kind: "service", locks: [] }];
  assert.deepEqual(await s.invoke("services_write", { projectId: site.id, services }), { value: null });
  await s.execute((id) => localStorage.setItem(`mode:${id}`, "board"), site.id);
  await s.click(`[data-testid="project-${site.id}"]`);
  await waitFor(() => s.execute(() => !!document.querySelector('[data-testid="sv-row-tick"]')), { what: "workshop" });
});

after(async () => {
  await s?.invoke("service_stop", { projectId: site.id, serviceId: "tick" }).catch(() => {});
  // The crash took the driver's session with it: closing the driver ends the program.
  await program?.stop().catch(() => {});
  env?.cleanup();
});

const bar = () =>
  s.execute(() => {
    const b = document.querySelector('[data-testid="bottom-bar"]');
    return b ? { height: Math.round(b.getBoundingClientRect().height), panes: b.querySelectorAll('[data-testid="log-body"]').length } : null;
  });

test("a reload finds the bar open, split and at its height; a crashed web process is reloaded", async () => {
  await s.invoke("service_start", { projectId: site.id, service: (await s.invoke("services_read", { projectId: site.id })).value[0] });
  // Pressed once it is drawn: a button found missing would end the test with a TypeError.
  const press = (css, what) =>
    waitFor(
      () =>
        s.execute((c) => {
          const b = document.querySelector(c);
          b?.click();
          return !!b;
        }, css),
      { what },
    );
  await press('[data-testid="sv-row-tick"] [data-testid="sv-output"]', "View output");
  await waitFor(() => s.execute(() => document.querySelectorAll('[data-testid="log-body"]').length === 1) || null, { what: "pane" });
  await press('.bb-tools button[aria-label="Split in two"]', "Split in two");
  await waitFor(() => s.execute(() => document.querySelectorAll('[data-testid="log-body"]').length === 2) || null, { what: "two panes" });
  await s.execute(() => localStorage.setItem("bottom:height", "333"));
  await s.execute(() => location.reload());
  // The bar takes its height first and its panes as they mount.
  await waitFor(async () => ((b) => b?.height === 333 && b.panes === 2)(await bar()) || null, { what: "the bar at 333 px, split", timeout: 60000 });
  const before = await bar();
  assert.deepEqual(before, { height: 333, panes: 2 });

  // The program reloads a page whose web process crashed; that reload finds the bar as the one
  // above did. (The driver's session ends with the crashed page, so nothing more is read here.)
  const browser = await program.driver.browserPid();
  const web = webProcesses(browser);
  assert.ok(web.length > 0);
  for (const pid of web) process.kill(pid, "SIGKILL");
  await waitFor(() => /processus web planté, rechargement|processus web arrêté, rechargement/.test(env.logText()) || null, { what: "crash noted", timeout: 60000 });
});

