// The bottom bar under a flood, in the real program under Xvfb: a service printing 2,000
// coloured lines a second (16, 256 and RGB colours, links, paths, numbers; bench/flood.py) for
// PM_BENCH_SECONDS (60; 600 for the heap over 10 minutes) shown in both panes of a split bar,
// beside the same with a service printing one line a second (the floor), in the same run:
//   poll answer to paint: a pane's answer with new lines (pm:log-answer) to the painted frame
//                         (pm:log-painted), median and p90;
//   frame gaps:           between animation frames, median, p90 and the longest;
//   key to paint:         a key typed in the main conversation's input to the painted frame;
//   heap growth:          the web process's resident memory, end minus start, and every 30 s
//                         (a leak keeps climbing; WebKit's heap rises and falls with its
//                         collections), beside the page's element count at start and end.
// One run of 300 s: the flood's resident memory swung between 68 and 223 MB above its start
// (166 at the end) with no upward trend, 1,551 elements at start and 1,549 at the end; the
// floor's rose to 107 MB as its buffer filled to 300 lines.
// Three runs of 30 s each, load 45-59: frame gaps p99 41 / 51 / 38 ms under the flood beside
// 31 / 34 / 34 ms for the floor (before the panes drew fewer rich lines and laid out only the plain
// block next to the view: 298 / 362 ms beside 78 / 81 at load 43-63, 88 beside 25 at load 12-18);
// answer to commit 21-27 ms median (was 63-177).
// The parse of 400 lines beside one regular expression is bench/log_lines.sh.
import fs from "node:fs";
import path from "node:path";
import { makeEnv, root, seedProjects } from "../e2e/lib/env.mjs";
import { rssKb, startProgram, webProcesses } from "../e2e/lib/program.mjs";
import { sleep, waitFor } from "../e2e/lib/webdriver.mjs";

const SECONDS = Number(process.env.PM_BENCH_SECONDS || 60);
const quantile = (xs, q) => (xs.length ? [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * q))] : NaN);
const fmt = (xs) => `median ${quantile(xs, 0.5).toFixed(1)} ms, p90 ${quantile(xs, 0.9).toFixed(1)} ms (${xs.length})`;

const env = makeEnv();
const [project] = seedProjects(env, ["Logs"]);
fs.writeFileSync(path.join(env.config, "prefs.json"), JSON.stringify({ personName: "Ada" }));
const flood = path.join(root, "bench", "flood.py");
const services = [
  { id: "flood", name: "Flood", dir: "", command: `exec python3 -u '${flood}' 2000`, port: null, description: "", kind: "service", locks: [] },
  { id: "trickle", name: "Trickle", dir: "", command: `exec python3 -u '${flood}' 1`, port: null, description: "", kind: "service", locks: [] },
];
const program = await startProgram(env, { ready: () => !!document.querySelector('[data-testid="launcher"]'), what: "launcher" });
const { s } = program;

async function run(id) {
  await s.invoke("service_start", { projectId: project.id, service: services.find((x) => x.id === id) });
  // Its output in a tab of the bar, then the bar split in two: the same tab in both panes.
  const output = `[data-testid="sv-row-${id}"] [data-testid="sv-output"]`;
  await waitFor(() => s.execute((c) => !!document.querySelector(c), output), { what: "the service's row" });
  await s.execute((c) => document.querySelector(c).click(), output);
  await waitFor(() => s.execute(() => document.querySelectorAll('[data-testid="log-body"]').length === 1), { what: "pane" });
  await s.execute(() => document.querySelector('.bb-tools button[aria-label="Split in two"]').click());
  await waitFor(() => s.execute(() => document.querySelectorAll('[data-testid="log-body"]').length === 2), { what: "two panes" });
  await sleep(2000);
  const web = webProcesses(await program.driver.browserPid());
  const rssStart = web.reduce((n, p) => n + rssKb(p), 0);
  await s.execute(() => {
    const w = (window.__bench = { marks: [], frames: [], keys: [] });
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) if (e.name.startsWith("pm:log-")) w.marks.push([e.name, e.startTime]);
    }).observe({ type: "mark" });
    const loop = (t) => {
      if (w.stop) return;
      w.frames.push(t);
      requestAnimationFrame(loop);
    };
    requestAnimationFrame(loop);
    const input = document.querySelector('[data-testid="composer-input"]');
    input.addEventListener("keydown", () => {
      const t0 = performance.now();
      requestAnimationFrame(() => setTimeout(() => w.keys.push(performance.now() - t0), 0));
    });
  });
  const nodes = () => s.execute(() => document.getElementsByTagName("*").length);
  const nodesStart = await nodes();
  const begin = Date.now();
  const end = begin + SECONDS * 1000;
  // The resident memory every 30 s: a leak keeps climbing, a heap settling flattens out.
  const curve = [];
  let next = begin + 30000;
  let typed = 0;
  while (Date.now() < end) {
    await s.type('[data-testid="composer-input"]', typed % 40 === 39 ? "\uE003".repeat(39) : "a");
    typed++;
    await sleep(250);
    if (Date.now() >= next) {
      curve.push([Math.round((Date.now() - begin) / 1000), web.reduce((n, p) => n + rssKb(p), 0) - rssStart]);
      next += 30000;
    }
  }
  const nodesEnd = await nodes();
  const w = await s.execute(() => {
    window.__bench.stop = true;
    return window.__bench;
  });
  const rssEnd = web.reduce((n, p) => n + rssKb(p), 0);
  await s.invoke("service_stop", { projectId: project.id, serviceId: id });
  // Each answer with new lines is committed (pm:log-lines) and painted once, pane after pane,
  // in order; a paint with no answer before it (the one under way at the start) is left out.
  const toPaint = [], script = [];
  const waiting = [], committed = [];
  for (const [name, t] of w.marks) {
    if (name === "pm:log-answer") waiting.push(t);
    else if (name === "pm:log-lines" && waiting.length) committed.push([waiting.shift(), t]);
    else if (name === "pm:log-painted" && committed.length) {
      const [a, c] = committed.shift();
      toPaint.push(t - a);
      script.push(c - a);
    }
  }
  const gaps = w.frames.slice(1).map((t, i) => t - w.frames[i]);
  // A fresh bar for the next run.
  await s.execute((pid) => {
    localStorage.removeItem(`bottom:layout:${pid}`);
    location.reload();
  }, project.id);
  await waitFor(() => s.execute(() => !!document.querySelector('[data-testid="composer-input"]') && !!document.querySelector('[data-testid="sv-row-flood"]')), { what: "workspace" });
  return { toPaint, script, gaps, keys: w.keys, heapKb: rssEnd - rssStart, curve, nodes: [nodesStart, nodesEnd] };
}

try {
  await s.invoke("services_write", { projectId: project.id, services });
  await s.execute((id) => localStorage.setItem(`mode:${id}`, "conversations"), project.id);
  await s.click(`[data-testid="project-${project.id}"]`);
  await waitFor(() => s.execute(() => !!document.querySelector('[data-testid="composer-input"]') && !!document.querySelector('[data-testid="sv-row-flood"]')), { what: "workspace" });
  const a = await run("flood");
  const b = await run("trickle");
  console.log(`bottom bar: ${SECONDS} s, both panes; 2,000 lines/s beside the floor (1 line/s)`);
  console.log(`  answer to paint   ${fmt(a.toPaint)}   | floor ${fmt(b.toPaint)}`);
  console.log(`    answer to commit (script) ${fmt(a.script)}   | floor ${fmt(b.script)}`);
  const gaps = (xs) => `${fmt(xs)}, p99 ${quantile(xs, 0.99).toFixed(1)} ms, longest ${Math.max(...xs).toFixed(0)} ms`;
  console.log(`  frame gaps        ${gaps(a.gaps)}   | floor ${gaps(b.gaps)}`);
  console.log(`  key to paint      ${fmt(a.keys)}   | floor ${fmt(b.keys)}`);
  console.log(`  web process RSS growth ${(a.heapKb / 1024).toFixed(1)} MB   | floor ${(b.heapKb / 1024).toFixed(1)} MB`);
  const curve = (r) => r.curve.map(([t, kb]) => `${t} s ${(kb / 1024).toFixed(0)}`).join(", ");
  console.log(`    by 30 s (MB above start): ${curve(a)}   | floor ${curve(b)}`);
  console.log(`  page elements, start → end ${a.nodes.join(" → ")}   | floor ${b.nodes.join(" → ")}`);
} finally {
  for (const id of ["flood", "trickle"]) await s.invoke("service_stop", { projectId: project.id, serviceId: id }).catch(() => {});
  await program.stop();
  env.cleanup();
}
