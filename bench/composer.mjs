// Composer benchmark in the real program under Xvfb: key to paint in the conversation tab's editor
// holding a 300-paragraph draft, beside the same measure with a one-line draft (the floor), in
// the same run. The draft is put back from local storage as the tab restores it.
// Run: bash bench/run.sh composer; PM_BENCH_KEYS sets the keystrokes per case.
// Figures of one run (median, p90), 200 keystrokes each: 300 paragraphs 13 / 19 ms; one line
// (the floor) 11 / 19 ms.
import fs from "node:fs";
import path from "node:path";
import { makeEnv, seedProjects } from "../e2e/lib/env.mjs";
import { startProgram } from "../e2e/lib/program.mjs";
import { scriptedAgent } from "../e2e/lib/agent.mjs";
import { sleep, waitFor } from "../e2e/lib/webdriver.mjs";

const KEYS = Number(process.env.PM_BENCH_KEYS || 200);
const ED = '[data-testid="composer-input"]';
const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(s.length * q))];
};
const fmt = (xs) => (xs.length ? `median ${quantile(xs, 0.5).toFixed(1)} ms, p90 ${quantile(xs, 0.9).toFixed(1)} ms (n=${xs.length})` : "no samples");

// A saved editor state of `n` paragraphs of prose, as the tab writes its drafts.
function draft(n) {
  const text = (i) => `Paragraph ${i}: a line of the draft with enough words to wrap once or twice in the box, **bold** here and there.`;
  const children = Array.from({ length: n }, (_, i) => ({
    type: "paragraph",
    version: 1,
    direction: null,
    format: "",
    indent: 0,
    textFormat: 0,
    textStyle: "",
    children: [{ type: "text", version: 1, detail: 0, format: 0, mode: "normal", style: "", text: text(i + 1) }],
  }));
  return JSON.stringify({ root: { type: "root", version: 1, direction: null, format: "", indent: 0, children } });
}

// The draft is kept under the shown tab's own conversation id.
const conversationId = () => s.execute(() => document.querySelector('[data-testid="agent-tab"]')?.dataset.conversation ?? null);

async function measure(s, projectId, paragraphs) {
  const id = await waitFor(conversationId, { what: "conversation id" });
  await s.execute((k, v) => localStorage.setItem(k, v), `draft:${projectId}:${id}`, draft(paragraphs));
  await s.execute(() => location.reload());
  await waitFor(() => s.execute((c, n) => document.querySelector(c)?.children.length === n, ED, paragraphs), { what: "draft shown", timeout: 30000 });
  await s.click(ED);
  await s.execute((c) => {
    const w = (window.__bench = { keys: [] });
    document.querySelector(c).addEventListener(
      "keydown",
      () => {
        const t0 = performance.now();
        requestAnimationFrame(() => setTimeout(() => w.keys.push(performance.now() - t0), 0));
      },
      true,
    );
  }, ED);
  for (let i = 0; i < KEYS; i++) {
    await s.type(ED, i % 20 === 19 ? "\uE003" : "a");
    await sleep(30);
  }
  await sleep(300);
  return (await s.execute(() => window.__bench)).keys;
}

const env = makeEnv();
const agent = scriptedAgent(env.dir);
Object.assign(env.vars, agent.vars);
const [project] = seedProjects(env, ["Draft"]);
fs.writeFileSync(path.join(env.config, "prefs.json"), JSON.stringify({ personName: "Ada" }));
const program = await startProgram(env, { ready: () => !!document.querySelector('[data-testid="launcher"]'), what: "launcher", program: agent.program });
const s = program.s;
try {
  await s.execute((id) => localStorage.setItem(`mode:${id}`, "conversations"), project.id);
  await s.click(`[data-testid="project-${project.id}"]`);
  await waitFor(() => s.find(ED), { what: "composer" });
  const floor = await measure(s, project.id, 1);
  const full = await measure(s, project.id, 300);
  console.log(`composer: key to paint, ${KEYS} keystrokes each`);
  console.log(`  300-paragraph draft  ${fmt(full)}`);
  console.log(`  one-line draft       ${fmt(floor)}`);
} finally {
  await program.stop();
  env.cleanup();
}
