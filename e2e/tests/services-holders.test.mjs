// The holders of services killed from outside, in the real program run by an ordinary user
// without a cgroup (run as root, the test makes a user of its own for it and removes it after):
// a killed guardian is reaped and replaced, and after a restart of the services a SIGKILL of the
// program leaves nothing; killed keepers leave their rows saying so, Stop ends what they held; a
// normal quit after either leaves nothing.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { waitFor } from "../lib/webdriver.mjs";
import { makeEnv, seedProjects } from "../lib/env.mjs";
import { startProgram } from "../lib/program.mjs";
import { PID_FILES, alive, below, pidsWritten, processes, services } from "../lib/leftovers.mjs";
import { makeUser, prepareEnvFor, removeUser } from "../lib/user.mjs";

const cmdline = (pid) => {
  try {
    return fs.readFileSync(`/proc/${pid}/cmdline`, "utf8").replaceAll("\0", " ");
  } catch {
    return "";
  }
};
const guardianOf = (pid) => processes().find((p) => p.ppid === pid && p.comm === "pm-guardian");

// An ordinary user of our own where we are root; nothing to do otherwise.
let user = null;

before(() => {
  user = makeUser();
});

after(() => removeUser(user));

// A program of its own, as the user, with the shapes declared; the folders go with `done`.
async function launch() {
  const env = makeEnv({ PELLOW_MARSK_NO_CGROUP: "1" });
  const [site] = seedProjects(env, ["Shapes"]);
  fs.writeFileSync(path.join(env.config, "prefs.json"), JSON.stringify({ personName: "Ada" }));
  prepareEnvFor(env, user);
  const program = await startProgram(env, { user: user ?? undefined, ready: () => !!document.querySelector('[data-testid="launcher"]'), what: "launcher" });
  const s = program.s;
  const pid = await waitFor(() => program.driver.browserPid(), { what: "program pid" });
  if (user) assert.equal(fs.statSync(`/proc/${pid}`).uid, user.uid);
  assert.deepEqual(await s.invoke("services_write", { projectId: site.id, services }), { value: null });
  const done = async () => {
    await program.stop().catch(() => {});
    env.cleanup();
  };
  return { env, site, s, pid, done };
}

// Starts every shape; the detached ones' pids once they wrote them.
async function startAll({ site, s }) {
  for (const f of PID_FILES) fs.rmSync(path.join(site.path, `${f}.pid`), { force: true });
  for (const service of services) assert.deepEqual((await s.invoke("service_start", { projectId: site.id, service })).value, { outcome: "started" });
  return waitFor(() => pidsWritten(site.path), { what: "pid files" });
}

const statuses = async ({ site, s }) => (await s.invoke("services_status", { projectId: site.id, services })).value;

// The last window closed: the program's own end.
async function quit({ s, pid }) {
  await s.execute(() => void setTimeout(() => window.__PM__.invoke("plugin:window|close"), 50));
  await waitFor(() => !alive(pid) || null, { what: "program exit" });
}

async function killGuardian(p) {
  const old = guardianOf(p.pid);
  assert.ok(old, "no guardian below the program");
  assert.match(cmdline(old.pid), /^pellow-marsk: guardian of its services/);
  const held = below(old.pid);
  process.kill(old.pid, "SIGKILL");
  // Reaped (no zombie of it below the program) and replaced.
  const now = await waitFor(() => {
    const g = guardianOf(p.pid);
    return g && g.pid !== old.pid && !fs.existsSync(`/proc/${old.pid}`) ? g : null;
  }, { what: "a new guardian, the old one reaped" });
  assert.match(cmdline(now.pid), /^pellow-marsk: guardian of its services/);
  return { held, guardian: now.pid, old: old.pid };
}

test("a guardian killed, the services restarted, the program SIGKILLed: nothing survives", async () => {
  const p = await launch();
  try {
    await startAll(p);
    const { held, guardian, old } = await killGuardian(p);
    for (const { id } of services) await p.s.invoke("service_stop", { projectId: p.site.id, serviceId: id });
    await startAll(p);
    const again = below(guardian);
    assert.ok(again.length >= 8, `only ${again.length} below the new guardian`);
    const now = await statuses(p);
    assert.deepEqual(now.map((st) => st.running), [true, true, true, true], JSON.stringify(now) + "\n" + p.env.logText());
    process.kill(p.pid, "SIGKILL");
    const all = [...held, ...again].map((x) => x.pid);
    await waitFor(() => [...all, guardian, old].every((x) => !alive(x)) || null, { what: "nothing left" });
  } finally {
    await p.done();
  }
});

test("a guardian killed, then a normal quit: nothing survives", async () => {
  const p = await launch();
  try {
    await startAll(p);
    const { held, guardian } = await killGuardian(p);
    await quit(p);
    await waitFor(() => [...held.map((x) => x.pid), guardian].every((x) => !alive(x)) || null, { what: "nothing left" });
  } finally {
    await p.done();
  }
});

test("keepers killed: each row says so, Stop ends what they held, a normal quit leaves nothing", async () => {
  const p = await launch();
  try {
    const detached = await startAll(p);
    // Running, as the program sees it: what each keeper holds is on its record from here.
    assert.deepEqual((await statuses(p)).map((st) => [st.running, st.holderLost ?? false]), services.map(() => [true, false]));
    const guardian = guardianOf(p.pid).pid;
    const held = below(guardian);
    const keepers = held.filter((x) => x.comm === "pm-keeper");
    assert.equal(keepers.length, 4);
    for (const k of keepers) assert.match(cmdline(k.pid), /^pellow-marsk: keeper of service /);
    for (const k of keepers) process.kill(k.pid, "SIGKILL");

    await waitFor(async () => (await statuses(p)).every((st) => st.running && st.holderLost) || null, { what: "holders lost" });
    for (const x of detached) assert.ok(alive(x), `${x} ended with its keeper`);
    // The row says so, in the project's window.
    await p.s.execute((id) => localStorage.setItem(`mode:${id}`, "board"), p.site.id);
    await p.s.click(`[data-testid="project-${p.site.id}"]`);
    const notice = `[data-testid="sv-row-stubborn"] [data-testid="sv-holder-lost"]`;
    const text = await waitFor(() => p.s.execute((c) => document.querySelector(c)?.textContent ?? null, notice), { what: "holder-lost notice" });
    assert.equal(text, "The process holding it was killed; it still runs, and Stop ends it");
    assert.equal(await p.s.execute(() => document.querySelector('[data-testid="sv-row-stubborn"]').getAttribute("data-state")), "on");

    // Stop ends every process the dead keepers held (gone when it answers), and the rows say off.
    for (const id of ["stubborn", "renamed"]) await p.s.invoke("service_stop", { projectId: p.site.id, serviceId: id });
    for (const x of [detached[1], detached[2]]) assert.equal(alive(x), false, `${x} survived its stop`);
    const after = (await statuses(p)).map((st) => st.running);
    assert.deepEqual(after, [true, true, false, false]);

    // The rest goes with a normal quit, with nothing left behind.
    await quit(p);
    await waitFor(() => [...held.map((x) => x.pid), guardian].every((x) => !alive(x)) || null, { what: "nothing left" });
  } finally {
    await p.done();
  }
});
