// Conversation tabs benchmark in the real program under Xvfb, with the scripted test agent. Two
// projects in one run, each with four tabs in one frame: the full one's conversations hold 250
// entries each, 30 of them edits with a 400-line diff; the floor's hold one entry. Median and p90:
//   first paint: page load to the first frame that shows the active tab's entries;
//   tab switch:  a click on another tab to the frame that shows its entries;
//   scrolling:   frame times while the active stream scrolls from its end to its top;
//   key:         a keystroke in a 300-paragraph draft (the floor: a one-line draft) to its paint.
// The draft is a saved editor state put back by a reload, as the tab restores its draft.
// Run: bash bench/run.sh tabs (a private Xvfb); PM_BENCH_RUNS sets the reloads and switches.
// Figures of one run (median / p90 ms), the floor first:
//   first paint 508 / 1131 against 943 / 1772; tab switch 28 / 39 against 44 / 75;
//   scrolling frames 16 / 18 against 30 / 44; key to paint 13 / 20 against 13 / 20.
import fs from "node:fs";
import path from "node:path";
import { makeEnv, seedProjects } from "../e2e/lib/env.mjs";
import { startProgram } from "../e2e/lib/program.mjs";
import { scriptedAgent } from "../e2e/lib/agent.mjs";
import { sleep, waitFor } from "../e2e/lib/webdriver.mjs";

const RUNS = Number(process.env.PM_BENCH_RUNS || 10);
const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(s.length * q))];
};
const fmt = (xs) => (xs.length ? `median ${quantile(xs, 0.5).toFixed(1)} ms, p90 ${quantile(xs, 0.9).toFixed(1)} ms (n=${xs.length})` : "no samples");

function diff(i) {
  const old = [];
  const now = [];
  for (let l = 0; l < 400; l++) {
    old.push(`  const value${l} = compute(${l}, "${i}");`);
    now.push(l % 7 === 0 ? `  const value${l} = computeFaster(${l}, "${i}", cache);` : `  const value${l} = compute(${l}, "${i}");`);
  }
  return { path: `src/module${i}.ts`, oldText: old.join("\n"), newText: now.join("\n") };
}

function transcript(full) {
  if (!full) return [{ kind: "agent", text: "One short answer." }];
  const entries = [];
  for (let i = 0; entries.length < 250; i++) {
    entries.push({ kind: "user", text: `Request ${i}: change module ${i} and explain why.` });
    if (i < 30) {
      entries.push({ kind: "tool", id: `t${i}`, title: `Edit src/module${i}.ts`, status: "completed", brief: `src/module${i}.ts`, input: "", diffs: [diff(i)] });
    }
    entries.push({
      kind: "agent",
      text: `## Module ${i}\n\nThe change keeps **every caller** working:\n\n| step | what |\n|---|---|\n| 1 | read \`src/module${i}.ts\` |\n| 2 | cache the values |\n\n\`\`\`ts\nconst cache = new Map<number, number>();\n\`\`\`\n\nDone.`,
    });
  }
  return entries.slice(0, 250);
}

function seed(project, full) {
  const data = path.join(project.path, ".pellow-marsk");
  fs.mkdirSync(path.join(data, "logs"), { recursive: true });
  const ids = ["c1", "c2", "c3", "c4"];
  const list = ids.map((id, i) => ({ id, title: `Tab ${i + 1}`, pane: "c1", pending: false, color: "", kind: "", doc: "", parent: "" }));
  fs.writeFileSync(path.join(data, "conversations.json"), JSON.stringify(list, null, 2));
  for (const id of ids) fs.writeFileSync(path.join(data, "logs", `transcript-${id}.json`), JSON.stringify(transcript(full)));
  return ids;
}

// A saved editor state of `n` paragraphs, as the tab writes its drafts.
function draft(n) {
  const children = Array.from({ length: n }, (_, i) => ({
    type: "paragraph",
    version: 1,
    direction: null,
    format: "",
    indent: 0,
    textFormat: 0,
    textStyle: "",
    children: [{ type: "text", version: 1, detail: 0, format: 0, mode: "normal", style: "", text: n === 1 ? "One line." : `Paragraph ${i}: a line of the draft that keeps going for a while.` }],
  }));
  return JSON.stringify({ root: { type: "root", version: 1, direction: null, format: "", indent: 0, children } });
}

const input = (id) => `[data-conversation="${id}"] [data-testid="composer-input"]`;
const shown = (id) => `[data-conversation="${id}"] .cs-item`;

async function measure(s, label, project, ids, full) {
  await s.execute((id) => localStorage.setItem(`mode:${id}`, "conversations"), project.id);
  const firstPaint = [];
  for (let i = 0; i < RUNS; i++) {
    await s.execute((css) => {
      window.__old = true;
      localStorage.setItem("conv:active", JSON.stringify({ c1: "c1" }));
      location.reload();
    }, shown(ids[0]));
    await waitFor(() => s.execute(() => !window.__old).catch(() => false), { interval: 5, what: "new page" });
    const { value } = await s.executeAsync(
      (css) =>
        new Promise((done) => {
          const check = () => {
            if (document.querySelector(css)) requestAnimationFrame(() => setTimeout(() => done(performance.now()), 0));
            else setTimeout(check, 2);
          };
          check();
        }),
      shown(ids[0]),
    );
    firstPaint.push(value);
    await sleep(300);
  }
  // Every tab's entries are loaded once shown; wait until all four have been.
  for (const id of ids) {
    await s.execute((t) => document.querySelector(`[data-tab-id="${t}"] .pm-tab-label`).click(), id);
    await waitFor(() => s.execute((css) => !!document.querySelector(css), shown(id)), { what: `tab ${id}`, timeout: 60000 });
  }
  const switches = [];
  for (let i = 0; i < RUNS * 2; i++) {
    const id = ids[i % ids.length];
    const { value } = await s.executeAsync(
      (t) =>
        new Promise((done) => {
          const start = performance.now();
          document.querySelector(`[data-tab-id="${t}"] .pm-tab-label`).click();
          const check = () => {
            const pane = document.querySelector(`[data-conversation="${t}"]`);
            if (pane && pane.style.display !== "none" && pane.querySelector(".cs-item")) requestAnimationFrame(() => setTimeout(() => done(performance.now() - start), 0));
            else requestAnimationFrame(check);
          };
          check();
        }),
      id,
    );
    switches.push(value);
  }
  // Scrolling the active stream from its end to its top, 40 px a frame.
  await s.execute((t) => document.querySelector(`[data-tab-id="${t}"] .pm-tab-label`).click(), ids[0]);
  await sleep(300);
  const { value: frames } = await s.executeAsync(
    (t) =>
      new Promise((done) => {
        const box = document.querySelector(`[data-conversation="${t}"] .at-scroll`);
        box.scrollTop = box.scrollHeight;
        const times = [];
        let last = performance.now();
        const step = () => {
          const now = performance.now();
          times.push(now - last);
          last = now;
          // A stream too short to scroll still gives its idle frames (the floor's case).
          if ((box.scrollTop <= 0 && times.length > 120) || times.length > 3000) return done(times.slice(1));
          box.scrollTop -= 40;
          requestAnimationFrame(step);
        };
        requestAnimationFrame(step);
      }),
    ids[0],
  );
  // A draft of 300 paragraphs (the floor: one line), put back from local storage by a reload as
  // the tab restores its draft, then keystrokes in the editor.
  const paragraphs = full ? 300 : 1;
  const editor = input(ids[0]);
  await s.execute((k, v) => localStorage.setItem(k, v), `draft:${project.id}:${ids[0]}`, draft(paragraphs));
  await s.execute(() => {
    window.__old = true;
    localStorage.setItem("conv:active", JSON.stringify({ c1: "c1" }));
    location.reload();
  });
  await waitFor(() => s.execute(() => !window.__old).catch(() => false), { interval: 5, what: "new page" });
  await waitFor(() => s.execute((css, n) => document.querySelector(css)?.children.length === n, editor, paragraphs), { what: "draft shown", timeout: 60000 });
  await s.click(editor);
  await s.execute((css) => {
    window.__keys = [];
    document.querySelector(css).addEventListener(
      "keydown",
      () => {
        const t = performance.now();
        requestAnimationFrame(() => setTimeout(() => window.__keys.push(performance.now() - t), 0));
      },
      true,
    );
  }, editor);
  for (let i = 0; i < RUNS * 3; i++) {
    await s.type(editor, "x");
    await sleep(40);
  }
  const keys = await s.execute(() => window.__keys);
  console.log(label);
  console.log(`  active tab first paint: ${fmt(firstPaint)}`);
  console.log(`  tab switch:             ${fmt(switches)}`);
  console.log(`  scrolling frame times:  ${fmt(frames)}`);
  console.log(`  key to paint:           ${fmt(keys)}`);
}

const env = makeEnv();
const agent = scriptedAgent(env.dir);
Object.assign(env.vars, agent.vars);
const [full, floor] = seedProjects(env, ["Full", "Floor"]);
const fullIds = seed(full, true);
const floorIds = seed(floor, false);
fs.writeFileSync(path.join(env.config, "prefs.json"), JSON.stringify({ personName: "Ada" }));
const program = await startProgram(env, { ready: () => !!document.querySelector('[data-testid="launcher"]'), what: "launcher", program: agent.program });
const s = program.s;
try {
  await s.cmd("POST", "/window/rect", { width: 1280, height: 900 });
  for (const p of [floor, full]) await s.execute((id) => localStorage.setItem(`mode:${id}`, "conversations"), p.id);
  await s.click(`[data-testid="project-${floor.id}"]`);
  await waitFor(() => s.execute(() => !!document.querySelector("[data-frame]")), { what: "floor frames" });
  await measure(s, "floor: four one-entry tabs, a one-line draft", floor, floorIds, false);
  await s.invoke("open_project_in_new_window", { id: full.id, currentLabel: `project:${floor.id}` });
  await s.switchToLabel(`project:${full.id}`);
  await waitFor(() => s.execute(() => !!document.querySelector("[data-frame]")), { what: "full frames" });
  await measure(s, "full: four tabs of 250 entries with 30 diffs of 400 lines, a 300-paragraph draft", full, fullIds, true);
} finally {
  await program.stop();
  env.cleanup();
}
