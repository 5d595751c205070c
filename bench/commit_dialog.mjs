// The commit dialog with 22,000 changed files, in the real program under Xvfb, beside the same
// dialog with one change (the floor), in the same run:
//   opening: the press on "Approve and commit" to the painted dialog with its changes and its
//            button's count (median, p90 of PM_BENCH_RUNS openings), git_repos included;
//   untick:  a press on a change's box (or on it again) to the painted button's new count
//            (median, p90 of PM_BENCH_PICKS presses), some of them after scrolling the list;
//   commit:  the press on the commit button to the task closed (once: it commits the changes);
// with git_repos alone, the rows drawn, and the machine's load (1-minute average) beside each.
import fs from "node:fs";
import path from "node:path";
import { makeEnv, seedProjects } from "../e2e/lib/env.mjs";
import { startProgram } from "../e2e/lib/program.mjs";
import { dataFolder, git, gitIdentity } from "../e2e/lib/git.mjs";
import { sleep, waitFor } from "../e2e/lib/webdriver.mjs";

const RUNS = Number(process.env.PM_BENCH_RUNS || 7);
const PICKS = Number(process.env.PM_BENCH_PICKS || 20);
const quantile = (xs, q) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * q))];
const fmt = (xs) => `median ${quantile(xs, 0.5).toFixed(1)} ms, p90 ${quantile(xs, 0.9).toFixed(1)} ms`;
const load = () => fs.readFileSync("/proc/loadavg", "utf8").split(" ")[0];

const env = makeEnv();
gitIdentity(env);
const [big, small] = seedProjects(env, ["Commit 22000", "Commit 1"]);
fs.writeFileSync(path.join(env.config, "prefs.json"), JSON.stringify({ personName: "Ada" }));
const TASK = "20300101100000";
const STAMP = "2030-01-01T10:00:00";

// A repository with one commit, then `count` new files in folders of 100, and a task to approve.
function project(p, count) {
  git(p.path, "init", "-q", "-b", "main");
  dataFolder(p.path);
  fs.writeFileSync(path.join(p.path, "README.md"), "# bench\n");
  git(p.path, "add", "-A");
  git(p.path, "commit", "-q", "-m", "First commit");
  for (let i = 0; i < count; i++) {
    const dir = path.join(p.path, "src", `module-${String(Math.floor(i / 100)).padStart(3, "0")}`);
    if (i % 100 === 0) fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(path.join(dir, `component-file-${String(i).padStart(5, "0")}.ts`), `export const n = ${i};\n`);
  }
  const tasks = path.join(p.path, ".pellow-marsk", "tasks");
  fs.mkdirSync(tasks, { recursive: true });
  fs.writeFileSync(
    path.join(tasks, `${TASK}.md`),
    `---\nid: ${TASK}\ntitle: Bench\nstate: a_valider\ncreated: ${STAMP}\nupdated: ${STAMP}\n---\n\n## Demande\n\nx\n\n## Rendu\n\nDone.\n`,
  );
  // The task file is a change too: committed, so that the counts are the files'.
  git(p.path, "add", "-A", ".pellow-marsk");
  git(p.path, "commit", "-q", "-m", "Task");
}

project(big, 22000);
project(small, 1);

const program = await startProgram(env, { ready: () => !!document.querySelector('[data-testid="launcher"]'), what: "launcher" });
const { s } = program;

// Presses `css` and answers the time until `done` holds, two frames later.
const timed = (css, done, arg) =>
  s.executeAsync(
    (css, done, arg) =>
      new Promise((resolve) => {
        // The page allows no evaluation of text: the two conditions are written here.
        const go = () => document.querySelector('[data-testid="commit-go"]');
        const test = (label) => (done === "open" ? !!go() && go().textContent === label && !!document.querySelector(".gd-change") : go().textContent === label);
        const t0 = performance.now();
        // A selector, or the text of one of the detail's buttons.
        const el = css.startsWith("[") ? document.querySelector(css) : [...document.querySelectorAll(".td-actions button")].find((b) => b.textContent === css);
        el.click();
        const check = () => {
          if (test(arg)) requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.now() - t0)));
          else requestAnimationFrame(check);
        };
        check();
      }),
    css,
    done,
    arg,
  );

async function measure(p, count) {
  await s.execute((id) => localStorage.setItem(`mode:${id}`, "board"), p.id);
  await s.click(`[data-testid="project-${p.id}"]`);
  await waitFor(() => s.execute((id) => !!document.querySelector(`[data-testid="card-${id}"]`), TASK), { what: "the task's card", timeout: 30000 });
  const open = [], loads = [];
  let drawn = 0;
  // The page groups the digits as its language (English here) does.
  const label = (n) => `Commiter ${n.toLocaleString("en-US")} fichier${n > 1 ? "s" : ""}`;
  for (let i = 0; i <= RUNS; i++) {
    await s.click(`[data-testid="card-${TASK}"]`);
    await waitFor(() => s.execute(() => [...document.querySelectorAll(".td-actions button")].some((b) => b.textContent === "Approve and commit")), { what: "detail" });
    const ms = (await timed("Approve and commit", "open", label(count))).value;
    if (i > 0) {
      open.push(ms); // the first opening warms the caches
      loads.push(load());
    }
    drawn = await s.execute(() => document.querySelectorAll(".gd-change").length);
    if (i < RUNS) {
      await s.execute(() => document.querySelector('.pm-modal [aria-label="Close"]').click());
      await waitFor(() => s.execute(() => !document.querySelector(".pm-modal")), { what: "closed" });
      await sleep(100);
    }
  }
  const untick = [], untickLoads = [];
  let ticked = count;
  for (let i = 0; i < PICKS; i++) {
    // Now and then the list is scrolled far down first: the lines there cost the same.
    if (i % 4 === 2)
      await s.execute((f) => {
        const list = document.querySelector('[data-testid="commit-changes"]');
        list.scrollTop = list.scrollHeight * f;
      }, (i % 8) / 8 + 0.1);
    await s.executeAsync(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const box = await s.execute(() => {
      const boxes = [...document.querySelectorAll(".gd-change input")];
      const mid = boxes[Math.floor(boxes.length / 2)];
      mid.setAttribute("data-bench", "pick");
      for (const b of boxes) if (b !== mid) b.removeAttribute("data-bench");
      return mid.checked;
    });
    ticked += box ? -1 : 1;
    const ms = (await timed('[data-bench="pick"]', "count", label(ticked))).value;
    untick.push(ms);
    untickLoads.push(load());
    // And back, so that every file is committed.
    await s.execute(() => document.querySelector('[data-bench="pick"]').click());
    ticked += box ? 1 : -1;
    await waitFor(() => s.execute((l) => document.querySelector('[data-testid="commit-go"]').textContent === l, label(ticked)), { what: "ticked again" });
  }
  const reading = [];
  for (let i = 0; i < RUNS; i++)
    reading.push(
      (
        await s.executeAsync(async (id) => {
          const t0 = performance.now();
          await window.__PM__.invoke("git_repos", { projectId: id });
          return performance.now() - t0;
        }, p.id)
      ).value,
    );
  const commitLoad = load();
  const t0 = Date.now();
  await s.click('[data-testid="commit-go"]');
  await waitFor(async () => (await s.invoke("tasks_list", { projectId: p.id })).value.find((t) => t.id === TASK)?.state === "terminee", {
    what: "committed",
    timeout: 600000,
    interval: 20,
  });
  const commit = Date.now() - t0;
  const left = git(p.path, "status", "--porcelain", "--untracked-files=all").split("\n").filter(Boolean).length;
  return { open, loads, untick, untickLoads, reading, drawn, commit, commitLoad, left };
}

try {
  const launcher = await s.url();
  const a = await measure(big, 22000);
  await s.navigate(launcher);
  await waitFor(() => s.execute(() => !!document.querySelector('[data-testid="launcher"]')), { what: "launcher" });
  const b = await measure(small, 1);
  const loads = (xs) => `load ${[...new Set([quantile(xs, 0), quantile(xs, 1)])].join("–")}`;
  console.log(`commit dialog: 22,000 changed files; floor: 1 changed file`);
  console.log(`  change lines drawn   ${a.drawn}   | floor ${b.drawn}`);
  console.log(`  opening to paint     ${fmt(a.open)} (${loads(a.loads)})   | floor ${fmt(b.open)} (${loads(b.loads)})`);
  console.log(`  git_repos alone      ${fmt(a.reading)}   | floor ${fmt(b.reading)}`);
  console.log(`  untick or tick       ${fmt(a.untick)} (${loads(a.untickLoads)})   | floor ${fmt(b.untick)} (${loads(b.untickLoads)})`);
  console.log(`  commit to closed     ${a.commit} ms (load ${a.commitLoad}), ${a.left} changes left   | floor ${b.commit} ms (load ${b.commitLoad}), ${b.left} left`);
} finally {
  await program.stop();
  env.cleanup();
}
