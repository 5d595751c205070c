// A 2 MB answer while the machine is busy with other work (CPU burners at twice the cores, which
// end by themselves): when its turn ends, the answer's last words are on the page at once, and
// its Markdown is whole shortly after. A page whose drawing slows with its frames stays minutes
// behind there.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { waitFor } from "../lib/webdriver.mjs";
import { makeEnv, seedProjects } from "../lib/env.mjs";
import { sendMessage, showConversation, startProgram } from "../lib/program.mjs";
import { scriptedAgent } from "../lib/agent.mjs";
import { lastAnswer } from "../lib/conversations.mjs";

let env, program, s, site, agent;
const burners = [];

const status = () => s.execute(() => document.querySelector('[data-testid="status-text"]')?.textContent ?? null);

before(async () => {
  env = makeEnv();
  agent = scriptedAgent(env.dir);
  Object.assign(env.vars, agent.vars);
  [site] = seedProjects(env, ["Loaded"]);
  fs.writeFileSync(path.join(env.config, "prefs.json"), JSON.stringify({ personName: "Ada" }));
  program = await startProgram(env, { ready: () => !!document.querySelector('[data-testid="launcher"]'), what: "launcher", program: agent.program });
  s = program.s;
  await s.execute((id) => localStorage.setItem(`mode:${id}`, "board"), site.id);
  await s.click(`[data-testid="project-${site.id}"]`);
  await showConversation(s);
});

after(async () => {
  // timeout hands the signal on to its loop (killed outright, it would leave the loop running).
  for (const b of burners) if (b.exitCode === null && b.signalCode === null) b.kill("SIGTERM");
  await program?.stop();
  env?.cleanup();
});

// A missing answer reads as one whose end is not shown yet.
const answerState = async (mark) => (await lastAnswer(s, mark)) ?? { end: false, waiting: true };

test("a 2 MB answer on a busy machine: its end shows when its turn ends, its Markdown whole soon after", { timeout: 20 * 60000 }, async () => {
  await waitFor(async () => (await status()) === "ready", { what: "ready", timeout: 60000 });
  // Burners that end by themselves, should the test not get to end them.
  for (let i = 0; i < 2 * os.availableParallelism(); i++)
    burners.push(spawn("timeout", ["600", "sh", "-c", "while :; do :; done"], { stdio: "ignore" }));
  const chunks = 10000;
  await sendMessage(s, `@chunks ${chunks} 200 1 markdown`);
  await waitFor(async () => (await status()) === "working…", { what: "the turn under way", timeout: 60000 });
  // The stream's own pace on a busy machine is the agent's: minutes at most.
  await waitFor(async () => (await status()) === "ready", { what: "the turn's end", timeout: 15 * 60000, interval: 200 });
  const mark = `\u27e6${chunks - 1}:`;
  // Its end at once, as text or as Markdown (a page that falls behind shows it minutes later).
  const shown = await waitFor(async () => ((await answerState(mark)).end ? true : null), { what: "the answer's end on the page", timeout: 5000, interval: 100 });
  assert.equal(shown, true);
  // Its Markdown whole within seconds: a generous limit for a busy machine.
  const whole = await waitFor(
    async () => {
      const st = await answerState(mark);
      return st.end && !st.waiting ? st : null;
    },
    { what: "the answer whole as Markdown", timeout: 20000, interval: 200 },
  );
  assert.deepEqual([whole.end, whole.waiting], [true, false]);
});
