// Stream benchmark in the real program under Xvfb, with the scripted test agent. Two cases in
// one run: a full conversation (5,000 messages, the stream at its 250 entries, then a 100 KB
// Markdown answer in 2,000 chunks) and its floor, a one-entry conversation answered in chunks of
// the same size. Median and p90 of:
//   chunk:  the agent's write of a chunk to the frame that paints it (marker text in the page);
//   key:    a keystroke in the message box to the frame that paints it, during the answer;
//   reload: navigation start to the first frame that shows the stored entries.
// Run: bash bench/run.sh (a private Xvfb); PM_BENCH_CHUNKS and PM_BENCH_RUNS shorten it.
// `node bench/stream.mjs stall` (bash bench/run.sh stall) measures main-thread stalls instead.
import fs from "node:fs";
import path from "node:path";
import { makeEnv, seedProjects } from "../e2e/lib/env.mjs";
import { startProgram } from "../e2e/lib/program.mjs";
import { scriptedAgent } from "../e2e/lib/agent.mjs";
import { KEY, sleep, waitFor } from "../e2e/lib/webdriver.mjs";
import { traceLines, traceRead, traceStart } from "./stallTrace.mjs";

const CHUNKS = Number(process.env.PM_BENCH_CHUNKS || 2000);
const RELOADS = Number(process.env.PM_BENCH_RUNS || 10);
const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(s.length * q))];
};
const fmt = (xs) => (xs.length ? `median ${quantile(xs, 0.5).toFixed(1)} ms, p90 ${quantile(xs, 0.9).toFixed(1)} ms (n=${xs.length})` : "no samples");

// Watches the page: each marker's paint time (the frame after it appears) against the time the
// agent wrote it, and each keystroke's paint.
const install = () => {
  const w = window;
  w.__bench = { chunk: [], key: [], arrive: [] };
  // The same markers as they reach the page, before anything is drawn: the bridge's part.
  w.__PM__.listen("acp://notification", (p) => {
    const t = p?.params?.update?.content?.text;
    const m = typeof t === "string" ? /\u27e6(\d+):(\d+)\u27e7/.exec(t) : null;
    if (m) w.__bench.arrive.push(Date.now() - Number(m[2]));
  });
  let seen = -1;
  new MutationObserver(() => {
    const all = document.querySelectorAll(".cs-agent");
    const last = all[all.length - 1];
    if (!last) return;
    const text = last.textContent;
    const at = text.lastIndexOf("\u27e6");
    const m = /^\u27e6(\d+):(\d+)\u27e7/.exec(text.slice(at));
    if (!m || Number(m[1]) === seen) return;
    seen = Number(m[1]);
    const sent = Number(m[2]);
    requestAnimationFrame(() => setTimeout(() => w.__bench.chunk.push(Date.now() - sent), 0));
  }).observe(document.body, { subtree: true, childList: true, characterData: true });
  document.addEventListener(
    "keydown",
    () => {
      const t = performance.now();
      requestAnimationFrame(() => setTimeout(() => w.__bench.key.push(performance.now() - t), 0));
    },
    true,
  );
};

const ED = '[data-testid="composer-input"]';

// Types the message into the conversation tab's editor and sends it with Enter.
async function send(s, message) {
  await s.type(ED, message);
  await s.chord(KEY.enter);
}

async function clearEditor(s) {
  await s.click(ED);
  await s.chord(KEY.ctrl, "a");
  await s.chord("\uE017");
}

// Figures of one run (median, p90), each beside its floor; 2,000 chunks 5 ms apart, 5 reloads,
// typing in the conversation tab's editor:
//   floor: chunk to paint 41 / 76 ms, chunk to the page 7 / 21, keystroke 36 / 112, reload 959 / 995
//   full:  chunk to paint 64 / 148 ms, chunk to the page 16 / 57, keystroke 50 / 122, reload 866 / 1114
// The tab shows its stop button while a turn is in flight.
const status = (s) =>
  s.execute((c) => (!document.querySelector(c) ? "starting" : document.querySelector('[data-testid="stop-turn"]') ? "working…" : "ready"), ED);

async function measure(s, label, prefill) {
  await waitFor(async () => (await status(s)) === "ready", { what: "ready", timeout: 60000 });
  if (prefill) {
    await send(s, `@many ${prefill}`);
    await sleep(500);
    await waitFor(async () => (await status(s)) === "ready", { what: "prefilled", timeout: 120000 });
    await send(s, "next"); // the answer opens its own section
    await waitFor(async () => (await status(s)) === "ready", { what: "ready", timeout: 60000 });
  }
  await s.execute(install);
  await send(s, `@chunks ${CHUNKS} 50 5`);
  await waitFor(async () => (await status(s)) === "working…", { what: "busy" });
  // Keystrokes while the answer streams; the message box keeps them (a turn is running).
  while ((await status(s)) === "working…") {
    await s.type(ED, "x");
    await sleep(50);
  }
  const r = await s.execute(() => window.__bench);
  await clearEditor(s);
  const entries = await s.execute(() => document.querySelectorAll(".cs-item").length);
  const reload = [];
  for (let i = 0; i < RELOADS; i++) {
    await s.execute(() => {
      window.__old = true;
      location.reload();
    });
    // The new document as soon as the driver reaches it (an upper bound when the entries were
    // already drawn by then).
    await waitFor(() => s.execute(() => !window.__old).catch(() => false), { interval: 5, what: "new page" });
    const { value } = await s.executeAsync(
      () =>
        new Promise((done) => {
          const check = () => {
            if (document.querySelector(".cs-item")) requestAnimationFrame(() => setTimeout(() => done(performance.now()), 0));
            else setTimeout(check, 5);
          };
          check();
        }),
    );
    reload.push(value);
    await waitFor(async () => (await status(s)) === "ready", { what: "ready", timeout: 60000 });
  }
  console.log(`${label} (${entries} groups drawn or boxed)`);
  console.log(`  chunk to paint:     ${fmt(r.chunk)}`);
  console.log(`  chunk to the page:  ${fmt(r.arrive)}`);
  console.log(`  keystroke to paint: ${fmt(r.key)}`);
  console.log(`  reload first paint: ${fmt(reload)}`);
}

// ---- Stalls: a 16 ms heartbeat in the page, its gaps while an answer streams, beside the
// same heartbeat with nothing streaming (the idle floor). Run: bash bench/run.sh stall.
// Figures of one run (a shared machine, load 11 to 19 on 15 cores), keys typed every 50 ms, with
// the events delivered a frame at a time:
//   idle floor:         longest stall 22 ms, p99 gap 20 ms; key to paint p90 18 ms
//   300-line code block (22 KB, 300 chunks 30 ms apart): longest 28 ms, p99 22 ms; key p90 34 ms
//   30 KB paragraph (200 chunks 30 ms apart):            longest 25 ms, p99 22 ms; key p90 18 ms
//   2 MB (10,000 chunks 3 ms apart): longest 56 ms, p99 33 ms, 0.1 s stalled of 31.9 s; key p90 24 ms
//   reload, floor (60-byte answer): median 382 ms; reload with the 2 MB answer: median 663 ms
// Under a load of 25 to 30 the same run gave 69–117 ms longest for the code block and 59–70 ms
// p99 for the 2 MB answer.
// PM_BENCH_WHERE=1 adds the three longest gaps and when they came.

const heartbeat = () => {
  const w = window;
  w.__beat = { gaps: [], at: [], key: [] };
  let last = performance.now();
  w.__beatTimer = setInterval(() => {
    const now = performance.now();
    w.__beat.gaps.push(now - last);
    w.__beat.at.push(now);
    last = now;
  }, 16);
  if (w.__keys) return;
  w.__keys = true;
  document.addEventListener(
    "keydown",
    () => {
      const t = performance.now();
      requestAnimationFrame(() => setTimeout(() => w.__beat.key.push(performance.now() - t), 0));
    },
    true,
  );
};

const max = (xs) => (xs.length ? Math.max(...xs) : 0);
const stallLine = (label, r) =>
  `${label.padEnd(44)} longest stall ${max(r.gaps).toFixed(0)} ms, p99 gap ${quantile(r.gaps, 0.99).toFixed(0)} ms, ` +
  `stalled ${(r.gaps.filter((g) => g > 50).reduce((a, g) => a + g, 0) / 1000).toFixed(1)} s of ${(r.gaps.reduce((a, g) => a + g, 0) / 1000).toFixed(1)} s; ` +
  `key to paint p90 ${(quantile(r.key, 0.9) ?? 0).toFixed(0)} ms (n=${r.key.length})` +
  (process.env.PM_BENCH_WHERE ? `\n    longest at ${where(r)}` : "");

// The three longest gaps, each with its end in seconds from the start of the measure and before its end.
const where = (r) => {
  const t0 = r.at[0] ?? 0;
  const t1 = r.at[r.at.length - 1] ?? 0;
  return r.gaps
    .map((g, i) => [g, r.at[i]])
    .sort((a, b) => b[0] - a[0])
    .slice(0, 3)
    .map(([g, t]) => `${g.toFixed(0)} ms at +${((t - t0) / 1000).toFixed(1)} s / -${((t1 - t) / 1000).toFixed(1)} s`)
    .join(", ");
};

// Types while `busy` holds (or for `ms` when idle), a key every 50 ms unless PM_BENCH_NOKEYS
// is set or `keys` says otherwise; the page's figures.
async function typing(s, busy, ms = 0, keys = !process.env.PM_BENCH_NOKEYS) {
  const until = Date.now() + ms;
  while (ms ? Date.now() < until : (await status(s)) === "working…") {
    if (keys) await s.type(ED, "x");
    await sleep(50);
  }
  // As text: the driver once failed to read back the arrays of a long run as they were.
  const r = JSON.parse(
    await s.execute(() => {
      clearInterval(window.__beatTimer);
      return JSON.stringify(window.__beat);
    }),
  );
  await clearEditor(s);
  return r;
}

async function streamCase(s, label, directive) {
  await waitFor(async () => (await status(s)) === "ready", { what: "ready", timeout: 120000 });
  await s.execute(heartbeat);
  await send(s, directive);
  await waitFor(async () => (await status(s)) === "working…", { what: "busy", timeout: 30000 });
  console.log(stallLine(label, await typing(s, true)));
}

async function reloads(s, label, n) {
  const times = [];
  for (let i = 0; i < n; i++) {
    await s.execute(() => {
      window.__old = true;
      location.reload();
    });
    await waitFor(() => s.execute(() => !window.__old).catch(() => false), { interval: 5, what: "new page" });
    // Navigation start to the first frame that shows the answer's last words.
    const { value } = await s.executeAsync(
      () =>
        new Promise((done) => {
          const check = () => {
            const all = document.querySelectorAll(".cs-agent");
            const last = all[all.length - 1];
            if (last && last.textContent.includes("\u27e7")) requestAnimationFrame(() => setTimeout(() => done(performance.now()), 0));
            else setTimeout(check, 5);
          };
          check();
        }),
    );
    times.push(value);
    await waitFor(async () => (await status(s)) === "ready", { what: "ready", timeout: 60000 });
  }
  console.log(`${label.padEnd(44)} ${fmt(times)}`);
}

async function stalls() {
  const env = makeEnv();
  const agent = scriptedAgent(env.dir);
  Object.assign(env.vars, agent.vars);
  const [p] = seedProjects(env, ["Stalls"]);
  fs.writeFileSync(path.join(env.config, "prefs.json"), JSON.stringify({ personName: "Ada" }));
  const program = await startProgram(env, { ready: () => !!document.querySelector('[data-testid="launcher"]'), what: "launcher", program: agent.program });
  const s = program.s;
  try {
    await s.execute((id) => localStorage.setItem(`mode:${id}`, "conversations"), p.id);
    await s.click(`[data-testid="project-${p.id}"]`);
    await waitFor(async () => (await status(s)) === "ready", { what: "ready", timeout: 60000 });
    await send(s, "@chunks 1 60 0");
    await waitFor(async () => (await status(s)) === "ready", { what: "ready" });
    await s.execute(heartbeat);
    console.log(stallLine("idle floor (typing, nothing streams)", await typing(s, false, 6000)));
    await reloads(s, "reload, floor (a 60-byte answer)", 3);
    await streamCase(s, "300-line code block, 300 chunks 30 ms apart", "@chunks 300 75 30 code");
    await streamCase(s, "30 KB paragraph, 200 chunks 30 ms apart", "@chunks 200 150 30 paragraph");
    await streamCase(s, "2 MB answer, 10,000 chunks 3 ms apart", `@chunks ${Number(process.env.PM_BENCH_BIG || 10000)} 200 3`);
    await reloads(s, "reload, the 2 MB answer in the active tab", 3);
  } finally {
    await program.stop();
    env.cleanup();
  }
}

// ---- Every shape of answer at two rates: `node bench/stream.mjs stream` (bash bench/run.sh
// stream). Each case beside the idle floor of the same run; the stall figures stop at the
// turn's end, and the gaps of the 3 s after it are the turn-end figure; "whole on the page" is
// the time from the turn's end to the first frame that shows the last chunk (0 when it came
// before the end; the page draws what a frame cannot hold in later frames). The static floor is a
// page that only appends the same text to the DOM at the same rate, in pieces as the program
// lays an answer out: what WebKit's own layout of that text costs. The idle floor runs again at
// the end, in the conversation holding every answer of the run. PM_BENCH_SHAPES picks shapes
// (comma-separated); PM_BENCH_BIG shortens the 2 MB cases (10,000 chunks); PM_BENCH_NOKEYS=1
// types nothing while measuring (a key costs more as the conversation grows: the idle floor at
// the end shows it); PM_BENCH_CSS adds rules to the page's own style sheet (an experiment:
// `.cs-agent{display:none!important}` leaves out the answer's layout and paint; the run stops
// when no rule took); PM_BENCH_TRACE=layout adds, after each case and its markup floor, WebKit's
// layout of each change (stallTrace.mjs), by kind: changes that only appended nodes, and the rest.
// Beside each shape's static floor, its markup floor: the pieces the page drew in the shape's
// 1 ms case (each piece's last DOM, or a code fence's parts of 32 lines; caught by an observer on
// the answer, whose cost is in that case's figures) appended again as HTML at that case's rate
// of pieces, each in copies of the elements it sat in (bands, groups, blocks with their class,
// parts), under the page's own classes: what WebKit's own layout and paint of the page's markup
// costs, with no React, parsing or worker. The program turns the parts far from the view back to
// raw text; the floor keeps every piece's markup, so it ends holding more than the page does.
// A piece that went raw before its tree came is appended as the page drew it, its unparsed
// text (in a fast stream most of a table's pieces are). Its second line compares the pieces,
// rows and paragraphs the case drew and the floor held, and counts the unparsed ones. Both
// floors' hosts sit before the page in the document (see staticPage).
// After the shapes, "typing after the turn, the view mid-answer": the view scrolled (a wheel,
// then the scroll) to the middle of the last answer taller than four views, checked to stay
// there, then a key every 50 ms for 6 s, even under PM_BENCH_NOKEYS (keys are its measure):
// its key to paint p90 against the idle floor's. A key once cost 0.4–1.5 s there.
// Figures of one run with keys typed every 50 ms, the view following the answer, far groups,
// parts and bands of a long answer out of layout, pieces parsed newest first and the plain ones
// drawn from the HTML the worker wrote, the end followed from the resize observer, the stream
// waiting a frame while a key waits for its own (load 1 to 5 on 15 cores; p99 gap / longest,
// key to paint p90, turn end's longest):
//   idle floor 20 / 48 ms, key 17 (the delivery floor, a folded thought, not in this run)
//   one paragraph of lines:  ~793/s 44 / 52 ms, 19, 43;    ~302/s 35 / 74 ms, 19, 50
//   line-shaped answer:      ~765/s 46 / 89 ms, 22, 36;    ~302/s 33 / 76 ms, 18, 49
//   300-line code block:     ~611/s 40 / 40 ms, 216 (0.4 s, 7 keys), 17; ~32/s 25 / 28 ms, 16, 18
//   table of 50,000 rows:    ~723/s 53 / 140 ms, 25, 68;   ~301/s 49 / 90 ms, 26, 77
//   short paragraphs:        ~761/s 45 / 73 ms, 22, 50;    ~301/s 40 / 129 ms, 19, 41
//   static floors at 1,000/s 20–34 / 20–89 ms, keys 16–21; markup floors 20–22 / 21–145, keys 15–17
//   typing after the turn, the view mid-answer: 20 / 21 ms, key 19; idle floor at the end 20 / 23
// Every answer whole on the page by its turn's end but the code block at ~611/s (143 ms after),
// the table at ~301/s and short paragraphs at ~761/s (21 and 22 ms). Before the stream waited
// for keys, the same hour: keys 25–26 (one paragraph), 28–36 (table), 27–40 (short paragraphs)
// at the real rate, p99 within the same noise. A second run an hour later, busier (its static
// floors 19–35 / 21–166 ms): the table 55 / 68 and 57 / 91 ms, keys 30 and 31; short paragraphs
// at ~654/s 64 / 169, key 28; the rest within 5 ms of the above; the table whole on the page
// 2.1 and 1.4 s after its turn's end, short paragraphs at the real rate 2.3 s (a frame in three
// goes to the keys). Those runs' markup floors left out the pieces that went raw unparsed; with
// them (a later run, load 1 to 5, the tables laid out as tables): markup floors 21–27 / 22–32 ms,
// keys 17–20, the table's holding 6,238 pieces (4,693 unparsed) at 432 pieces/s, against the
// page's 57 / 66 and 55 / 149 ms there. Sampled with perf over 8 s of the table at the real
// rate, the page's main thread is busy all the time (the markup floor's about half of it), and
// software GL's threads take another 1.7 cores (the floor's 0.4).
// The driven program composites its layers through software GL (the driver needs it for its
// screenshots), which no person's window does: without a GPU the program paints straight into
// the window. WEBKIT_DISABLE_COMPOSITING_MODE=1 measures that mode instead. A run there, the
// same tree (load 1 to 3):
//   idle floor 22 / 32 ms, key 6
//   one paragraph of lines:  ~834/s 30 / 35 ms, 11, 50;    ~312/s 26 / 45 ms, 10, 45
//   line-shaped answer:      ~812/s 29 / 50 ms, 10, 36;    ~309/s 26 / 66 ms, 10, 49
//   300-line code block:     ~721/s 24 / 24 ms, 10 (5 keys), 17; ~33/s 22 / 25 ms, 8, 16
//   table of 50,000 rows:    ~794/s 39 / 78 ms, 12, 54;    ~312/s 36 / 144 ms, 13, 50
//   short paragraphs:        ~827/s 35 / 145 ms, 12, 43;   ~313/s 26 / 130 ms, 11, 47
//   static floors at 1,000/s 20–28 / 20–154 ms, keys 12–14; markup floors 23–25 / 25–137, keys 8–11
//   typing after the turn, the view mid-answer: 21 / 21 ms, key 6; idle floor at the end 21 / 129
// The code block's key at the real rate (216 ms above) is software GL's: the first code blocks
// a page draws stop its frames for 300–470 ms while the main thread stays free, and not when it
// paints without compositing. Most of that was the rounded clip around the growing scroller:
// with the frame drawn by the box around it (Markdown.css), two later runs gave the code block
// at ~570/s 32–35 / 32–35 ms, keys 59–68 (6–7 keys), whole on the page 6–24 ms after its turn,
// against 305–365 ms keys and 259–448 ms before it, the same hour.
// Each case also prints the page's own marks (ui/src/lib/marks.ts: the worker's parses, the
// answer's render and commit, the layout reads), and when its text and its Markdown were whole
// on the page after the turn's end (the text shows at once while its Markdown catches up). The
// line-shaped answer (PM_BENCH_SHAPES=markdown), 3 runs each: p99 gap / longest at 1 and at
// 3 ms apart; the markup floor's p99; the Markdown whole after the turn's end:
//   no burners of the run's own, load 7–49: 57–112 / 71–137 and 38–76 / 100–411 ms; floor
//     23–25 ms; whole 0–114 ms. Marks: commit p99 9–16 ms, layout reads 1–5 ms, parses (in the
//     worker) 4–17 ms.
//   30 burners, load 64–81: 350–492 / 471–829 and 232–341 / 317–1,071 ms; floor 48–56 ms; whole
//     0–130 ms. Marks: commit 27–60 ms, layout reads 9–30 ms.
//   The page before, one run each: load 13, 60 / 79 and 73 / 182 ms, floor 20, whole 0 ms;
//     load 25–34, 195 / 316 and 332 / 601 ms, floor 33, whole 3.3 and 2.7 s; 30 burners at load
//     86–94, 331 / 638 and 580 / 670 ms, floor 60, whole 4.1 and 7.8 s.
// The text waiting for its Markdown was shown once anything had waited 100 ms, and the time
// pace ran at every frame: at light load that cost the line-shaped answer 95 / 134 ms at 1 ms
// apart (key 49, load 6). Shown only once the page is behind (the oldest waiting text 400 ms old,
// or 100 ms with 128 KB waiting), and paced by time once it is 250 ms old, the same hour as the
// page before, 3 runs each of PM_BENCH_SHAPES=markdown,table,paras, p99 / longest, key p90 at
// 1 and at 3 ms apart (idle floor 20–23 / 21–38 ms, key 17–18; markup floors 20–25 ms p99):
//   load 2.8–10.3: line-shaped 44–52 / 53–70, 22–28 and 37–45 / 89–101, 20–25; table 49–50 /
//     58–123, 19–24 and 43–50 / 74–112, 19–26; short paragraphs 39–45 / 70–109, 17–23 and
//     36–42 / 216–321, 18–20; the Markdown whole 0–69 ms after the turn's end.
//   the page before, load 3.1–20.9: line-shaped 47–54 / 68–84, 24–27 and 37–51 / 62–89, 20–31;
//     table 47–77 / 61–156, 22–50 and 45–59 / 84–90, 24–38; short paragraphs 46–51 / 77–180,
//     22–30 and 40–48 / 183–321, 21–26; whole 0–2.3 s after the turn's end.
//   30 burners, load 36–41, the line-shaped answer, 1 run: 375 / 730, 176 and 208 / 641 ms, 124;
//     markup floor 46 ms; the Markdown whole 239 and 0 ms after the turn's end.
// Every shape, one run, the page above (load 2.5–7.9; p99 / longest, key to paint p90, then the
// markup floor's p99 / longest): idle floor 26 / 53 ms, key 20; one paragraph of lines 88 / 111,
// 47 and 85 / 118, 48 (floor 24 / 104: 3.5–3.7×); line-shaped 66 / 140, 34 and 58 / 136, 34
// (floor 24 / 39: 2.4–2.8×); code block 44 / 44, 27 (5 keys) and 29 / 102, 18 (floor 24 / 24:
// 1.2–1.8×); table 61 / 145, 33 and 55 / 132, 33 (floor 26 / 129: 2.1–2.3×); short paragraphs
// 62 / 280, 33 and 53 / 239, 32 (floor 26 / 147: 2.0–2.4×); the Markdown whole 0–275 ms after
// each turn's end. Two more runs of PM_BENCH_SHAPES=lines,markdown,table, the same half hour
// (load 2.5–10; one case at 18–26 beside others' runs): one paragraph of lines 86–149 / 111–207,
// keys 47–78 and 85–93 / 115–126, 48–54; line-shaped 57–66 / 72–140, 29–34 and 57–65 / 121–136,
// 34–36; table 61–73 / 112–148, 33–40 and 55–67 / 132–230, 33–42 (idle floors 26–31 ms p99,
// keys 20–24; markup floors 23–25, and the table's 26–30). PM_BENCH_TRACE=layout prints WebKit's layout of each change beside them
// (forced at once, so the gaps run longer than without it), by kind: "add" for changes that
// only append nodes, "other" for the rest. One paragraph of lines at 1 ms apart, one run each
// (load 3–12): as drawn, layouts p50 12–14 ms, p90 23–26, p99 35–38, and all but 2 or 3 of the
// page's changes (709 and 1,215) are "other" (its growing piece re-parsed, trees swapped in for
// the pieces that waited); the markup floor appends the same pieces whole into the same parts,
// 1,056 "add" at p50 0 and p99 1 ms. So WebKit lays out a flowing part (up to 32 KB of one
// paragraph) again whole at each change to its pieces, and only what was added at its end when
// it only grows there.
// Tried through PM_BENCH_CSS, the same hour: the pieces as blocks (a line break at each) p99
// 54 ms, layouts p50 4; no bidi isolation in them 81 ms, p50 9; their boxes `display: contents`
// 96 ms, p50 11; the pieces that wait for their tree hidden 78 ms, p50 8; `text-rendering:
// optimizeSpeed` 269 ms, p50 34. The table (load 6–10): layouts p50 4–5, p99 13–16 ms against
// its floor's 0 / 1; its pieces of 1,024 characters rather than 256, 86 / 111 and 99 / 129 ms
// (commit p99 24–34 ms); of 128, 73 / 86 and 59 / 98 ms; neither kept.
const BIG = Number(process.env.PM_BENCH_BIG || 10000);
const SHAPES = [
  // name, directive's chunks, bytes and shape, the bench's own gap (ms)
  ["one paragraph of lines, 2 MB", BIG, 200, "lines", 3],
  ["line-shaped answer, 2 MB", BIG, 200, "markdown", 3],
  ["300-line code block", 300, 75, "code", 30],
  ["table of 50,000 rows", BIG, 0, "table", 3],
  ["short paragraphs, 2 MB", BIG, 200, "paras", 3],
];

// The marker-free text of a shape's chunk `i`, as the scripted agent writes it.
const chunkText = (shape, i, n, bytes) => {
  const line = "A line of *Markdown* with `code` and words to fill it up. ";
  const code = "const value = compute(input, options).map((x) => x * 2); ";
  const mark = "\u27e6" + i + ":0\u27e7";
  const fill = (src, len) => {
    let b = "";
    while (b.length < len) b += src.slice(0, len - b.length);
    return b;
  };
  if (shape === "code") return (i === 0 ? "```ts\n" : "") + fill(code, bytes - 30) + "// " + mark + "\n" + (i === n - 1 ? "```\n" : "");
  if (shape === "lines") return fill(line, bytes - 24) + mark + "\n";
  if (shape === "paras") return fill(line, bytes - 24) + mark + "\n\n";
  if (shape === "table")
    return (i === 0 ? "| row | text | mark |\n|---|---|---|\n" : "") + [0, 1, 2, 3, 4].map((k) => `| ${i}.${k} | a *cell* with \`code\` | ${k === 4 ? mark : "-"} |\n`).join("");
  const head = i % 40 === 0 ? "\n\n## Part " + i + "\n\n" : i % 40 === 20 ? "\n\n| a | b |\n|---|---|\n| " + i + " | x |\n\n" : "";
  return head + fill(line, bytes - 24 - head.length) + mark + " ";
};

// The heartbeat with the turn's end noted: gaps after it are the turn end's, not the stream's.
// With `mark` (the last chunk's marker), also the first frame that shows it at the answer's end.
const heartbeatToEnd = (mark) => {
  const w = window;
  w.__beat = { gaps: [], at: [], key: [], end: 0 };
  let last = performance.now();
  w.__beatTimer = setInterval(() => {
    const now = performance.now();
    w.__beat.gaps.push(now - last);
    w.__beat.at.push(now);
    last = now;
  }, 16);
  w.__PM__.listen("acp://turn-end", () => (w.__beat.end ||= performance.now()));
  // The page's own marks (ui/src/lib/marks.ts) from now on.
  w.__pmMarks = true;
  performance.clearMeasures();
  // Each frame callback's own time: the page's drawing of the stream (React's render and
  // commit), apart from WebKit's layout and paint after it.
  w.__beat.script = [];
  if (!w.__rafTimed) {
    w.__rafTimed = true;
    const raf = (w.__rawRaf = w.requestAnimationFrame.bind(w));
    w.requestAnimationFrame = (fn) =>
      raf((t) => {
        const t0 = performance.now();
        fn(t);
        // React renders a store's change in a microtask queued by the callback: after it.
        queueMicrotask(() => queueMicrotask(() => w.__beat.script?.push(performance.now() - t0)));
      });
  }
  if (!w.__keys) {
    w.__keys = true;
    document.addEventListener(
      "keydown",
      () => {
        const t = performance.now();
        requestAnimationFrame(() => setTimeout(() => w.__beat.key.push(performance.now() - t), 0));
      },
      true,
    );
  }
  // How long after the turn's end the answer is whole on the page (what a frame cannot draw
  // waits for the next). Read from the answer's last text nodes: its whole text would cost a
  // frame of its own.
  w.__beat.whole = 0;
  cancelAnimationFrame(w.__wholeFrame);
  if (!mark) return;
  const tail = (el) => {
    const walk = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    let text = "";
    for (let n = walk.lastChild(), i = 0; n && i < 8 && text.length < 400; n = walk.previousNode(), i++) text = n.data + text;
    return text;
  };
  // The text is whole once the last marker shows, as Markdown or as the text that waits for it
  // (.cs-md-tail); the Markdown is whole once nothing waits.
  w.__beat.text = 0;
  const look = () => {
    const all = document.querySelectorAll(".cs-agent");
    const last = all[all.length - 1];
    if (last && (w.__beat.text || tail(last).includes(mark))) {
      w.__beat.text ||= performance.now();
      if (!last.querySelector(".cs-md-tail")) return void (w.__beat.whole = performance.now());
    }
    w.__wholeFrame = w.__rawRaf(look);
  };
  w.__wholeFrame = w.__rawRaf(look);
};

// The gaps that ended before `end` (the stream's), and those that ended within 3 s after it.
const splitAtEnd = (r) => {
  const before = { gaps: [], at: [], key: r.key };
  const after = { gaps: [], at: [], key: [] };
  r.gaps.forEach((g, i) => {
    const t = r.at[i];
    const into = !r.end || t <= r.end ? before : t - g <= r.end + 3000 ? after : null;
    if (into) {
      into.gaps.push(g);
      into.at.push(t);
    }
  });
  return { before, after };
};

// A page that only appends the shape's deltas over the conversation, `perSecond` of them a
// second, a frame's worth at each frame. As the program lays out an answer, the text goes into
// pieces of about 1 KB, each its own element, in groups of 32 that are kept out of layout while
// off screen: WebKit's own cost of showing that text, not of one ever-growing text block. Sets
// window.__static when done.
const staticPage = (deltas, perSecond) => {
  window.__static = false;
  const box = document.querySelector(".cs-stream")?.parentElement?.getBoundingClientRect() ?? { left: 0, top: 0, width: innerWidth, height: innerHeight / 2 };
  const host = document.createElement("div");
  host.style.cssText = `position:fixed;left:${box.left}px;top:${box.top}px;width:${box.width}px;height:${box.height}px;overflow:auto;background:#111;color:#ddd;z-index:99;font:13px/1.65 sans-serif;padding:12px`;
  // Before the page in the document, as the stream is before the composer. After it, a key in
  // the composer cost 0.3–0.8 s once the host held 2 MB kept out of layout, and so did the
  // floor's gaps: the composer's caret stop ends WebKit's walk for a caret place only before it.
  document.body.prepend(host);
  let group = null;
  let piece = null;
  let pieces = 0;
  let size = 0;
  const add = (text) => {
    if (!piece || size >= 1024) {
      if (!group || pieces === 32) {
        if (group) group.style.contentVisibility = "auto";
        group = document.createElement("div");
        group.style.containIntrinsicSize = "auto 400px";
        host.append(group);
        pieces = 0;
      }
      piece = document.createElement("div");
      piece.style.cssText = "white-space:pre-wrap;overflow-wrap:anywhere";
      group.append(piece);
      pieces++;
      size = 0;
    }
    piece.append(document.createTextNode(text));
    size += text.length;
  };
  const t0 = performance.now();
  let sent = 0;
  const step = () => {
    const due = Math.min(deltas.length, Math.floor(((performance.now() - t0) * perSecond) / 1000));
    for (; sent < due; sent++) add(deltas[sent]);
    host.scrollTop = host.scrollHeight;
    if (sent < deltas.length) requestAnimationFrame(step);
    else
      setTimeout(() => {
        // Taking the host away is not the floor's measure: the heartbeat stops first.
        clearInterval(window.__beatTimer);
        host.remove();
        window.__static = true;
      }, 200);
  };
  requestAnimationFrame(step);
};

// PM_BENCH_CSS through the CSSOM: the page's policy refuses a <style> element without its nonce,
// not rules inserted into one of its own sheets. Each rule as written (split at its outermost
// braces) goes at the end of the page's last sheet; answers those added and those refused.
const applyCss = (css) => {
  const own = [...document.styleSheets].filter((sheet) => {
    try {
      return !!sheet.cssRules;
    } catch {
      return false;
    }
  });
  const sheet = own[own.length - 1];
  if (!sheet) return { added: 0, refused: [], error: "the page has no style sheet of its own" };
  const rules = [];
  let depth = 0;
  let from = 0;
  for (let i = 0; i < css.length; i++) {
    if (css[i] === "{") depth++;
    else if (css[i] === "}" && depth > 0 && --depth === 0) {
      rules.push(css.slice(from, i + 1).trim());
      from = i + 1;
    }
  }
  if (css.slice(from).trim()) rules.push(css.slice(from).trim());
  let added = 0;
  const refused = [];
  for (const rule of rules) {
    try {
      sheet.insertRule(rule, sheet.cssRules.length);
      added++;
    } catch (e) {
      refused.push(`${rule} (${e.message})`);
    }
  }
  return { added, refused, sheet: sheet.href ?? "the page's inline sheet" };
};

// Keeps the page's own markup of the next answer as it is drawn: each piece of a block (and each
// part of a code fence, 32 lines) in the answer that appears after this call, with the way down
// to it from the answer's `.cs-md` (its place in each element it sits in: bands, groups, blocks,
// parts). A part far from the view later goes to raw text and its pieces are detached, their
// last DOM intact: they are read at the end (finishCapture), and held until then.
const captureMarkup = () => {
  const w = window;
  const UNIT = ".cs-md-piece, .cs-fence-part";
  const before = new Set(document.querySelectorAll(".cs-agent"));
  const cap = { units: new Map(), answer: null, obs: null, wait: null };
  w.__capture = cap;
  const keep = (u) => {
    const path = [];
    const boxes = [];
    let e = u;
    for (; e.parentElement && !e.classList.contains("cs-md"); e = e.parentElement) {
      path.unshift(Array.prototype.indexOf.call(e.parentElement.children, e));
      boxes.unshift(e.parentElement);
    }
    if (!e.classList.contains("cs-md")) return;
    boxes.shift();
    // A part drawn again after it came back into view replaces the one drawn first.
    cap.units.set(path.join(":"), { path, u, boxes });
  };
  const take = (node) => {
    if (node.nodeType !== 1) return;
    if (node.matches(UNIT)) keep(node);
    else if (node.firstElementChild) for (const u of node.querySelectorAll(UNIT)) keep(u);
  };
  const watch = (answer) => {
    cap.answer = answer;
    take(answer);
    cap.obs = new MutationObserver((records) => {
      for (const r of records) {
        // What a piece's own Markdown adds as it grows is in its piece already.
        if (r.target.closest(UNIT)) continue;
        for (const n of r.addedNodes) take(n);
      }
    });
    cap.obs.observe(answer, { childList: true, subtree: true });
  };
  cap.wait = new MutationObserver(() => {
    const all = document.querySelectorAll(".cs-agent");
    const last = all[all.length - 1];
    if (!last || before.has(last)) return;
    cap.wait.disconnect();
    watch(last);
  });
  cap.wait.observe(document.body, { childList: true, subtree: true });
};

// Serialises what captureMarkup kept, in the answer's order, into window.__markup: each unit's
// HTML and way down, and the shell of each element on the way (the element alone, emptied, with
// the class and style it ended with). Answers the counts, as text.
const finishCapture = () => {
  const cap = window.__capture;
  window.__capture = null;
  if (!cap) return JSON.stringify({ units: 0 });
  cap.wait.disconnect();
  cap.obs?.disconnect();
  const byPlace = (a, b) => {
    for (let i = 0; i < Math.min(a.path.length, b.path.length); i++) if (a.path[i] !== b.path[i]) return a.path[i] - b.path[i];
    return a.path.length - b.path.length;
  };
  const shells = {};
  const units = [];
  const counts = { units: 0, pending: 0, pieces: 0, lines: 0, tr: 0, p: 0 };
  for (const { path, u, boxes } of [...cap.units.values()].sort(byPlace)) {
    // A piece that went raw before its tree came was drawn as its text: so it is here.
    if (u.querySelector(":scope > .cs-md-pending")) counts.pending++;
    boxes.forEach((box, i) => (shells[path.slice(0, i + 1).join(":")] ??= box.cloneNode(false).outerHTML));
    units.push({ path, html: u.outerHTML });
    counts[u.classList.contains("cs-md-piece") ? "pieces" : "lines"]++;
    counts.tr += u.querySelectorAll("tr").length;
    counts.p += u.querySelectorAll("p").length;
  }
  counts.units = units.length;
  counts.live = cap.answer?.querySelectorAll(".cs-md-piece").length ?? 0;
  window.__markup = { units, shells };
  return JSON.stringify(counts);
};

// The markup floor: a page like staticPage that appends the captured units' HTML, `perSecond`
// of them a second, each in the elements it sat in (rebuilt from their shells as the program
// held them: bands, groups, blocks with their class, parts, a fence's code), inside elements with
// the page's own classes so that the page's style sheet lays it out. WebKit's layout and paint
// of exactly what the page draws, with no React, no parsing and no worker. Sets window.__static
// when done, and window.__floor to the counts of what the host held at the end.
const markupPage = (perSecond) => {
  window.__static = false;
  const { units, shells } = window.__markup;
  const area = document.querySelector(".cs-stream")?.parentElement;
  const box = area?.getBoundingClientRect() ?? { left: 0, top: 0, width: innerWidth, height: innerHeight / 2 };
  let bg = "";
  for (let e = area; e && !bg; e = e.parentElement) {
    const c = getComputedStyle(e).backgroundColor;
    if (c && c !== "transparent" && c !== "rgba(0, 0, 0, 0)") bg = c;
  }
  const host = document.createElement("div");
  host.style.cssText = `position:fixed;left:${box.left}px;top:${box.top}px;width:${box.width}px;height:${box.height}px;overflow:auto;z-index:99;padding:14px 16px;box-sizing:border-box;background:${bg || "#111"}`;
  host.dataset.benchFloor = "";
  const stream = document.createElement("div");
  stream.className = "cs-stream";
  const msg = document.createElement("div");
  msg.className = "cs-msg cs-agent";
  const md = document.createElement("div");
  md.className = "cs-md";
  msg.append(md);
  stream.append(msg);
  host.append(stream);
  // Before the page, as staticPage's host.
  document.body.prepend(host);
  const tpl = document.createElement("template");
  const fromHtml = (html) => {
    tpl.innerHTML = html;
    return tpl.content.firstElementChild;
  };
  // The elements open on the way down to the last unit appended, each with its place.
  const open = [];
  const add = (unit) => {
    let parent = md;
    for (let i = 0; i < unit.path.length - 1; i++) {
      const at = unit.path.slice(0, i + 1).join(":");
      if (open[i]?.at !== at) {
        open.length = i;
        open[i] = { at, el: fromHtml(shells[at] ?? "<div></div>") };
        parent.append(open[i].el);
      }
      parent = open[i].el;
    }
    parent.append(fromHtml(unit.html));
  };
  const t0 = performance.now();
  let sent = 0;
  const step = () => {
    const due = Math.min(units.length, Math.floor(((performance.now() - t0) * perSecond) / 1000));
    for (; sent < due; sent++) add(units[sent]);
    host.scrollTop = host.scrollHeight;
    if (sent < units.length) requestAnimationFrame(step);
    else
      setTimeout(() => {
        window.__floor = {
          pieces: host.querySelectorAll(".cs-md-piece").length,
          lines: host.querySelectorAll(".cs-fence-part").length,
          tr: host.querySelectorAll("tr").length,
          p: host.querySelectorAll("p").length,
          // The page's own style sheet lays the host out (the program's groups stay out of layout off screen).
          groups: getComputedStyle(host.querySelector(".cs-md-group") ?? md).contentVisibility || "unset",
        };
        clearInterval(window.__beatTimer);
        host.remove();
        window.__markup = null;
        window.__static = true;
      }, 200);
  };
  requestAnimationFrame(step);
};

// Leaves the view in the middle of the last long answer (taller than four views) as a person's
// wheel would: the wheel tells the page the scroll up is theirs, then the scroll. Answers where
// the view is (see viewWhere), or null when no answer is that long.
const viewMidAnswer = () => {
  const answers = [...document.querySelectorAll(".cs-agent")].filter((a) => !a.closest("[data-bench-floor]"));
  for (let i = answers.length - 1; i >= 0; i--) {
    const answer = answers[i];
    let scroller = answer.closest('[data-testid="agent-scroll"], .at-scroll');
    for (let e = answer.parentElement; !scroller && e; e = e.parentElement) if (/(auto|scroll)/.test(getComputedStyle(e).overflowY) && e.scrollHeight > e.clientHeight) scroller = e;
    if (!scroller || !scroller.getClientRects().length) continue;
    const r = answer.getBoundingClientRect();
    if (r.height < 4 * scroller.clientHeight) continue;
    const target = Math.round(scroller.scrollTop + r.top - scroller.getBoundingClientRect().top + r.height / 2 - scroller.clientHeight / 2);
    scroller.dispatchEvent(new WheelEvent("wheel", { deltaY: -120, bubbles: true, cancelable: true }));
    scroller.scrollTop = target;
    window.__mid = { scroller, answer, target };
    return true;
  }
  return null;
};

// Where the view stands in the answer viewMidAnswer chose: the share of the answer above the
// view's middle, the distance to the scroller's end and to the scroll asked for (px).
const viewWhere = () => {
  const { scroller, answer, target } = window.__mid;
  const r = answer.getBoundingClientRect();
  const s = scroller.getBoundingClientRect();
  return {
    share: (s.top + scroller.clientHeight / 2 - r.top) / r.height,
    fromEnd: Math.round(scroller.scrollHeight - scroller.scrollTop - scroller.clientHeight),
    fromTarget: Math.round(scroller.scrollTop - target),
    view: scroller.clientHeight,
  };
};

// WebKit's layouts of each change (PM_BENCH_TRACE=layout): how many, how long.
// `layouts` are stallTrace's [time, ms, characters, where, kind]; each kind of change on a line of its own.
const layoutLine = (layouts) =>
  ["add", "other"]
    .map((kind) => {
      const lay = layouts.filter((l) => l[4] === kind).map((l) => l[1]);
      return (
        `    layouts after changes of kind "${kind}": ${lay.length}, p50 ${(quantile(lay, 0.5) ?? 0).toFixed(1)} ms, p90 ${(quantile(lay, 0.9) ?? 0).toFixed(1)} ms, ` +
        `p99 ${(quantile(lay, 0.99) ?? 0).toFixed(1)} ms, longest ${max(lay).toFixed(0)} ms, ${(lay.reduce((a, x) => a + x, 0) / 1000).toFixed(2)} s in all`
      );
    })
    .join("\n");

async function shapes() {
  const env = makeEnv();
  const agent = scriptedAgent(env.dir);
  Object.assign(env.vars, agent.vars);
  const [p] = seedProjects(env, ["Shapes"]);
  fs.writeFileSync(path.join(env.config, "prefs.json"), JSON.stringify({ personName: "Ada" }));
  const program = await startProgram(env, { ready: () => !!document.querySelector('[data-testid="launcher"]'), what: "launcher", program: agent.program });
  const s = program.s;
  const pick = (process.env.PM_BENCH_SHAPES || "").split(",").filter(Boolean);
  const load = () => fs.readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ");
  try {
    await s.execute((id) => localStorage.setItem(`mode:${id}`, "conversations"), p.id);
    await s.click(`[data-testid="project-${p.id}"]`);
    await waitFor(async () => (await status(s)) === "ready", { what: "ready", timeout: 60000 });
    await send(s, "@chunks 1 60 0");
    await waitFor(async () => (await status(s)) === "ready", { what: "ready" });
    if (process.env.PM_BENCH_CSS) {
      const css = await s.execute(applyCss, process.env.PM_BENCH_CSS);
      for (const r of css.refused ?? []) console.log(`PM_BENCH_CSS: refused ${r}`);
      if (!css.added) throw new Error(`PM_BENCH_CSS: no rule applied${css.error ? ` (${css.error})` : ""}`);
      console.log(`PM_BENCH_CSS: ${css.added} rule${css.added === 1 ? "" : "s"} added to ${css.sheet}`);
    }
    await s.execute(heartbeat);
    console.log(`load ${load()}`);
    console.log(stallLine("idle floor (typing, nothing streams)", await typing(s, false, 6000)));
    // The delivery floor: the same deltas reach the page and join a thought, which stays
    // folded, so nothing of them is drawn (the bridge's and the conversation's own part).
    if (!pick.length || pick.includes("thought"))
      for (const ms of [1, 3]) {
        await waitFor(async () => (await status(s)) === "ready", { what: "ready", timeout: 120000 });
        await s.execute(heartbeatToEnd);
        await send(s, `@chunks ${BIG} 200 ${ms} thought`);
        await waitFor(async () => (await status(s)) === "working…", { what: "busy", timeout: 30000 });
        const r = await typing(s, true);
        await sleep(3000);
        const all = JSON.parse(await s.execute(() => JSON.stringify(window.__beat)));
        console.log(stallLine(`delivery floor: 2 MB of deltas into a folded thought, ${ms} ms apart`, splitAtEnd({ ...all, key: r.key }).before));
      }
    for (const [name, n, bytes, shape, gap] of SHAPES) {
      if (pick.length && !pick.includes(shape)) continue;
      let markup = null;
      for (const ms of [1, gap]) {
        await waitFor(async () => (await status(s)) === "ready", { what: "ready", timeout: 120000 });
        // The first case's answer as the page draws it, for the markup floor.
        if (ms === 1) await s.execute(captureMarkup);
        // Typed before the heartbeat starts: a key costs more as the conversation grows, which
        // the idle floor at the end shows on its own.
        await send(s, `@chunks ${n} ${bytes} ${ms} ${shape}`);
        await s.execute(heartbeatToEnd, `\u27e6${n - 1}:`);
        if (process.env.PM_BENCH_TRACE === "layout") await s.execute(traceStart, process.env.PM_BENCH_TRACE_CSS || "");
        await waitFor(async () => (await status(s)) === "working…", { what: "busy", timeout: 30000 });
        const t0 = Date.now();
        const r = await typing(s, true);
        await sleep(3000);
        const all = JSON.parse(await s.execute(() => JSON.stringify(window.__beat)));
        const { before, after } = splitAtEnd({ ...all, key: r.key });
        const took = Date.now() - t0 - 3000;
        const rate = ((n / took) * 1000).toFixed(0);
        if (ms === 1) markup = { ...JSON.parse(await s.execute(finishCapture)), took };
        console.log(stallLine(`${name}, ${ms} ms apart (~${rate}/s), load ${load()}`, before));
        // The answer the page is still drawing after those 3 s: waited for, 60 s at most.
        const whole = await waitFor(
          () =>
            s.execute(() => {
              const b = window.__beat;
              return b.whole && { ms: Math.max(0, b.whole - b.end), text: Math.max(0, b.text - b.end) };
            }),
          { what: "the whole answer on the page", timeout: 60000 },
        ).catch(() => null);
        const script = all.script ?? [];
        // The page's marks over the case: the worker's parses, the answer's render and commit,
        // the layout reads; each one's p99, longest and total.
        const marks = await s.execute(() => {
          const out = {};
          for (const m of performance.getEntriesByType("measure")) if (m.name.startsWith("pm:")) (out[m.name.slice(3)] ??= []).push(m.duration);
          window.__pmMarks = false;
          performance.clearMeasures();
          return out;
        });
        console.log(
          "    page marks: " +
            (Object.entries(marks)
              .map(([k, xs]) => `${k} p99 ${quantile(xs, 0.99).toFixed(1)} ms, longest ${max(xs).toFixed(0)} ms, ${(xs.reduce((a, x) => a + x, 0) / 1000).toFixed(2)} s in ${xs.length}`)
              .join("; ") || "none"),
        );
        if (process.env.PM_BENCH_TRACE === "layout") {
          // WebKit's layout of each change the case made, forced at once (stallTrace.mjs).
          console.log(layoutLine((await s.execute(traceRead)).layouts.filter(([at]) => !all.end || at <= all.end)));
        }
        const parse = await s.execute(() => [...document.querySelectorAll(".cs-agent")].pop()?.querySelector(".cs-md")?.getAttribute("data-parse") ?? "page");
        console.log(
          `    frame scripts: p99 ${quantile(script, 0.99)?.toFixed(0) ?? "-"} ms, longest ${max(script).toFixed(0)} ms (n=${script.length}); ` +
            `turn end: longest gap ${max(after.gaps).toFixed(0)} ms in the 3 s after it; parsed in the ${parse}; ` +
            (whole
              ? `its text whole on the page ${whole.text.toFixed(0)} ms after the turn's end, its Markdown ${whole.ms.toFixed(0)} ms after`
              : "not whole on the page a minute after the turn's end"),
        );
      }
      // The static floor at 1,000 deltas a second, the same text.
      const deltas = Array.from({ length: n }, (_, i) => chunkText(shape, i, n, bytes));
      await s.execute(heartbeat);
      await s.execute(staticPage, deltas, 1000);
      while (!(await s.execute(() => window.__static))) {
        if (!process.env.PM_BENCH_NOKEYS) await s.type(ED, "x");
        await sleep(50);
      }
      const fl = JSON.parse(await s.execute(() => (clearInterval(window.__beatTimer), JSON.stringify(window.__beat))));
      await clearEditor(s);
      console.log(stallLine(`  static floor: the same text appended, 1,000/s`, fl));
      // The markup floor: the first case's own markup, at that case's rate of pieces.
      if (markup?.units) {
        const perSecond = (markup.units / markup.took) * 1000;
        await s.execute(heartbeat);
        if (process.env.PM_BENCH_TRACE === "layout") await s.execute(traceStart, process.env.PM_BENCH_TRACE_CSS || "");
        await s.execute(markupPage, perSecond);
        while (!(await s.execute(() => window.__static))) {
          if (!process.env.PM_BENCH_NOKEYS) await s.type(ED, "x");
          await sleep(50);
        }
        const mf = JSON.parse(await s.execute(() => (clearInterval(window.__beatTimer), JSON.stringify({ ...window.__beat, floor: window.__floor }))));
        await clearEditor(s);
        console.log(stallLine(`  markup floor: the page's own markup appended, ${perSecond.toFixed(0)} pieces/s`, mf));
        if (process.env.PM_BENCH_TRACE === "layout") console.log(layoutLine((await s.execute(traceRead)).layouts));
        const c = (x) => `${x.pieces} pieces, ${x.lines} fence parts, ${x.tr} tr, ${x.p} p`;
        console.log(`    markup: the case drew ${c(markup)} (${markup.pending} of them unparsed; ${markup.live} pieces in its answer at the end); the floor's host held ${c(mf.floor)}, its groups content-visibility ${mf.floor.groups}`);
      } else console.log(`  markup floor: nothing captured (the page drew no piece of this answer)`);
    }
    // Typing after the turn with the view left in the middle of the last long answer: WebKit
    // once walked back through the text kept out of layout at each key. Keys even under
    // PM_BENCH_NOKEYS: they are the measure.
    await waitFor(async () => (await status(s)) === "ready", { what: "ready", timeout: 120000 });
    if (await s.execute(viewMidAnswer)) {
      await sleep(1000);
      const at = (w) => `${(w.share * 100).toFixed(0)}% into the answer, ${w.fromEnd} px above the end, ${w.fromTarget} px from the scroll asked`;
      const w0 = await s.execute(viewWhere);
      const away = (w) => w.fromEnd > w.view && Math.abs(w.fromTarget) < w.view;
      console.log(`view left mid-answer: after 1 s ${at(w0)}${away(w0) ? "" : " (NOT where it was left: the figures below are not mid-answer)"}`);
      await s.execute(heartbeat);
      console.log(stallLine(`typing after the turn, the view mid-answer`, await typing(s, false, 6000, true)));
      const w1 = await s.execute(viewWhere);
      console.log(`    after the keys the view is ${at(w1)}${away(w1) ? "" : " (it moved)"}`);
      // Back to the end, where the idle floor below has always been measured.
      await s.execute(() => {
        const { scroller } = window.__mid;
        scroller.scrollTop = scroller.scrollHeight;
        window.__mid = null;
      });
      await sleep(500);
    } else console.log(`typing after the turn, the view mid-answer: skipped, no answer taller than four views`);
    // The same idle floor in the conversation as it ends, holding every answer of the run: what
    // the page costs with that much drawn, streaming or not.
    await waitFor(async () => (await status(s)) === "ready", { what: "ready", timeout: 120000 });
    await s.execute(heartbeat);
    console.log(stallLine(`idle floor at the end, load ${load()}`, await typing(s, false, 6000)));
  } finally {
    await program.stop();
    env.cleanup();
  }
}

// ---- One message chunk of 2 MB, 20 MB and 100 MB with no line break, no space and no sentence
// end (`node bench/stream.mjs giant`, bash bench/run.sh giant), PM_BENCH_RUNS runs each (3 by
// default), each in a new conversation tab: a command through the bridge (list_projects) every
// 100 ms from the message to the answer's end on the page (or its fold), each one's time to its
// answer; the heartbeat's gaps over the same time; when the turn ended, when the end (or the
// fold) was drawn; then a key's time to paint with the answer on the page. The floor: the same
// commands and keys with nothing streaming, in the same run.
// Then PM_BENCH_FLOOD notifications in one turn (message chunks and tool calls, 1,000,000 by
// default): the same commands and heartbeat until the turn ends. PM_BENCH_TRACE=1 adds each
// run's page stalls (over 250 ms, or PM_BENCH_TRACE_MS) and the events' arrivals, both in
// seconds after the message;
// PM_BENCH_TRACE=layout also what each stall held (stallTrace.mjs).
// Figures, 3 runs each (load 61 to 91 on 15 cores; floor: command max 21 ms, p90 16 ms,
// heartbeat longest 45 ms): command max / p90, heartbeat longest, the end drawn (2 MB) or folded
// at 4 MB (20 and 100 MB) after the message:
//   2 MB:   232–352 / 98–198 ms, 213–400 ms, drawn 11.3–26.1 s
//   20 MB:  394–826 / 176–215 ms, 351–472 ms, folded 9.2–10.0 s
//   100 MB: 442–2,968 / 239–318 ms, 1.4–2.5 s, folded 10.2–15.3 s
// The flood alone after those changes, 3 runs (load 5.1–7.7; floor: command max 13 ms, heartbeat
// longest 39 ms): command max 416–780 ms, p90 314–428 ms, heartbeat longest 287–575 ms, p99
// 167–264 ms, the turn 44–52 s. 200,000 notifications came in 87 deliveries of 2,390 events
// (median), whose listeners took the page 42 ms (median; p90 71, longest 118) while its frames
// were 201 ms apart at p99: most of a gap is the stream drawn again after each delivery.
// The flood alone, 3 runs (load 39 to 46; floor: command max 43 ms, heartbeat longest 43 ms):
// command max 366–589 ms, p90 224–245 ms, heartbeat longest 242–383 ms, p99 136–191 ms, the turn
// 39–55 s. Delivering the window's events while the page still ran the last: 1,208–3,270 ms,
// 369–432 ms, 821–1,807 ms, 432–624 ms (2 runs, load 45 to 48).
// The 100 MB chunk's longest waits were at the turn's end: its end event carried the whole text
// (about 0.9 s for the page to read) and the page wrote it back to the transcript (as long).
// With the end event's text cut at 1 MB and the transcript's long entries filled by the back end,
// command max, heartbeat longest, 3 runs each, against 3 runs before (load 5 to 8; floor:
// command max 14 ms, p90 9 ms, heartbeat longest 28 ms):
//   before: 2 MB 300–713 ms, 176–411 ms; 20 MB 735–963 ms, 366–448 ms; 100 MB 553–4,390 ms
//           (p90 43–109 ms), 1.8–2.2 s, the turn over 10.7–11.6 s after the message
//   after, load 4 to 6 (floor 11 ms, 9 ms, 33 ms): 2 MB 512–654 ms, 318–399 ms; 20 MB
//           552–611 ms, 399–434 ms; 100 MB 442–491 ms (p90 25–32 ms), 346–467 ms, over 6.5–7.6 s
//   after, load 40 to 42 (floor 16 ms, 10 ms, 42 ms): 2 MB 162–821 ms, 321–546 ms; 20 MB
//           456–668 ms, 372–477 ms; 100 MB 499–613 ms, 390–596 ms, over 6.8–7.3 s
//   after, load 9 to 17 (floor 21 ms, 18 ms, 37 ms): 2 MB 404–830 ms, 314–528 ms; 20 MB
//           360–518 ms, 330–463 ms; 100 MB 485–688 ms, 426–502 ms, over 7.4–7.5 s
// The longest waits left come while the chunk's first megabytes are drawn, none at the turn's end.
// What they were: a run of text with no space costs WebKit about 3 ms a KB to lay out (64 KB of
// it 140–290 ms, 1 MB 2–4.5 s, in the program's own page; the same text with a space every 8
// characters ten times less), whatever its wrap, font or cut; kept out of layout
// (content-visibility) 1 MB costs 5–7 ms. Every change laid out the two parts at the Markdown's
// end (64 KB) though the tail hid them below the view, and the tail waited 100 ms to show. With
// such a chunk's tail shown at once and every tail piece and Markdown part out of layout while
// off the view, a frame's take at most 256 KB and the tail at most 512 KB past the Markdown,
// 3 runs each, the page before the same half hour (floor: command max 13–14 ms, heartbeat 29–51):
//   before, load 2.1–3.5: 2 MB 545–630 ms, 345–587 ms; 20 MB 400–597 ms, 344–431 ms, folded
//           2.7–3.3 s; 100 MB 388–647 ms, 305–426 ms, folded 5.7–6.4 s
//   after, load 3.6–6.5: 2 MB 129–166 ms, 100–188 ms, drawn 1.1–1.2 s; 20 MB 120–241 ms,
//           124–152 ms, folded 2.4–2.9 s; 100 MB 218–249 ms, 189–204 ms, folded 5.7–6.3 s
// What is left is the page's own work on each megabyte that comes (about 150 ms for the first
// of a turn, its layout 20–30 ms) and, after the fold, the one part in view laid out (80–90 ms).
// A second flood after the giant chunks in one page may leave WebDriver without an answer for
// minutes: run the flood alone (PM_BENCH_GIANT=,) for its figures.
const GIANT = (process.env.PM_BENCH_GIANT || "2000000,20000000,100000000").split(",").filter(Boolean).map(Number);
// The traces' stalls: heartbeat gaps longer than this (ms; PM_BENCH_TRACE_MS).
const STALL_MS = Number(process.env.PM_BENCH_TRACE_MS || 250);
// Then the flood: this many notifications in one turn (PM_BENCH_FLOOD, 0 for none).
const FLOOD = Number(process.env.PM_BENCH_FLOOD ?? 1000000);

// The last answer's state: its end drawn (the marker of a chunk written after `since`), or the
// fold past which the rest waits; "none" while the last answer is still the one before.
const giantState = (since) => {
  const all = document.querySelectorAll(".cs-agent");
  const last = all[all.length - 1];
  if (!last || last === window.__giantBefore) return "none";
  if (last.querySelector(".cs-md-fold")) return "folded";
  const m = /\u27e60:(\d+)\u27e7\s*$/.exec((last.querySelector(".cs-md")?.textContent ?? "").slice(-64));
  return m && Number(m[1]) >= since ? "drawn" : "drawing";
};

async function commandTimes(s, until, interval = 100, starts = []) {
  const times = [];
  for (;;) {
    const t0 = Date.now();
    await s.invoke("list_projects");
    times.push(Date.now() - t0);
    starts.push(t0);
    if (await until()) return times;
    await sleep(interval);
  }
}

async function giant() {
  const env = makeEnv();
  const agent = scriptedAgent(env.dir);
  Object.assign(env.vars, agent.vars);
  const [p] = seedProjects(env, ["Giant"]);
  fs.writeFileSync(path.join(env.config, "prefs.json"), JSON.stringify({ personName: "Ada" }));
  const program = await startProgram(env, { ready: () => !!document.querySelector('[data-testid="launcher"]'), what: "launcher", program: agent.program });
  const s = program.s;
  const runs = Number(process.env.PM_BENCH_RUNS || 3);
  const load = () => fs.readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ");
  const ms = (xs) => `max ${max(xs).toFixed(0)} ms, p90 ${(quantile(xs, 0.9) ?? 0).toFixed(0)} ms (n=${xs.length})`;
  try {
    await s.execute((id) => localStorage.setItem(`mode:${id}`, "conversations"), p.id);
    await s.click(`[data-testid="project-${p.id}"]`);
    await waitFor(async () => (await status(s)) === "ready", { what: "ready", timeout: 60000 });
    await send(s, "@chunks 1 60 0");
    await waitFor(async () => (await status(s)) === "ready", { what: "ready" });
    await s.execute(heartbeat);
    let n = 0;
    const floor = await commandTimes(s, async () => ++n >= 30);
    const keys = await typing(s, false, 3000);
    console.log(`load ${load()}`);
    console.log(`floor (nothing streams): command ${ms(floor)}; ${stallLine("heartbeat", keys)}`);
    for (const bytes of GIANT)
      for (let run = 1; run <= runs; run++) {
        await waitFor(async () => (await status(s)) === "ready", { what: "ready", timeout: 600000 });
        await s.execute(heartbeat);
        await s.execute(() => (window.__giantBefore = [...document.querySelectorAll(".cs-agent")].pop() ?? null));
        await s.execute(() => {
          const w = window;
          w.__arrive = [];
          if (w.__arriveOn) return;
          w.__arriveOn = true;
          const at = () => performance.timeOrigin + performance.now();
          w.__PM__.listen("acp://notification", (p) => w.__arrive.push([at(), "n", p?.params?.update?.content?.text?.length ?? 0]));
          w.__PM__.listen("acp://turn-end", (p) => w.__arrive.push([at(), "end", p?.turn?.text?.length ?? 0]));
        });
        if (process.env.PM_BENCH_TRACE === "layout") await s.execute(traceStart, process.env.PM_BENCH_TRACE_CSS || "");
        const t0 = Date.now();
        let ended = 0;
        let shown = 0;
        await send(s, `@chunks 1 ${bytes} 0 solid`);
        const starts = [];
        const times = await commandTimes(s, async () => {
          if (!ended && (await status(s)) === "ready") ended = Date.now() - t0;
          const st = await s.execute(giantState, t0);
          if (!shown && (st === "drawn" || st === "folded")) shown = Date.now() - t0;
          // Ten minutes at most: the line below then says what never came.
          return (ended && shown) || Date.now() - t0 > 600000;
        }, 100, starts);
        // The longest waits, each with when it began after the message, and the turn's end.
        const worst = times.map((t, i) => [t, starts[i] - t0]).sort((a, b) => b[0] - a[0]).slice(0, 3);
        const beat = JSON.parse(await s.execute(() => (clearInterval(window.__beatTimer), JSON.stringify(window.__beat))));
        if (process.env.PM_BENCH_TRACE) {
          const origin = await s.execute(() => performance.timeOrigin);
          const arrive = await s.execute(() => window.__arrive);
          const long = beat.gaps.map((g, i) => [g, origin + beat.at[i] - t0]).filter(([g]) => g > STALL_MS);
          console.log(`  stalls (ms, ended at s): ${long.map(([g, e]) => `${g.toFixed(0)}@${(e / 1000).toFixed(2)}`).join(" ")}`);
          console.log(`  arrivals: ${arrive.map(([a, k, n]) => `${k}${(n / 1e6).toFixed(1)}@${((a - t0) / 1000).toFixed(2)}`).join(" ")}`);
          if (process.env.PM_BENCH_TRACE === "layout") {
            const stalls = beat.gaps.map((g, i) => [g, beat.at[i]]).filter(([g]) => g > STALL_MS);
            for (const line of traceLines(await s.execute(traceRead), stalls, origin, t0)) console.log(line);
          }
        }
        await s.execute(heartbeat);
        const after = await typing(s, false, 3000);
        await clearEditor(s);
        const state = await s.execute(giantState, t0);
        console.log(
          `${(bytes / 1e6).toFixed(0)} MB chunk, run ${run}, load ${load()}: command ${ms(times)}; heartbeat longest ${max(beat.gaps).toFixed(0)} ms, ` +
            `p99 ${quantile(beat.gaps, 0.99).toFixed(0)} ms; turn ended ${(ended / 1000).toFixed(1)} s, ${state} ${(shown / 1000).toFixed(1)} s after the message; ` +
            `then key to paint p90 ${(quantile(after.key, 0.9) ?? 0).toFixed(0)} ms; ` +
            `longest commands ${worst.map(([t, at]) => `${t} ms at ${(at / 1000).toFixed(1)} s`).join(", ")}`,
        );
      }
    // A flood of notifications: message chunks and tool calls one after the other, each an
    // entry, as fast as the agent writes them.
    for (let run = 1; FLOOD && run <= runs; run++) {
      await waitFor(async () => (await status(s)) === "ready", { what: "ready", timeout: 600000 });
      await s.execute(heartbeat);
      const t0 = Date.now();
      let ended = 0;
      await send(s, `@many ${FLOOD}`);
      const starts = [];
      const times = await commandTimes(
        s,
        async () => {
          if (!ended && (await status(s)) === "ready") ended = Date.now() - t0;
          return !!ended || Date.now() - t0 > 600000;
        },
        100,
        starts,
      );
      const beat = JSON.parse(await s.execute(() => (clearInterval(window.__beatTimer), JSON.stringify(window.__beat))));
      await s.execute(heartbeat);
      const after = await typing(s, false, 3000);
      await clearEditor(s);
      console.log(
        `flood of ${FLOOD} notifications, run ${run}, load ${load()}: command ${ms(times)}; heartbeat longest ${max(beat.gaps).toFixed(0)} ms, ` +
          `p99 ${quantile(beat.gaps, 0.99).toFixed(0)} ms; turn ended ${(ended / 1000).toFixed(1)} s after the message; ` +
          `then key to paint p90 ${(quantile(after.key, 0.9) ?? 0).toFixed(0)} ms`,
      );
    }
  } finally {
    await program.stop();
    env.cleanup();
  }
}

if (process.argv[2] === "giant") {
  await giant();
  process.exit(0);
}

if (process.argv[2] === "stream") {
  await shapes();
  process.exit(0);
}

if (process.argv[2] === "stall") {
  await stalls();
  process.exit(0);
}

const env = makeEnv();
const agent = scriptedAgent(env.dir);
Object.assign(env.vars, agent.vars);
const [full, floor] = seedProjects(env, ["Full", "Floor"]);
fs.writeFileSync(path.join(env.config, "prefs.json"), JSON.stringify({ personName: "Ada" }));
const program = await startProgram(env, { ready: () => !!document.querySelector('[data-testid="launcher"]'), what: "launcher", program: agent.program });
const s = program.s;
try {
  for (const p of [floor, full]) await s.execute((id) => localStorage.setItem(`mode:${id}`, "conversations"), p.id);
  await s.click(`[data-testid="project-${floor.id}"]`);
  await measure(s, "floor: one-entry conversation", 0);
  await s.invoke("open_project_in_new_window", { id: full.id, currentLabel: `project:${floor.id}` });
  await s.switchToLabel(`project:${full.id}`);
  await measure(s, "full: 5,000 messages, then a 100 KB answer in 2,000 chunks", 4999);
} finally {
  await program.stop();
  env.cleanup();
}
