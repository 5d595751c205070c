// The task board with 300 tasks (250 top-level, 50 sub-tasks), in the real program under Xvfb,
// beside the same board with one card (the floor), in the same run:
//   first paint: navigation start to the painted card grid (median, p90 of PM_BENCH_RUNS reloads);
//   change:      "tasks://changed" (one task's state set through the bridge) to the painted,
//                re-sorted grid (median, p90 of PM_BENCH_CHANGES), split into the list's answer,
//                the page's own script time (answer to committed cards: sorting and React) and
//                layout and paint; and the cards whose elements changed (only the changed one).
// The page marks these moments with User Timing (pm:tasks-changed, pm:tasks-answer, pm:cards,
// pm:cards-painted); a PerformanceObserver installed after each load collects them.
import fs from "node:fs";
import path from "node:path";
import { makeEnv, seedProjects } from "../e2e/lib/env.mjs";
import { startProgram } from "../e2e/lib/program.mjs";
import { sleep, waitFor } from "../e2e/lib/webdriver.mjs";

const RUNS = Number(process.env.PM_BENCH_RUNS || 10);
const CHANGES = Number(process.env.PM_BENCH_CHANGES || 30);
const quantile = (xs, q) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * q))];
const fmt = (xs) => `median ${quantile(xs, 0.5).toFixed(1)} ms, p90 ${quantile(xs, 0.9).toFixed(1)} ms`;
const stamp = (n) => new Date(Date.UTC(2031, 0, 1, 8, 0, 0) + n * 1000).toISOString().slice(0, 19);
const STATES = ["en_attente", "a_valider", "cadrage", "terminee", "echouee", "bloquee"];

const env = makeEnv();
const [big, small] = seedProjects(env, ["Board 300", "Board 1"]);
fs.writeFileSync(path.join(env.config, "prefs.json"), JSON.stringify({ personName: "Ada" }));
const program = await startProgram(env, { ready: () => !!document.querySelector('[data-testid="launcher"]'), what: "launcher" });
const { s } = program;

async function fill(project, count, kids) {
  const ids = [];
  for (let i = 0; i < count; i++) {
    const id = `20310101${String(100000 + i).slice(1)}0`;
    const parent = i >= count - kids ? ids[(i * 7) % (count - kids)] : null;
    const r = await s.invoke("task_create", {
      projectId: project.id, title: `Task number ${i} with a title of usual length`, request: `Do thing ${i}`,
      parent, capture: null, shot: null, stamp: stamp(i), id,
    });
    if (!r.value) throw new Error(JSON.stringify(r));
    const state = STATES[i % STATES.length];
    if (state !== "en_attente") await s.invoke("task_set_state", { projectId: project.id, id, state, stamp: stamp(i) });
    ids.push(id);
  }
  return ids.slice(0, count - kids);
}

// Collects the page's marks from now on, and which cards' elements change.
const observe = () =>
  s.execute(() => {
    window.__marks = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__marks.push([e.name, e.startTime]);
    }).observe({ type: "mark", buffered: true });
    window.__touched = new Set();
    new MutationObserver((records) => {
      for (const r of records) {
        const card = (r.target.nodeType === 1 ? r.target : r.target.parentElement)?.closest?.(".tc-card");
        if (card) window.__touched.add(card.getAttribute("data-testid"));
      }
    }).observe(document.querySelector(".ws-cards") ?? document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    return true;
  });
const marks = () => s.execute(() => window.__marks);

async function openBoard(project) {
  await s.execute((id) => localStorage.setItem(`mode:${id}`, "board"), project.id);
  await s.click(`[data-testid="project-${project.id}"]`);
  await waitFor(() => s.execute(() => !!document.querySelector(".ws-cards .tc-card")), { what: "cards" });
  return s.url();
}

async function measure(project, url, topIds) {
  const first = [];
  for (let i = 0; i <= RUNS; i++) {
    await s.navigate(url);
    await waitFor(() => s.execute(() => performance.getEntriesByName("pm:cards-painted").length > 0), { interval: 20, what: "painted" });
    const t = await s.execute(() => performance.getEntriesByName("pm:cards-painted")[0].startTime);
    if (i > 0) first.push(t); // the first load warms the caches
  }
  await sleep(500);
  await observe();
  const total = [], answer = [], script = [], paint = [], touched = [];
  for (let i = 0; i < CHANGES; i++) {
    await s.execute(() => {
      window.__marks = [];
      window.__touched.clear();
    });
    const id = topIds[(i * 37) % topIds.length];
    const state = i % 2 ? "a_valider" : "echouee";
    await s.invoke("task_set_state", { projectId: project.id, id, state, stamp: stamp(10000 + i) });
    const m = await waitFor(async () => {
      const got = await marks();
      return got.some(([n]) => n === "pm:cards-painted") && got;
    }, { interval: 10, what: "repaint" });
    await sleep(50);
    const at = (name) => m.find(([n]) => n === name)?.[1];
    total.push(at("pm:cards-painted") - at("pm:tasks-changed"));
    answer.push(at("pm:tasks-answer") - at("pm:tasks-changed"));
    script.push(at("pm:cards") - at("pm:tasks-answer"));
    paint.push(at("pm:cards-painted") - at("pm:cards"));
    touched.push(await s.execute(() => window.__touched.size));
  }
  return { first, total, answer, script, paint, touched };
}

try {
  const bigTop = await fill(big, 300, 50);
  const smallTop = await fill(small, 1, 0);
  const launcher = await s.url();
  const bigUrl = await openBoard(big);
  const cards = await s.execute(() => document.querySelectorAll(".ws-cards .tc-card").length);
  const a = await measure(big, bigUrl, bigTop);
  // The one-card board, in the same window and run.
  await s.navigate(launcher);
  await waitFor(() => s.execute(() => !!document.querySelector('[data-testid="launcher"]')), { what: "launcher" });
  const smallUrl = await openBoard(small);
  const b = await measure(small, smallUrl, smallTop);
  console.log(`board: ${cards} cards drawn of 300 tasks (250 top-level); floor: 1 card`);
  console.log(`  first paint          ${fmt(a.first)}   | floor ${fmt(b.first)}`);
  console.log(`  change to paint      ${fmt(a.total)}   | floor ${fmt(b.total)}`);
  console.log(`    list answer        ${fmt(a.answer)}   | floor ${fmt(b.answer)}`);
  console.log(`    page script        ${fmt(a.script)}   | floor ${fmt(b.script)}`);
  console.log(`    layout and paint   ${fmt(a.paint)}   | floor ${fmt(b.paint)}`);
  console.log(`  cards changed per change: median ${quantile(a.touched, 0.5)}, max ${Math.max(...a.touched)}`);
} finally {
  await program.stop();
  env.cleanup();
}
