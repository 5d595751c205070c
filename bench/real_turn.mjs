// One turn of the real agent stack in the real program under Xvfb: the program's adapter and its
// bundled CLI against the loopback stand-in of the model's API. Medians and p90 of:
//   turn:   Enter in the message box to the frame that paints the answer's last chunk;
//   asked:  Enter to the stand-in receiving the turn's request (the program, adapter and CLI);
//   floor:  the stand-in's own answer time, request received to last byte written;
//   start:  `acp_start` of a fresh conversation (adapter, CLI, session), and inside it the CLI's
//           own start as the adapter reports it (its `sdk-initialize` phase).
// Run: bash bench/run.sh real_turn (a private Xvfb); PM_BENCH_RUNS sets the number of turns.
import fs from "node:fs";
import path from "node:path";
import { makeEnv, seedProjects } from "../e2e/lib/env.mjs";
import { startProgram } from "../e2e/lib/program.mjs";
import { realAgent } from "../e2e/lib/realagent.mjs";
import { KEY, waitFor } from "../e2e/lib/webdriver.mjs";

const RUNS = Number(process.env.PM_BENCH_RUNS || 10);
const STARTS = Math.max(3, Math.round(RUNS / 2));
const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(s.length * q))];
};
const fmt = (xs) => (xs.length ? `median ${quantile(xs, 0.5).toFixed(0)} ms, p90 ${quantile(xs, 0.9).toFixed(0)} ms (n=${xs.length})` : "no samples");

const env = makeEnv();
const model = await realAgent(env);
const [site] = seedProjects(env, ["Bench"]);
fs.writeFileSync(path.join(env.config, "prefs.json"), JSON.stringify({ personName: "Ada" }));
const program = await startProgram(env, { ready: () => !!document.querySelector('[data-testid="launcher"]'), what: "launcher" });
const s = program.s;
const status = () => s.execute(() => document.querySelector('[data-testid="status-text"]')?.textContent ?? null);
const ready = () => waitFor(async () => (await status()) === "ready", { what: "ready", timeout: 120000 });

try {
  await s.execute((id) => localStorage.setItem(`mode:${id}`, "board"), site.id);
  await s.click(`[data-testid="project-${site.id}"]`);
  await waitFor(
    () =>
      s.execute(() => {
        if (document.querySelector('[data-testid="main-conversation"]')) return true;
        [...document.querySelectorAll(".ws-footer button")].find((b) => b.textContent === "Conversation")?.click();
        return false;
      }),
    { what: "conversation" },
  );
  await ready();
  // The page notes the Enter and the frame that paints the turn's end marker.
  await s.execute(() => {
    window.__bench = { enter: 0, painted: 0, want: "" };
    document.addEventListener("keydown", (e) => e.key === "Enter" && (window.__bench.enter = Date.now()), true);
    new MutationObserver(() => {
      const all = document.querySelectorAll(".cs-agent");
      const last = all[all.length - 1];
      const b = window.__bench;
      if (last && b.want && last.textContent.endsWith(b.want) && !b.painted)
        requestAnimationFrame(() => setTimeout(() => (b.painted ||= Date.now()), 0));
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });

  const turn = [], asked = [], floor = [];
  for (let i = 0; i <= RUNS; i++) {
    const marker = `[bench-${i}]`;
    const end = `\u27e6end ${i}\u27e7`;
    model.on(marker, { text: `A short answer of a few words, streamed in eight pieces as the model would. ${end}`, chunks: 8 });
    await s.execute((w) => Object.assign(window.__bench, { painted: 0, want: w }), end);
    await s.execute((t) => {
      const el = document.querySelector('[data-testid="conversation-input"]');
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(el, t);
      el.dispatchEvent(new Event("input", { bubbles: true }));
    }, `Answer briefly ${marker}`);
    await s.type('[data-testid="conversation-input"]', KEY.enter);
    const b = await waitFor(() => s.execute(() => window.__bench.painted && window.__bench), { what: "painted", timeout: 120000 });
    await ready();
    const reply = model.requestsFor(marker)[0];
    // The first turn warms the caches; it is left out.
    if (i === 0 || !reply) continue;
    turn.push(b.painted - b.enter);
    asked.push(reply.at - b.enter);
    floor.push(reply.done - reply.at);
  }

  const start = [], cli = [];
  for (let i = 0; i < STARTS; i++) {
    const conversation = `bench-start-${i}`;
    const t = Date.now();
    const r = await s.invoke("acp_start", { projectId: site.id, conversation, kind: "conversation" });
    if (!r.value) throw new Error(`acp_start: ${JSON.stringify(r)}`);
    start.push(Date.now() - t);
    const sid = r.value.session?.sessionId;
    const m = new RegExp(`sessionId=${sid} phase=sdk-initialize durationMs=(\\d+)`).exec(env.logText());
    if (m) cli.push(Number(m[1]));
    await s.invoke("acp_reset", { projectId: site.id, conversation });
  }

  console.log(`real turn (Enter to last chunk painted): ${fmt(turn)}`);
  console.log(`  Enter to the stand-in's request:       ${fmt(asked)}`);
  console.log(`  floor, the stand-in's own answer:      ${fmt(floor)}`);
  console.log(`acp_start of a fresh conversation:       ${fmt(start)}`);
  console.log(`  of which the CLI's start:              ${fmt(cli)}`);
} finally {
  await program.stop();
  await model.close();
  env.cleanup();
}
