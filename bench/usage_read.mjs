// The program's own first `usage_read`, as the page calls it, beside `cat` of the same files in
// the same run. Over 200 agent session logs (about 659 MB, bench/usage_logs.mjs), under Xvfb, for
// each of PM_BENCH_RUNS runs (3 by default): the page cache warmed by a `cat` of the logs, the
// usage index removed, a fresh program opened on the project's board (its own start left to
// settle for 1.5 s, as a person's window would be), then
//   floor:       `cat` of the logs to /dev/null, timed from this script, just before the read;
//   usage_read:  the call through window.__PM__.invoke, timed in the page (the bridge both ways
//                and the answer's decoding included);
//   floor after: `cat` again, just after.
// Each run prints the three figures, their ratio and the load average; then the medians.
// Run: bench/run.sh usage_read (build first with scripts/build.sh).
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { Driver, waitFor } from "../e2e/lib/webdriver.mjs";
import { binary, makeEnv, seedProjects } from "../e2e/lib/env.mjs";
import { LOGS, dashKey, writeLogs } from "./usage_logs.mjs";

const RUNS = Number(process.env.PM_BENCH_RUNS || 3);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const load = () => fs.readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ");

const env = makeEnv();
const [site] = seedProjects(env, ["App"]);
fs.writeFileSync(path.join(env.config, "prefs.json"), JSON.stringify({ personName: "Ada" }));
console.log("generating logs…");
const logFolder = path.join(env.home, ".claude", "projects", dashKey(site.path));
const bytes = writeLogs(logFolder);
const files = fs
  .readdirSync(logFolder)
  .filter((f) => f.endsWith(".jsonl"))
  .map((f) => path.join(logFolder, f));
console.log(`logs: ${(bytes / 1e6).toFixed(0)} MB in ${LOGS} files`);
const cacheFolder = path.join(env.dir, "cache");
const forgetIndex = () => {
  for (const id of fs.readdirSync(cacheFolder)) fs.rmSync(path.join(cacheFolder, id, "usage"), { recursive: true, force: true });
};

function cat() {
  const t0 = process.hrtime.bigint();
  const r = spawnSync("sh", ["-c", 'cat "$@" > /dev/null', "cat", ...files]);
  if (r.status !== 0) throw new Error(`cat failed: ${r.stderr}`);
  return Number(process.hrtime.bigint() - t0) / 1e6;
}

async function start() {
  const driver = await Driver.start(env.vars);
  const s = await driver.newSession(binary);
  await waitFor(() => s.execute(() => !!document.querySelector('[data-testid="launcher"]')), { what: "launcher" });
  await s.execute((id) => localStorage.setItem(`mode:${id}`, "board"), site.id);
  await s.click(`[data-testid="project-${site.id}"]`);
  await waitFor(() => s.execute(() => !!document.querySelector(".ws-board")), { what: "workshop" });
  await new Promise((r) => setTimeout(r, 1500));
  return { driver, s };
}

async function usageRead(s) {
  const { value, error } = await s.executeAsync(async (id) => {
    const t0 = performance.now();
    const u = await window.__PM__.invoke("usage_read", { projectId: id });
    return { ms: performance.now() - t0, messages: u.total.messages };
  }, site.id);
  if (error) throw new Error(error);
  return value;
}

const before = [], reads = [], after = [];
cat();
for (let i = 0; i < RUNS; i++) {
  forgetIndex();
  cat();  // warm again: the program's start may have pushed pages out
  const p = await start();
  before.push(cat());
  const r = await usageRead(p.s);
  reads.push(r.ms);
  after.push(cat());
  await p.s.close();
  await p.driver.stop();
  const floor = Math.min(before[i], after[i]);
  console.log(
    `run ${i + 1}: usage_read ${r.ms.toFixed(0)} ms (${r.messages} replies); cat ${before[i].toFixed(0)} ms before, ${after[i].toFixed(0)} ms after; ${(r.ms / floor).toFixed(2)}× the faster cat; load ${load()}`,
  );
}
const m = (xs) => median(xs).toFixed(0);
console.log(`median of ${RUNS}: usage_read ${m(reads)} ms; cat ${m(before)} ms before, ${m(after)} ms after`);
env.cleanup();
