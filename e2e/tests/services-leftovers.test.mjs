// What a service's command leaves behind is still the service, in the real program with real
// children: a background child, a child in its own session and a double-forked daemon keep
// their row running after the shell has gone, and Stop ends them. A declared port that another
// program already holds never makes the row "on", and the row says who holds it.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { eventually, sleep, waitFor } from "../lib/webdriver.mjs";
import { makeEnv, seedProjects } from "../lib/env.mjs";
import { startProgram } from "../lib/program.mjs";

let env, program, s, site, holder, heldPort;

const attr = (css, name) => s.execute((c, n) => document.querySelector(c)?.getAttribute(n) ?? null, css, name);
const row = (id) => `[data-testid="sv-row-${id}"]`;
const alive = (pid) => {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2)[0] !== "Z";
  } catch {
    return false;
  }
};
const pidIn = (name) => waitFor(() => {
  try {
    return Number(fs.readFileSync(path.join(site.path, name), "utf8").trim()) || null;
  } catch {
    return null;
  }
}, { what: name });

const SHAPES = [
  ["background", "sleep 300 & echo $! > background.pid; exit 0"],
  ["session", "setsid sleep 300 & echo $! > session.pid; exit 0"],
  ["double", "(setsid sh -c 'echo $$ > double.pid; exec sleep 300' &); exit 0"],
];

before(async () => {
  holder = net.createServer(() => {});
  await new Promise((r) => holder.listen(0, "127.0.0.1", r));
  heldPort = holder.address().port;
  env = makeEnv();
  [site] = seedProjects(env, ["Demo"]);
  fs.writeFileSync(path.join(env.config, "prefs.json"), JSON.stringify({ personName: "Ada" }));
  program = await startProgram(env, { ready: () => !!document.querySelector('[data-testid="launcher"]'), what: "launcher" });
  s = program.s;
  const services = [
    ...SHAPES.map(([id, command]) => ({ id, name: id, dir: "", command, port: null, description: "", kind: "service", locks: [] })),
    // A server that finds its port taken and gives up a moment later, as a real one would.
    { id: "taken", name: "Taken", dir: "", command: "sleep 2; echo 'address already in use'; exit 1", port: heldPort, description: "", kind: "service", locks: [] },
    // One that keeps running without ever getting the port.
    { id: "squat", name: "Squat", dir: "", command: "exec sleep 300", port: heldPort, description: "", kind: "service", locks: [] },
  ];
  assert.deepEqual(await s.invoke("services_write", { projectId: site.id, services }), { value: null });
  await s.execute((id) => localStorage.setItem(`mode:${id}`, "board"), site.id);
  await s.click(`[data-testid="project-${site.id}"]`);
  await waitFor(() => s.execute(() => !!document.querySelector(".ws-board")), { what: "workshop" });
});

after(async () => {
  if (s && site) for (const id of [...SHAPES.map(([x]) => x), "squat"]) await s.invoke("service_stop", { projectId: site.id, serviceId: id }).catch(() => {});
  await program?.stop();
  holder?.close();
  env?.cleanup();
});

for (const [id] of SHAPES) {
  test(`${id}: the row stays running after the shell has gone, and Stop ends what it left`, async () => {
    await waitFor(() => s.execute((c) => !!document.querySelector(c), row(id)), { what: "row" });
    await s.click(`${row(id)} [data-testid="sv-power"]`);
    const pid = await pidIn(`${id}.pid`);
    await waitFor(async () => (await attr(row(id), "data-state")) === "on" || null, { what: "row on" });
    // Two refreshes of the panel later, the shell is long gone and the child lives on.
    await sleep(5500);
    assert.ok(alive(pid));
    assert.equal(await attr(row(id), "data-state"), "on");
    const st = (await s.invoke("services_status", { projectId: site.id, services: (await s.invoke("services_read", { projectId: site.id })).value.filter((x) => x.id === id) })).value[0];
    assert.equal(st.running, true);
    await s.click(`${row(id)} [data-testid="sv-power"]`);
    await waitFor(() => !alive(pid) || null, { what: "child ended" });
    await waitFor(async () => (await attr(row(id), "data-state")) === "off" || null, { what: "row off" });
  });
}

test("a declared port another program holds never shows the row on", async () => {
  const seen = new Set();
  await s.click(`${row("taken")} [data-testid="sv-power"]`);
  // The command gives up after 2 s of its own; a busy machine stretches that.
  const until = Date.now() + 60000;
  while (Date.now() < until) {
    seen.add(await attr(row("taken"), "data-state"));
    if (seen.has("err")) break;
    await sleep(100);
  }
  assert.ok(seen.has("err"), JSON.stringify([...seen]));
  assert.ok(!seen.has("on"), JSON.stringify([...seen]));
});

test("a running service whose port another program holds says so on its row", async () => {
  const said = `Another program holds port ${heldPort}`;
  await s.click(`${row("squat")} [data-testid="sv-power"]`);
  await waitFor(async () => (await s.execute((c) => document.querySelector(c)?.textContent ?? null, `${row("squat")} [data-testid="sv-port-taken"]`)) === said, { what: "port notice" });
  await eventually(async () => {
    assert.equal(await attr(row("squat"), "data-state"), "wait");
    assert.equal(await attr(`${row("squat")} [data-testid="sv-open"]`, "title"), said);
  });
  await s.click(`${row("squat")} [data-testid="sv-power"]`);
  await waitFor(async () => (await attr(row("squat"), "data-state")) === "off" || null, { what: "row off" });
});
