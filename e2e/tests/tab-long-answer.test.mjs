// A 3 MB answer in lines, streamed into a conversation tab of the project window (the other
// long-answer tests show the board's main conversation): the window answers commands while it
// streams, and afterwards the answer's end is on the page as Markdown, with nothing left waiting
// as text, at the end of the tab's scroller.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import { KEY, waitFor } from "../lib/webdriver.mjs";
import { makeEnv, seedProjects } from "../lib/env.mjs";
import { startProgram } from "../lib/program.mjs";
import { scriptedAgent } from "../lib/agent.mjs";
import { lastAnswer } from "../lib/conversations.mjs";

const ED = '[data-testid="composer-input"]';
let env, program, s, site;

const status = () =>
  s.execute((c) => (!document.querySelector(c) ? "starting" : document.querySelector('[data-testid="stop-turn"]') ? "working…" : "ready"), ED);

before(async () => {
  env = makeEnv();
  const agent = scriptedAgent(env.dir);
  Object.assign(env.vars, agent.vars);
  [site] = seedProjects(env, ["Tabbed"]);
  fs.writeFileSync(`${env.config}/prefs.json`, JSON.stringify({ personName: "Ada" }));
  program = await startProgram(env, { ready: () => !!document.querySelector('[data-testid="launcher"]'), what: "launcher", program: agent.program });
  s = program.s;
  await s.execute((id) => localStorage.setItem(`mode:${id}`, "conversations"), site.id);
  await s.click(`[data-testid="project-${site.id}"]`);
  await waitFor(async () => (await status()) === "ready", { what: "the tab ready", timeout: 60000 });
});

after(async () => {
  await program?.stop();
  env?.cleanup();
});

const answerState = (mark) => lastAnswer(s, mark);

test("a 3 MB answer in a conversation tab: commands answer while it streams, and its end is drawn at the view's end", { timeout: 20 * 60000 }, async () => {
  const n = 15000;
  await s.type(ED, `@chunks ${n} 200 1 markdown`);
  await s.chord(KEY.enter);
  await waitFor(async () => (await status()) === "working…", { what: "the turn under way", timeout: 60000 });
  // A command through the bridge answers while the answer streams.
  let answered = 0;
  while ((await status()) === "working…") {
    const { value } = await s.invoke("list_projects");
    assert.ok(Array.isArray(value) && value.some((p) => p.id === site.id), `list_projects answered ${JSON.stringify(value)?.slice(0, 200)}`);
    answered++;
  }
  assert.ok(answered > 0);
  const mark = `\u27e6${n - 1}:`;
  const state = await waitFor(
    async () => {
      const st = await answerState(mark);
      return st?.end && !st.waiting ? st : null;
    },
    { what: "the answer's end drawn as Markdown", timeout: 120000, interval: 200 },
  );
  assert.equal(state.inTab, true);
  // The tab followed the stream: its end is in view.
  await waitFor(async () => ((await answerState(mark))?.seen ? true : null), { what: "the answer's end in view", timeout: 30000 });
  assert.ok((await answerState(mark)).fromEnd <= 80);
  // The window still answers the keyboard: a key shows in the editor.
  await s.type(ED, "z");
  await waitFor(async () => ((await s.execute((c) => document.querySelector(c)?.textContent ?? "", ED)).includes("z") ? true : null), {
    what: "the key in the editor",
  });
});
