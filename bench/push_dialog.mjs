// The push dialog with 5,000 outgoing commits over 1,000 files, in the real program under Xvfb,
// beside the same dialog with 10 commits (the floor), in the same run:
//   opening: the press on Push to the painted dialog with its commits and files (median, p90 of
//            PM_BENCH_RUNS openings), the back end's reading of what goes out included;
//   pick:    a press on a commit, and on a file (or on either again, to unpick) to the painted,
//            re-lit dialog (median, p90 of PM_BENCH_PICKS presses of each), half of them with the
//            lists scrolled far down first;
//   first pick: a file pressed as soon as the opening dialog draws its files, to its painted
//            "picked" row (median, p90 of PM_BENCH_RUNS openings), and how many came before the
//            files of each commit did, and the same once after each of PM_BENCH_FRESH fresh
//            starts of the program, PM_BENCH_FRESH_LOOK_MS after the Push button shows, split
//            into the pick's script and its frames (the compositor's first drawing of the
//            dialog's parts shows there: software GL compiles what it draws the first time);
// and the elements the dialog draws, with the machine's load (1-minute average) beside each
// figure. No agent runs here: the grouping fails at once, so every commit sits in the one open
// "Contents" group, the heaviest case.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { makeEnv, seedProjects } from "../e2e/lib/env.mjs";
import { startProgram } from "../e2e/lib/program.mjs";
import { clonedFromBare, dataFolder, git, gitIdentity } from "../e2e/lib/git.mjs";
import { sleep, waitFor } from "../e2e/lib/webdriver.mjs";

const RUNS = Number(process.env.PM_BENCH_RUNS || 7);
const PICKS = Number(process.env.PM_BENCH_PICKS || 20);
const quantile = (xs, q) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * q))];
// A run may end with a list empty (every press came after the touches, say): it says so.
const fmt = (xs) => (xs.length ? `median ${quantile(xs, 0.5).toFixed(1)} ms, p90 ${quantile(xs, 0.9).toFixed(1)} ms` : "no figures");
const load = () => fs.readFileSync("/proc/loadavg", "utf8").split(" ")[0];
const loads = (xs) => (xs.length ? `load ${[...new Set([quantile(xs, 0), quantile(xs, 1)])].join("–")}` : "no load read");

const env = makeEnv();
gitIdentity(env);
const [big, small] = seedProjects(env, ["Push 5000", "Push 10"]);
fs.writeFileSync(path.join(env.config, "prefs.json"), JSON.stringify({ personName: "Ada" }));

// `count` commits on top of the pushed main, each changing one of `files` files, through one
// fast-import (thousands of `git commit` calls would take minutes).
function outgoing(name, repo, count, files) {
  clonedFromBare(env, name, repo);
  dataFolder(repo);
  git(repo, "add", "-A");
  git(repo, "commit", "-q", "-m", "Data folder");
  git(repo, "push", "-q", "origin", "main");
  const parent = git(repo, "rev-parse", "HEAD");
  const chunks = [];
  const data = (text) => `data ${Buffer.byteLength(text)}\n${text}\n`;
  for (let i = 0; i < count; i++) {
    const when = 1900000000 + i;
    chunks.push(
      "commit refs/heads/main\n",
      `committer Ada Test <ada@example.test> ${when} +0000\n`,
      data(`Change ${i} of the module ${i % files}`),
      i === 0 ? `from ${parent}\n` : "",
      `M 100644 inline src/module-${String(i % files).padStart(4, "0")}/file.txt\n`,
      data(`line ${i}\n`.repeat(1 + (i % 7))),
    );
  }
  execFileSync("git", ["fast-import", "--quiet"], { cwd: repo, input: chunks.join(""), maxBuffer: 1 << 28 });
  git(repo, "reset", "-q", "--hard", "main");
}

outgoing("big", big.path, 5000, 1000);
outgoing("small", small.path, 10, 10);


// Presses Push (`id` null) or the element `id`, and answers the time until the dialog is drawn
// (or the element's "picked" class is `picked`), two frames later.
const timed = (id, picked) =>
  s.executeAsync(
    (id, picked) =>
      new Promise((resolve) => {
        const done = () =>
          id === null
            ? !!document.querySelector(".gp-commit") && !!document.querySelector(".gp-file") && !!document.querySelector('[data-testid="analysis-failed"]')
            : document.querySelector(`[data-testid="${id}"]`).classList.contains("picked") === picked;
        const t0 = performance.now();
        window.__pressed = t0;
        document.querySelector(id === null ? '[data-testid="git-push"]' : `[data-testid="${id}"]`).click();
        const check = () => {
          if (done()) requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.now() - t0)));
          else requestAnimationFrame(check);
        };
        check();
      }),
    id,
    picked,
  );

// Opens the dialog and presses a file as soon as it draws its files (before the files of each
// commit have come): the time to its painted "picked" row, and whether the touches had come; and
// that time split: the pick's script (the press's own handler and render) and the frames to its
// paint, with the opening's answer (the outgoing list) and its rows drawn, from the press on Push.
const firstPick = (s) =>
  s.executeAsync(
    () =>
      new Promise((resolve) => {
        const opened = performance.now();
        window.__pressed = opened;
        document.querySelector('[data-testid="git-push"]').click();
        const wait = () => {
          const rows = [...document.querySelectorAll(".gp-file")];
          if (!rows.length) return requestAnimationFrame(wait);
          const row = rows[Math.floor(rows.length / 2)];
          const touched = performance.getEntriesByName("pm:push-touches").some((e) => e.startTime > opened);
          const answered = (performance.getEntriesByName("pm:push-pending").at(-1)?.startTime ?? NaN) - opened;
          const t0 = performance.now();
          row.click();
          const script = performance.now() - t0;
          const end = () =>
            requestAnimationFrame(() =>
              requestAnimationFrame(() => resolve({ ms: performance.now() - t0, touched, script, answered, drawn: t0 - opened })),
            );
          const check = () => {
            const now = row.isConnected ? row : document.querySelector(`[data-testid="${row.dataset.testid}"]`);
            if (now?.classList.contains("picked")) end();
            else requestAnimationFrame(check);
          };
          check();
        };
        wait();
      }),
  );

async function measure(project) {
  await s.execute((id) => localStorage.setItem(`mode:${id}`, "board"), project.id);
  await s.click(`[data-testid="project-${project.id}"]`);
  await waitFor(() => s.execute(() => !!document.querySelector('[data-testid="git-push"]')), { what: "Push button", timeout: 30000 });
  const open = [], answered = [], touched = [], analysed = [], openLoads = [];
  let elements = 0;
  for (let i = 0; i <= RUNS; i++) {
    const ms = (await timed(null, false)).value;
    if (i > 0) {
      open.push(ms); // the first opening warms the caches
      openLoads.push(load());
      // When the answers reached the page, from the press (the files of each commit come apart).
      await waitFor(() => s.execute(() => performance.getEntriesByName("pm:push-touches").some((e) => e.startTime > window.__pressed)), { what: "touches" });
      const at = await s.execute(() => {
        const t = (n) => performance.getEntriesByName(n).at(-1)?.startTime ?? NaN;
        return [t("pm:push-pending") - window.__pressed, t("pm:push-touches") - window.__pressed, t("pm:push-analysis") - window.__pressed];
      });
      answered.push(at[0]);
      touched.push(at[1]);
      analysed.push(at[2]);
    }
    elements = await s.execute(() => document.querySelector(".pm-modal").querySelectorAll("*").length);
    if (i < RUNS) {
      await s.execute(() => document.querySelector('.pm-modal [aria-label="Close"]').click());
      await waitFor(() => s.execute(() => !document.querySelector(".pm-modal")), { what: "closed" });
      await sleep(100);
    }
  }
  // The back end's part of the opening: what goes out, and the grouping's (failed) answer.
  const reading = [], touching = [], grouping = [];
  for (let i = 0; i < RUNS; i++) {
    const timedCall = (command) =>
      s.executeAsync(async (c, id) => {
        const t0 = performance.now();
        window.__pressed = t0;
        await window.__PM__.invoke(c, { projectId: id, repo: "" }).catch(() => null);
        return performance.now() - t0;
      }, command, project.id);
    reading.push((await timedCall("git_pending")).value);
    touching.push((await timedCall("git_pending_touches")).value);
    grouping.push((await timedCall("git_pending_analysis")).value);
  }
  const pick = { commit: [], file: [] }, pickLoads = [];
  for (let i = 0; i < PICKS * 2; i++) {
    const kind = i % 4 < 2 ? "commit" : "file";
    // Every other pair, both lists are scrolled far down before the pick: the rows there cost
    // the same (the dialog keeps the picked row in view for the unpick).
    if (i % 8 >= 4 && i % 2 === 0)
      await s.execute((f) => {
        for (const id of ["push-commits", "push-files"]) {
          const list = document.querySelector(`[data-testid="${id}"]`);
          list.scrollTop = list.scrollHeight * f;
        }
      }, ((i * 3) % 8) / 10 + 0.1);
    await s.executeAsync(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    // A press on a drawn row of that kind, then the same row again (unpick).
    const picked = i % 2 === 0;
    const id = picked
      ? await s.execute((k) => {
          const rows = [...document.querySelectorAll(k === "commit" ? ".gp-commit" : ".gp-file")];
          return rows[Math.floor(rows.length / 2)].getAttribute("data-testid");
        }, kind)
      : pick.last;
    pick.last = id;
    pick[kind].push((await timed(id, picked)).value);
    pickLoads.push(load());
    await sleep(50);
  }
  const commits = await s.execute(() => document.querySelectorAll(".gp-commit").length);
  await s.execute(() => document.querySelector('.pm-modal [aria-label="Close"]').click());
  await waitFor(() => s.execute(() => !document.querySelector(".pm-modal")), { what: "closed" });
  // The first pick: a file pressed as soon as the opened dialog draws its files (before the files
  // of each commit have come), to its painted "picked" row.
  const first = [], early = [];
  for (let i = 0; i < RUNS; i++) {
    await sleep(100);
    const r = await firstPick(s);
    first.push(r.value.ms);
    if (!r.value.touched) early.push(r.value.ms);
    await waitFor(() => s.execute(() => performance.getEntriesByName("pm:push-touches").length > 0), { what: "touches" });
    await s.execute(() => document.querySelector('.pm-modal [aria-label="Close"]').click());
    await waitFor(() => s.execute(() => !document.querySelector(".pm-modal")), { what: "closed" });
  }
  return { open, openLoads, answered, touched, analysed, pick, pickLoads, elements, commits, reading, touching, grouping, first, early };
}

// The first pick after a fresh start: a program of its own each time, the project's dialog opened
// once, PM_BENCH_FRESH_LOOK_MS after its Push button shows (a person's first look at the board;
// 0 presses at once); the 10-commit project the same way as its floor.
const FRESH = Number(process.env.PM_BENCH_FRESH || 3);
const LOOK = Number(process.env.PM_BENCH_FRESH_LOOK_MS ?? 1500);
async function freshFirstPicks(project) {
  const ms = [], at = [], script = [], frames = [], answered = [], drawn = [];
  for (let i = 0; i < FRESH; i++) {
    const p = await startProgram(env, { ready: () => !!document.querySelector('[data-testid="launcher"]'), what: "launcher" });
    try {
      await p.s.execute((id) => localStorage.setItem(`mode:${id}`, "board"), project.id);
      await p.s.click(`[data-testid="project-${project.id}"]`);
      await waitFor(() => p.s.execute(() => !!document.querySelector('[data-testid="git-push"]')), { what: "Push button", timeout: 60000 });
      await sleep(LOOK);
      const r = (await firstPick(p.s)).value;
      ms.push(r.ms);
      script.push(r.script);
      frames.push(r.ms - r.script);
      answered.push(r.answered);
      drawn.push(r.drawn);
      at.push(load());
    } finally {
      await p.stop();
    }
  }
  return { ms, at, script, frames, answered, drawn };
}
const freshBig = await freshFirstPicks(big);
const freshSmall = await freshFirstPicks(small);
const freshLines = () => {
  console.log(`  first pick, fresh start (pressed ${LOOK} ms after Push shows)  ${fmt(freshBig.ms)} (${loads(freshBig.at)})   | floor ${fmt(freshSmall.ms)} (${loads(freshSmall.at)})`);
  console.log(`    pick's script      ${fmt(freshBig.script)}   | floor ${fmt(freshSmall.script)}`);
  console.log(`    pick's frames      ${fmt(freshBig.frames)}   | floor ${fmt(freshSmall.frames)}`);
  console.log(`    outgoing answered  ${fmt(freshBig.answered)}   | floor ${fmt(freshSmall.answered)}`);
  console.log(`    files drawn        ${fmt(freshBig.drawn)}   | floor ${fmt(freshSmall.drawn)}`);
};
// PM_BENCH_FRESH_ONLY=1: the fresh starts' figures alone.
if (process.env.PM_BENCH_FRESH_ONLY) {
  freshLines();
  env.cleanup();
  process.exit(0);
}

const program = await startProgram(env, { ready: () => !!document.querySelector('[data-testid="launcher"]'), what: "launcher" });
const { s } = program;

try {
  const launcher = await s.url();
  const a = await measure(big);
  await s.navigate(launcher);
  await waitFor(() => s.execute(() => !!document.querySelector('[data-testid="launcher"]')), { what: "launcher" });
  const b = await measure(small);
  console.log(`push dialog: 5,000 commits over 1,000 files; floor: 10 commits over 10 files`);
  console.log(`  elements drawn       ${a.elements} (${a.commits} commit rows)   | floor ${b.elements} (${b.commits} commit rows)`);
  console.log(`  opening to paint     ${fmt(a.open)} (${loads(a.openLoads)})   | floor ${fmt(b.open)} (${loads(b.openLoads)})`);
  console.log(`    outgoing answered  ${fmt(a.answered)}   | floor ${fmt(b.answered)}`);
  console.log(`    touches answered   ${fmt(a.touched)}   | floor ${fmt(b.touched)}`);
  console.log(`    grouping answered  ${fmt(a.analysed)}   | floor ${fmt(b.analysed)}`);
  console.log(`  git_pending alone    ${fmt(a.reading)}   | floor ${fmt(b.reading)}`);
  console.log(`  git_pending_touches  ${fmt(a.touching)}   | floor ${fmt(b.touching)}`);
  console.log(`  grouping alone       ${fmt(a.grouping)}   | floor ${fmt(b.grouping)}`);
  console.log(`  commit pick/unpick   ${fmt(a.pick.commit)} (${loads(a.pickLoads)})   | floor ${fmt(b.pick.commit)} (${loads(b.pickLoads)})`);
  console.log(`  file pick/unpick     ${fmt(a.pick.file)}   | floor ${fmt(b.pick.file)}`);
  console.log(`  first pick on open   ${fmt(a.first)} (${a.early.length} of ${a.first.length} before the touches)   | floor ${fmt(b.first)}`);
  freshLines();
} finally {
  await program.stop();
  env.cleanup();
}
