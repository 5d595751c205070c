// A project window whose web process crashes is reloaded by the program; the bottom bar comes
// back as it was: open, split in two, at its height.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { sleep, waitFor } from "../lib/webdriver.mjs";
import { makeEnv, seedProjects } from "../lib/env.mjs";
import { startProgram } from "../lib/program.mjs";

let env, program, s, site;

function webProcesses(pid) {
  const out = [];
  for (const n of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(n)) continue;
    try {
      const st = fs.readFileSync(`/proc/${n}/stat`, "utf8");
      const ppid = Number(st.slice(st.lastIndexOf(")") + 2).split(" ")[1]);
      if (ppid === pid && fs.readFileSync(`/proc/${n}/comm`, "utf8").startsWith("WebKitWebProces")) out.push(Number(n));
    } catch {}
  }
  return out;
}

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
  await program?.stop();
  env?.cleanup();
});

const bar = () =>
  s.execute(() => {
    const b = document.querySelector('[data-testid="bottom-bar"]');
    return b ? { height: Math.round(b.getBoundingClientRect().height), panes: b.querySelectorAll('[data-testid="log-body"]').length } : null;
  });

test("after a crash of the web process the page comes back with the bar open, split and at its height", async () => {
  await s.invoke("service_start", { projectId: site.id, service: (await s.invoke("services_read", { projectId: site.id })).value[0] });
  await s.execute(() => document.querySelector('[data-testid="sv-row-tick"] [data-testid="sv-output"]').click());
  await waitFor(() => s.execute(() => document.querySelectorAll('[data-testid="log-body"]').length === 1) || null, { what: "pane" });
  await s.execute(() => document.querySelector('.bb-tools button[aria-label="Split in two"]').click());
  await waitFor(() => s.execute(() => document.querySelectorAll('[data-testid="log-body"]').length === 2) || null, { what: "two panes" });
  await s.execute(() => localStorage.setItem("bottom:height", "333"));
  await s.execute(() => location.reload());
  await waitFor(async () => (await bar())?.height === 333 || null, { what: "the bar at 333 px", timeout: 20000 });
  const before = await bar();
  assert.deepEqual(before, { height: 333, panes: 2 });

  const browser = await program.driver.browserPid();
  const web = webProcesses(browser);
  assert.ok(web.length > 0);
  await s.execute(() => (window.__before_crash = true));
  for (const pid of web) process.kill(pid, "SIGKILL");
  await waitFor(() => /processus web planté, rechargement|processus web arrêté, rechargement/.test(env.logText()) || null, { what: "crash noted", timeout: 20000 }).catch((e) => {
    throw new Error(e.message + " " + JSON.stringify(web) + " alive " + JSON.stringify(webProcesses(browser)) + " " + env.logText().slice(-1500));
  });
  // The reloaded page: no mark of the old one, the bar as it was.
  const errors = [];
  await waitFor(async () => {
    try {
      return (await s.execute(() => !window.__before_crash && !!document.querySelector('[data-testid="sv-row-tick"]'))) || null;
    } catch (e) {
      errors.push(String(e.message).slice(0, 200));
      // The driver may have to be pointed at the reloaded page again.
      await s.switchTo((await s.handles())[0]).catch((e2) => errors.push("switch " + String(e2.message).slice(0, 200)));
      return null;
    }
  }, { what: "reloaded page", timeout: 30000 }).catch((e) => {
    throw new Error(e.message + " " + JSON.stringify(errors.slice(-4)) + " " + env.logText().slice(-800));
  });
  await waitFor(async () => (await bar().catch(() => null))?.panes === 2 || null, { what: "bar back", timeout: 10000 });
  assert.deepEqual(await bar(), before);
  await sleep(100);
});
