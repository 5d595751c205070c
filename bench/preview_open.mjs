// Preview windows under Xvfb, medians of 10 runs:
//   first window: `open_preview` called from the launcher's page to the previewed page's first
//                 paint (two animation frames after its load), each run for a project that has
//                 had no window yet (its browser profile is created too);
//   new tab:      `preview_tab_open` in that open window to the new page's first paint;
//   floor:        process start to first paint of the bare WebKitGTK window of bench/.
// Each with WebKit's compositing (kept under the driver) and without it (as the program paints
// on a machine without a GPU render node, this one included).
// The page reports its paint to the loopback server that serves it; both ends read the same
// clock (Date.now() in the launcher's page and in the previewed page).
import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { waitFor } from "../e2e/lib/webdriver.mjs";
import { makeEnv, root, seedProjects } from "../e2e/lib/env.mjs";
import { startProgram } from "../e2e/lib/program.mjs";

const RUNS = Number(process.env.PM_BENCH_RUNS || 10);
const bare = path.join(root, "build", "bench", "pm_bench_bare_window");
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const painted = new Map();  // run name → epoch ms of the page's first paint
const server = http.createServer((req, res) => {
  const url = new URL(req.url, "http://x");
  if (req.method === "POST") {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", () => {
      painted.set(url.searchParams.get("run"), Number(body));
      res.writeHead(204).end();
    });
    return;
  }
  res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
  res.end(`<!doctype html><title>Bench</title><body style="margin:0;padding:40px;font:24px sans-serif;background:#0a0">
<h1>A project page</h1><p>Some text to lay out and paint.</p>
<script>addEventListener("load", () => requestAnimationFrame(() => requestAnimationFrame(() =>
  fetch("/painted?run=" + ${JSON.stringify(url.searchParams.get("run") ?? "")}, { method: "POST", body: String(Date.now()) }))));
</script></body>`);
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const page = (run) => `http://127.0.0.1:${server.address().port}/?run=${run}`;
const paintOf = (run) => waitFor(() => painted.get(run) ?? null, { interval: 2, what: `paint of ${run}` });

async function bareRun(args = []) {
  const t0 = Date.now();
  const proc = spawn(bare, args, { stdio: ["ignore", "pipe", "ignore"] });
  let out = "";
  proc.stdout.on("data", (d) => (out += d));
  const at = await waitFor(() => Number(/painted (\d+)/.exec(out)?.[1]), { interval: 2, what: "bare paint" });
  proc.kill("SIGTERM");
  await new Promise((r) => proc.once("exit", r));
  return at - t0;
}

// One program, RUNS + 1 projects (the first run warms up): each opens its window, then a tab.
async function programRuns(vars) {
  const env = makeEnv(vars);
  fs.writeFileSync(path.join(env.config, "prefs.json"), JSON.stringify({ personName: "Bench" }));
  const projects = seedProjects(env, Array.from({ length: RUNS + 1 }, (_, i) => `site-${i}`));
  const program = await startProgram(env);
  const s = program.s;
  // Called in the launcher's page: the time just before the call, read on the page's clock.
  const timed = (command, args) =>
    s.executeAsync(async (c, a) => {
      const t0 = Date.now();
      await window.__PM__.invoke(c, a);
      return t0;
    }, command, args).then((r) => {
      if (r.error) throw new Error(`${command}: ${r.error}`);
      return r.value;
    });
  const first = [], tab = [];
  const tag = vars.WEBKIT_DISABLE_COMPOSITING_MODE ? "f" : "c";
  for (let i = 0; i <= RUNS; i++) {
    const project = projects[i];
    const label = `preview-${project.id}`;
    const t0 = await timed("open_preview", { url: page(`${tag}w${i}`), title: project.name, projectId: project.id });
    const t1 = (await paintOf(`${tag}w${i}`)) - t0;
    const t2 = await timed("preview_tab_open", { label, url: page(`${tag}t${i}`), projectId: project.id });
    const t3 = (await paintOf(`${tag}t${i}`)) - t2;
    const { value: tabs } = await s.invoke("preview_tabs", { label });
    for (const t of tabs ?? []) await s.invoke("preview_tab_close", { label, id: t.id });
    if (i === 0) continue;
    first.push(t1);
    tab.push(t3);
  }
  await program.stop();
  env.cleanup();
  return { first: median(first), tab: median(tab) };
}

// Under the driver, views keep compositing; without a GPU the program paints without it.
const composited = await programRuns({});
const flat = await programRuns({ WEBKIT_DISABLE_COMPOSITING_MODE: "1" });
const floor = [], floorFlat = [];
if (fs.existsSync(bare)) {
  await bareRun();
  for (let i = 0; i < RUNS; i++) {
    floor.push(await bareRun());
    floorFlat.push(await bareRun(["--no-compositing"]));
  }
}
server.close();

const floorText = floor.length
  ? `; floor (bare WebKitGTK window, process start to first paint) ${median(floor)} ms, without compositing ${median(floorFlat)} ms`
  : "";
console.log(`open_preview to the page's first paint, first window: median ${composited.first} ms, ` +
  `without compositing ${flat.first} ms (target < 1000)${floorText}`);
console.log(`preview_tab_open to the page's first paint, new tab: median ${composited.tab} ms, ` +
  `without compositing ${flat.tab} ms (target < 300)`);
