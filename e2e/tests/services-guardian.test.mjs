// Services without a cgroup (PELLOW_MARSK_NO_CGROUP=1) in the real program: the shapes that
// used to escape it — short-lived grandchildren, a daemon with a cleared environment in a session
// of its own, one that renames itself and detaches, one that ignores SIGTERM — stay below the
// guardian, leave at most a few zombies, end on Stop, and end with a SIGKILL of the program.
// Run by an ordinary user, as on a desktop (run as root, the test makes a user of its own for it
// and removes it after).
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { eventually, sleep, waitFor } from "../lib/webdriver.mjs";
import { makeEnv, seedProjects } from "../lib/env.mjs";
import { startProgram } from "../lib/program.mjs";
import { PID_FILES, alive, below, pidsWritten, processes, services } from "../lib/leftovers.mjs";
import { makeUser, prepareEnvFor, removeUser } from "../lib/user.mjs";

let env, program, s, site, pid, user;

before(async () => {
  user = makeUser();
  env = makeEnv();
  env.vars.PELLOW_MARSK_NO_CGROUP = "1";
  [site] = seedProjects(env, ["Shapes"]);
  prepareEnvFor(env, user);
  program = await startProgram(env, { user: user ?? undefined });
  s = program.s;
  pid = await waitFor(() => program.driver.browserPid(), { what: "program pid" });
  if (user) assert.equal(fs.statSync(`/proc/${pid}`).uid, user.uid);
  assert.deepEqual(await s.invoke("services_write", { projectId: site.id, services }), { value: null });
});

after(async () => {
  await program?.stop().catch(() => {});
  env?.cleanup();
  await removeUser(user);
});

// Starts every shape; the guardian's pid and the detached ones', once they wrote them.
async function startAll() {
  for (const f of PID_FILES) fs.rmSync(path.join(site.path, `${f}.pid`), { force: true });
  for (const service of services) {
    const { value } = await s.invoke("service_start", { projectId: site.id, service });
    assert.deepEqual(value, { outcome: "started" });
  }
  const detached = await waitFor(() => pidsWritten(site.path), { what: "pid files" });
  const guardian = processes().find((p) => p.ppid === pid && p.comm === "pm-guardian");
  assert.ok(guardian, "no guardian below the program");
  return { guardian: guardian.pid, detached };
}

test("every shape stays below the guardian, no zombie piles up, and Stop ends each whole", async () => {
  const { guardian, detached } = await startAll();
  // A detached process is below the guardian once its parents in between have ended.
  await eventually(() => {
    const held = below(guardian).map((p) => p.pid);
    for (const p of detached) assert.ok(held.includes(p), `${p} is not below the guardian`);
  });
  let most = 0;
  for (let i = 0; i < 30; i++) {
    const zombies = [...below(guardian), ...below(pid)].filter((p) => p.state === "Z").length;
    most = Math.max(most, zombies);
    await sleep(100);
  }
  assert.ok(most <= 5, `${most} zombies`);
  const statuses = await s.invoke("services_status", { projectId: site.id, services });
  assert.deepEqual(
    statuses.value.map((st) => st.running),
    [true, true, true, true],
  );

  // Gone when the stop returns; the services' keepers go right after.
  const ours = below(guardian).filter((p) => p.comm !== "pm-keeper");
  for (const { id } of services) await s.invoke("service_stop", { projectId: site.id, serviceId: id });
  for (const p of ours) assert.equal(alive(p.pid), false, `${p.pid} (${p.comm}) survived its stop`);
  await waitFor(() => below(guardian).filter((p) => alive(p.pid)).length === 0 || null, { what: "keepers gone" });
});

test("a SIGKILL of the program leaves nothing of them, the guardian included", async () => {
  const { guardian } = await startAll();
  const held = await eventually(() => {
    const held = below(guardian).map((p) => p.pid);
    assert.ok(held.length >= 8, `only ${held.length} below the guardian`);
    return held;
  });
  process.kill(pid, "SIGKILL");
  await waitFor(() => [...held, guardian].every((p) => !alive(p)) || null, { what: "nothing left" });
});
