// Builds and checks in the real program, with real children: a build that leaves a daemon
// behind and a check that leaves a background child still give their verdict when their shell
// ends, end what they left and free their lock; a start waiting for a lock is kept by the back
// end, so it runs when the lock frees whatever view the window shows, and the panel shows the
// wait it finds when it comes back.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { eventually, waitFor } from "../lib/webdriver.mjs";
import { makeEnv, seedProjects } from "../lib/env.mjs";
import { startProgram } from "../lib/program.mjs";

let env, program, s, site;

const text = (css) => s.execute((c) => document.querySelector(c)?.textContent ?? null, css);
const exists = (css) => s.execute((c) => !!document.querySelector(c), css);
const row = (id) => `[data-testid="sv-row-${id}"]`;
// The panel's tabs come once its services are read: the press waits for the tab it needs.
const tab = (name) =>
  waitFor(
    () =>
      s.execute((n) => {
        const b = [...document.querySelectorAll('[role="tab"]')].find((e) => e.textContent === n && !e.disabled);
        b?.click();
        return !!b;
      }, name),
    { what: `the ${name} tab` },
  );
const logs = async (id) => (await s.invoke("service_logs", { projectId: site.id, serviceId: id })).value;
const alive = (pid) => {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2)[0] !== "Z";
  } catch {
    return false;
  }
};
const pidIn = (name) =>
  waitFor(() => {
    try {
      return Number(fs.readFileSync(path.join(site.path, name), "utf8").trim()) || null;
    } catch {
      return null;
    }
  }, { what: name });
const record = (id, name, kind, command, locks) => ({ id, name, dir: "", command, port: null, description: "", kind, locks });

before(async () => {
  env = makeEnv();
  [site] = seedProjects(env, ["Demo"]);
  fs.writeFileSync(path.join(env.config, "prefs.json"), JSON.stringify({ personName: "Ada" }));
  program = await startProgram(env, { ready: () => !!document.querySelector('[data-testid="launcher"]'), what: "launcher" });
  s = program.s;
  const services = [
    // The build ends once its daemon is up: one that ends first stops a daemon not yet there.
    record(
      "daemon",
      "Daemon",
      "build",
      "(setsid sh -c 'echo $$ > daemon.pid; exec sleep 999' >/dev/null 2>&1 &); while [ ! -s daemon.pid ]; do sleep 0.05; done; echo ok; exit 0",
      ["out"],
    ),
    record("next", "Next", "build", "echo next ran", ["out"]),
    record("holder", "Holder", "build", "while [ ! -e go ]; do sleep 0.1; done; echo holder done", ["db"]),
    record("waiter", "Waiter", "build", "echo waiter ran", ["db"]),
    record("bg", "Background", "check", "sleep 999 & echo $! > bg.pid; exit 0", []),
  ];
  assert.deepEqual(await s.invoke("services_write", { projectId: site.id, services }), { value: null });
  await s.execute((id) => localStorage.setItem(`mode:${id}`, "board"), site.id);
  await s.click(`[data-testid="project-${site.id}"]`);
  await waitFor(() => s.execute(() => !!document.querySelector(".ws-board")), { what: "workshop" });
});

after(async () => {
  if (s && site) for (const id of ["daemon", "holder", "waiter", "bg"]) await s.invoke("service_stop", { projectId: site.id, serviceId: id }).catch(() => {});
  await program?.stop();
  env?.cleanup();
});

test("a build that leaves a daemon behind gives its verdict, ends the daemon and frees its lock", async () => {
  await tab("Build");
  await waitFor(() => exists(row("daemon")), { what: "Daemon row" });
  await s.click(`${row("daemon")} [data-testid="sv-power"]`);
  const pid = await pidIn("daemon.pid");
  await waitFor(async () => (await text(`${row("daemon")} [data-testid="sv-verdict"]`)) === "Passed", { what: "verdict", timeout: 60000 });
  await eventually(async () => {
    assert.equal(alive(pid), false);
    assert.deepEqual((await logs("daemon")).slice(-3), ["ok", "\u2014 1 processus laissé en marche, arrêté", "\u2014 terminé (code 0)"]);
  });
  // The bar shows the note in the interface's language.
  await s.execute((c) => document.querySelector(c).click(), `${row("daemon")} [data-testid="sv-output"]`);
  await waitFor(
    () => s.execute(() => [...document.querySelectorAll('[data-testid="log-body"] .log-line')].some((l) => l.textContent === "\u2014 1 process left running, stopped")),
    { what: "the note in the bar" },
  );
  // The lock "out" is free: the next build starts at once, with no waiting notice.
  await s.click(`${row("next")} [data-testid="sv-power"]`);
  await waitFor(async () => (await text(`${row("next")} [data-testid="sv-verdict"]`)) === "Passed", { what: "next verdict", timeout: 60000 });
  assert.equal(await exists(`${row("next")} [data-testid="sv-notice"]`), false);
});

test("a check that leaves a background child behind gives its verdict and ends the child", async () => {
  await tab("Check");
  await waitFor(() => exists(row("bg")), { what: "Background row" });
  await s.click(`${row("bg")} [data-testid="sv-power"]`);
  const pid = await pidIn("bg.pid");
  await waitFor(async () => (await text(`${row("bg")} [data-testid="sv-verdict"]`)) === "Passed", { what: "verdict", timeout: 60000 });
  await eventually(async () => {
    assert.equal(alive(pid), false);
    assert.equal((await logs("bg")).at(-2), "\u2014 1 processus laissé en marche, arrêté");
  });
});

test("a start waiting for a lock is kept by the back end across views, and runs when the lock frees", async () => {
  const notice = () => text(`${row("waiter")} [data-testid="sv-notice"]`);
  await tab("Build");
  await s.click(`${row("holder")} [data-testid="sv-power"]`);
  await waitFor(async () => (await s.execute((c) => document.querySelector(c)?.getAttribute("data-state"), row("holder"))) === "wait", { what: "holder running" });
  await s.click(`${row("waiter")} [data-testid="sv-power"]`);
  await waitFor(async () => (await notice()) === "Waiting: “Holder” holds db.", { what: "waiting notice" });

  // Another view and back: the panel shows the wait it finds.
  await s.click('[data-testid="mode-conversations"]');
  await waitFor(() => exists(".ws-conversations"), { what: "conversations view" });
  await s.click('[data-testid="mode-board"]');
  await waitFor(() => exists(".ws-board"), { what: "board" });
  await tab("Build");
  await waitFor(async () => (await notice()) === "Waiting: “Holder” holds db.", { what: "waiting notice again" });

  // The holder ends while another view is shown: the waiting build runs all the same.
  await s.click('[data-testid="mode-conversations"]');
  await waitFor(() => exists(".ws-conversations"), { what: "conversations view" });
  fs.writeFileSync(path.join(site.path, "go"), "");
  await waitFor(async () => (await logs("waiter")).includes("waiter ran") || null, { what: "waiter ran", timeout: 60000 });
  await s.click('[data-testid="mode-board"]');
  await waitFor(() => exists(".ws-board"), { what: "board" });
  await tab("Build");
  await waitFor(async () => (await text(`${row("waiter")} [data-testid="sv-verdict"]`)) === "Passed", { what: "waiter verdict" });
  await eventually(async () => assert.equal(await notice(), null));
});
