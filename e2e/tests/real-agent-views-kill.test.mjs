// The program killed mid-answer (SIGKILL) over the real agent stack, in a tab and in the board's
// main conversation alike: after a restart the view shows every stored message and the cut-off
// turn once.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { eventually, sleep, waitFor } from "../lib/webdriver.mjs";
import { makeEnv, seedProjects } from "../lib/env.mjs";
import { killProgram, startProgram } from "../lib/program.mjs";
import { realAgent } from "../lib/realagent.mjs";
import { transcriptOf } from "../lib/conversations.mjs";
import { conversationViews } from "../lib/views.mjs";

let env, program, s, model, launcher, sites;

const { views, shown, texts } = conversationViews(() => s);

async function start() {
  program = await startProgram(env, { ready: () => !!document.querySelector('[data-testid="launcher"]'), what: "launcher" });
  s = program.s;
  await s.cmd("POST", "/window/rect", { width: 1280, height: 800 });
  launcher = await s.handle();
}

async function kill() {
  await killProgram(program);
  program = null;
}

before(async () => {
  env = makeEnv();
  model = await realAgent(env);
  sites = seedProjects(env, ["Tabbed", "Boarded"]);
  fs.writeFileSync(path.join(env.config, "prefs.json"), JSON.stringify({ personName: "Ada", language: "en" }));
  await start();
});

after(async () => {
  const outDir = path.join(import.meta.dirname, "..", "out");
  fs.mkdirSync(outDir, { recursive: true });
  fs.writeFileSync(path.join(outDir, "real-agent-views-kill-program.log"), env?.logText() ?? "");
  await program?.stop().catch(() => {});
  await model?.close();
  env?.cleanup();
});

views.forEach((view, i) => {
  test(`in ${view.name}, the program killed 2 s into a long answer shows the whole history and the cut turn once after a restart`, async () => {
    const site = sites[i];
    if (!program) await start();
    const id = await view.open(launcher, site);
    await view.ready();
    const first = `First of ${i} [short${i}]`;
    model.on(`[short${i}]`, "Short and done.");
    await view.send(first);
    await waitFor(() => (transcriptOf(site.path, id) ?? []).some((e) => e.kind === "agent" && e.text === "Short and done."), {
      what: "the first turn stored",
      timeout: 180000,
    });
    await view.ready();
    const lines = Array.from({ length: 250 }, (_, n) => `line ${n + 1} of the long answer`).join("\n");
    model.on(`[long${i}]`, { text: lines, chunks: 12, delayMs: 500 });
    const second = `Long one ${i} [long${i}]`;
    await view.send(second);
    await waitFor(async () => (await shown(view)).some(([k, t]) => k === "agent" && t.startsWith("line 1 of")), { what: "the answer starts", timeout: 180000 });
    await sleep(2000);
    await kill();

    await start();
    await view.open(launcher, site);
    const users = async () => (await shown(view)).filter(([k]) => k === "user").map(([, t]) => t);
    await waitFor(async () => (await users()).includes(second), { what: "the cut turn's message after the restart", timeout: 120000 });
    await waitFor(async () => (await texts(view, '[data-testid="stream-error"]')).some((t) => t.includes("Cut off mid-turn")), {
      what: "the turn marked cut off",
    });
    // A page just started again on a busy machine may take a while to answer a script.
    await eventually(
      async () => {
        assert.deepEqual(await users(), [first, second], "every message, once");
        assert.equal((await texts(view, '[data-testid="stream-error"]')).filter((t) => t.includes("Cut off mid-turn")).length, 1);
      },
      { timeout: 120000 },
    );
    await eventually(() =>
      assert.deepEqual(
        (transcriptOf(site.path, id) ?? []).filter((e) => e.kind === "user").map((e) => e.text),
        [first, second],
      ),
    );
  });
});
