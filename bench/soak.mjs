// The bottom bar over a long run, in the real program under Xvfb: a service printing 2,000
// coloured lines a second (bench/flood.py) shown in both panes of a split bar for
// PM_SOAK_SECONDS (600), then the floor, a service printing one line a second, for
// PM_SOAK_FLOOR_SECONDS (the same by default). Reported for each:
//   web process crashes: the program's log lines about a crashed web process, and whether the
//                        page's web process is still the one of the start;
//   web memory:          the web processes' resident memory every 30 s, and the end against
//                        minute 2 (the target: within 10 %).
// The page is painted as it is for a user on a machine without a GPU render node (compositing
// off, which the program chooses there by itself); PM_SOAK_COMPOSITING=1 keeps the driven
// program's compositing instead.
import fs from "node:fs";
import path from "node:path";
import { makeEnv, root, seedProjects } from "../e2e/lib/env.mjs";
import { rssKb, startProgram, webProcesses } from "../e2e/lib/program.mjs";
import { sleep, waitFor } from "../e2e/lib/webdriver.mjs";

const SECONDS = Number(process.env.PM_SOAK_SECONDS || 600);
const FLOOR_SECONDS = Number(process.env.PM_SOAK_FLOOR_SECONDS || SECONDS);

const env = makeEnv(process.env.PM_SOAK_COMPOSITING ? {} : { WEBKIT_DISABLE_COMPOSITING_MODE: "1" });
const [project] = seedProjects(env, ["Logs"]);
fs.writeFileSync(path.join(env.config, "prefs.json"), JSON.stringify({ personName: "Ada" }));
const flood = path.join(root, "bench", "flood.py");
const services = [
  { id: "flood", name: "Flood", dir: "", command: `exec python3 -u '${flood}' 2000`, port: null, description: "", kind: "service", locks: [] },
  { id: "trickle", name: "Trickle", dir: "", command: `exec python3 -u '${flood}' 1`, port: null, description: "", kind: "service", locks: [] },
];
const program = await startProgram(env, { ready: () => !!document.querySelector('[data-testid="launcher"]'), what: "launcher" });
const { s } = program;
const crashes = () => (env.logText().match(/processus web (planté|à court de mémoire|arrêté)/g) ?? []).length;

async function run(id, seconds) {
  await s.invoke("service_start", { projectId: project.id, service: services.find((x) => x.id === id) });
  await s.execute((c) => document.querySelector(c).click(), `[data-testid="sv-row-${id}"] [data-testid="sv-output"]`);
  await waitFor(() => s.execute(() => document.querySelectorAll('[data-testid="log-body"]').length === 1), { what: "pane" });
  await s.execute(() => document.querySelector('.bb-tools button[aria-label="Split in two"]').click());
  await waitFor(() => s.execute(() => document.querySelectorAll('[data-testid="log-body"]').length === 2), { what: "two panes" });
  const browser = await program.driver.browserPid();
  const webStart = webProcesses(browser);
  const crashesStart = crashes();
  const begin = Date.now();
  const curve = [];
  for (let next = begin + 30000; next <= begin + seconds * 1000; next += 30000) {
    await sleep(Math.max(0, next - Date.now()));
    const web = webProcesses(browser);
    curve.push([Math.round((Date.now() - begin) / 1000), web.reduce((n, p) => n + rssKb(p), 0)]);
  }
  const webEnd = webProcesses(browser);
  const panes = await s.execute(() => document.querySelectorAll('[data-testid="log-body"]').length).catch(() => -1);
  await s.invoke("service_stop", { projectId: project.id, serviceId: id });
  await s.execute((pid) => {
    localStorage.removeItem(`bottom:layout:${pid}`);
    sessionStorage.clear();
    location.reload();
  }, project.id);
  await waitFor(() => s.execute(() => !!document.querySelector('[data-testid="sv-row-flood"]')), { what: "workspace" });
  const at2 = (curve.find(([t]) => t >= 120) ?? curve[0])?.[1] ?? 0;
  const end = curve.length ? curve[curve.length - 1][1] : 0;
  return { curve, at2, end, crashes: crashes() - crashesStart, sameWeb: JSON.stringify(webStart) === JSON.stringify(webEnd), panes };
}

try {
  await s.invoke("services_write", { projectId: project.id, services });
  await s.execute((id) => localStorage.setItem(`mode:${id}`, "board"), project.id);
  await s.click(`[data-testid="project-${project.id}"]`);
  await waitFor(() => s.execute(() => !!document.querySelector('[data-testid="sv-row-flood"]')), { what: "workspace" });
  const a = await run("flood", SECONDS);
  const b = await run("trickle", FLOOR_SECONDS);
  const mb = (kb) => (kb / 1024).toFixed(0);
  const line = (name, r, secs) =>
    `  ${name} (${secs} s): crashes ${r.crashes}, same web processes ${r.sameWeb}, panes at the end ${r.panes}; ` +
    `web RSS at 2 min ${mb(r.at2)} MB, at the end ${mb(r.end)} MB (${(((r.end - r.at2) / r.at2) * 100).toFixed(1)} %)`;
  console.log(`soak: the bottom bar split in two, ${process.env.PM_SOAK_COMPOSITING ? "compositing on" : "compositing off (no GPU)"}`);
  console.log(line("2,000 lines/s", a, SECONDS));
  console.log(`    by 30 s (MB): ${a.curve.map(([t, kb]) => `${t} s ${mb(kb)}`).join(", ")}`);
  console.log(line("floor, 1 line/s", b, FLOOR_SECONDS));
  console.log(`    by 30 s (MB): ${b.curve.map(([t, kb]) => `${t} s ${mb(kb)}`).join(", ")}`);
} finally {
  for (const id of ["flood", "trickle"]) await s.invoke("service_stop", { projectId: project.id, serviceId: id }).catch(() => {});
  await program.stop();
  env.cleanup();
}
