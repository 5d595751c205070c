// Shell benchmarks under Xvfb, medians of 10 runs, each beside its floor:
//   start-up: process start to the launcher page's first paint (two animation frames after load),
//             floor: the same for a bare GTK window with one WebKitGTK view, with WebKit's default
//             compositing and without it (as the program paints on a machine without a GPU);
//   bridge:   round trip of `list_projects` through window.__PM__.invoke, 1,000 calls per run;
//   memory:   resident memory (VmRSS) of the program's own process with the launcher open,
//             floor: the bare window's process. Web processes are listed apart.
//   filter:   a filter keystroke to the next paint with 500 projects (alternately narrowing to a
//             few rows and widening back to all), floor: the same with one project. Measured
//             under the driver, which keeps compositing, and without compositing.
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { Driver, waitFor, sleep } from "../e2e/lib/webdriver.mjs";
import { binary, makeEnv, root, seedProjects } from "../e2e/lib/env.mjs";
import { rssKb } from "../e2e/lib/program.mjs";

const RUNS = Number(process.env.PM_BENCH_RUNS || 10);
const bare = path.join(root, "build", "bench", "pm_bench_bare_window");
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const children = (pid) =>
  fs.readdirSync("/proc").filter((n) => /^\d+$/.test(n)).filter((n) => {
    try {
      const st = fs.readFileSync(`/proc/${n}/stat`, "utf8");
      return Number(st.slice(st.lastIndexOf(")") + 2).split(" ")[1]) === pid;
    } catch {
      return false;
    }
  }).map(Number);

async function stop(proc) {
  if (proc.exitCode !== null) return;
  proc.kill("SIGTERM");
  await new Promise((r) => proc.once("exit", r));
}

// One start of the program: ms to first paint, and RSS of its own process 2 s later. The runs
// share one user's folders, as successive starts do (the very first start also creates the web
// view's storage; it is the warm-up run and is not counted).
// The user has a name: the figure is the launcher's, not the onboarding card's (which also asks
// for the tools' versions at once).
const shared = makeEnv();
fs.writeFileSync(path.join(shared.config, "prefs.json"), JSON.stringify({ personName: "Bench" }));
async function programRun() {
  const env = shared;
  const probe = path.join(env.dir, "probe");
  fs.rmSync(probe, { force: true });
  const t0 = Date.now();
  const proc = spawn(binary, [], { env: { ...env.vars, PM_STARTUP_PROBE: probe }, stdio: "ignore" });
  const painted = await waitFor(() => fs.existsSync(probe) && Number(fs.readFileSync(probe, "utf8").split(" ")[1]),
    { interval: 5, what: "first paint" });
  await sleep(2000);
  const rss = rssKb(proc.pid);
  const web = children(proc.pid).reduce((sum, pid) => sum + rssKb(pid), 0);
  await stop(proc);
  return { start: painted - t0, rss, web };
}

async function bareRun(args = []) {
  const t0 = Date.now();
  const proc = spawn(bare, args, { stdio: ["ignore", "pipe", "ignore"] });
  let out = "";
  proc.stdout.on("data", (d) => (out += d));
  const painted = await waitFor(() => Number(/painted (\d+)/.exec(out)?.[1]), { interval: 5, what: "bare paint" });
  await sleep(2000);
  const rss = rssKb(proc.pid);
  const web = children(proc.pid).reduce((sum, pid) => sum + rssKb(pid), 0);
  await stop(proc);
  return { start: painted - t0, rss, web };
}

async function bridgeRuns() {
  const env = makeEnv();
  const driver = await Driver.start(env.vars);
  const s = await driver.newSession(binary);
  await waitFor(() => s.execute(() => !!window.__PM__), { what: "page" });
  const runs = [];
  for (let i = 0; i <= RUNS; i++) {
    const r = await s.executeAsync(async () => {
      const times = [];
      const begin = performance.now();
      for (let k = 0; k < 1000; k++) {
        const t = performance.now();
        await window.__PM__.invoke("list_projects", {});
        times.push(performance.now() - t);
      }
      times.sort((a, b) => a - b);
      return { p50: times[499], p99: times[989], mean: (performance.now() - begin) / 1000 };
    });
    if (i > 0) runs.push(r.value);  // the first run warms up
  }
  await s.close();
  await driver.stop();
  env.cleanup();
  return runs;
}

// Keystrokes typed into the filter of a launcher holding `count` projects; each waits for the
// paint of the one before. Typed through the page's own input event (WebDriver's typing costs
// more than the page's work and would blur the figure).
async function filterRun(count, vars = {}) {
  const env = makeEnv();
  Object.assign(env.vars, vars);
  fs.writeFileSync(path.join(env.config, "prefs.json"), JSON.stringify({ personName: "Bench" }));
  seedProjects(env, Array.from({ length: count }, (_, i) => ({ name: `project-${i}`, lastOpenedAt: Date.now() - i * 1000 })));
  const driver = await Driver.start(env.vars);
  const s = await driver.newSession(binary);
  await waitFor(() => s.execute((n) => document.querySelectorAll(".lch-cell").length === n, count), { what: "cells" });
  const r = await s.executeAsync(async () => {
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
    const times = [];
    for (let i = 0; i < 41; i++) {
      // Found again each time: a list reloaded meanwhile (the window gaining focus) may redraw it.
      const field = document.querySelector(".lch-filter");
      const t0 = performance.now();
      setter.call(field, i % 2 ? "" : "9");
      field.dispatchEvent(new Event("input", { bubbles: true }));
      await new Promise((res) => requestAnimationFrame(() => requestAnimationFrame(res)));
      if (i > 0) times.push(performance.now() - t0);
    }
    times.sort((a, b) => a - b);
    return times[times.length >> 1];
  });
  await s.close();
  await driver.stop();
  env.cleanup();
  return r.value;
}

// PM_BENCH_ONLY=start (start-up and memory) or filter runs one part alone.
const only = process.env.PM_BENCH_ONLY || "";
const program = [], floor = [], floorFlat = [];
if (only !== "filter") {
  await programRun();
  if (fs.existsSync(bare)) await bareRun();
  for (let i = 0; i < RUNS; i++) {
    program.push(await programRun());
    if (fs.existsSync(bare)) floor.push(await bareRun());
    if (fs.existsSync(bare)) floorFlat.push(await bareRun(["--no-compositing"]));
  }
}
shared.cleanup();
const bridge = only ? [] : await bridgeRuns();
const filter500 = [], filter1 = [], flat500 = [], flat1 = [];
const flat = { WEBKIT_DISABLE_COMPOSITING_MODE: "1" };
for (let i = 0; i < (only === "start" ? 0 : Math.min(RUNS, 5)); i++) {
  filter500.push(await filterRun(500));
  filter1.push(await filterRun(1));
  flat500.push(await filterRun(500, flat));
  flat1.push(await filterRun(1, flat));
}
const mb = (kb) => (kb / 1024).toFixed(1);
if (program.length) console.log(`start to first paint: median ${median(program.map((r) => r.start))} ms (target < 800)` +
  (floor.length ? `; floor (bare WebKitGTK window) ${median(floor.map((r) => r.start))} ms, ` +
    `without compositing ${median(floorFlat.map((r) => r.start))} ms` : ""));
if (bridge.length) console.log(`bridge round trip (list_projects, 1,000 calls): p50 ${median(bridge.map((r) => r.p50)).toFixed(3)} ms, ` +
  `p99 ${median(bridge.map((r) => r.p99)).toFixed(3)} ms, mean ${median(bridge.map((r) => r.mean)).toFixed(3)} ms ` +
  "(targets p50 < 1 ms, p99 < 5 ms; the page's clock has a 1 ms resolution)");
if (program.length) console.log(`resident memory, own process: median ${mb(median(program.map((r) => r.rss)))} MB (target < 60)` +
  (floor.length ? `; floor (bare WebKitGTK window) ${mb(median(floor.map((r) => r.rss)))} MB` : ""));
if (program.length) console.log(`web processes (not counted above): program ${mb(median(program.map((r) => r.web)))} MB` +
  (floor.length ? `, bare window ${mb(median(floor.map((r) => r.web)))} MB, ` +
    `without compositing ${mb(median(floorFlat.map((r) => r.web)))} MB` : ""));
if (filter500.length) console.log(`filter keystroke to next paint, 500 projects: median ${median(filter500).toFixed(1)} ms; ` +
  `floor (one project) ${median(filter1).toFixed(1)} ms; without compositing ${median(flat500).toFixed(1)} ms, ` +
  `floor ${median(flat1).toFixed(1)} ms`);
