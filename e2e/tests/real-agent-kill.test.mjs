// The program itself killed mid-turn (SIGKILL) over the real agent stack: what the turn had
// produced up to about a second before the kill is there after a restart, the person's message
// and the partial answer marked as cut off, once, and still once after a second restart; the
// same for a kill while a tool call waits.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { eventually, sleep, waitFor } from "../lib/webdriver.mjs";
import { makeEnv, seedProjects } from "../lib/env.mjs";
import { killProgram, startProgram } from "../lib/program.mjs";
import { realAgent } from "../lib/realagent.mjs";
import { conversationPage, tab, transcriptOf } from "../lib/conversations.mjs";

let env, program, s, site, model, launcher;
// A real agent's turn and the program's restart take longer on a busy machine: the limits only
// bound one that never comes.
const TURN_MS = 180000;
const RESTART_MS = 120000;

const { texts, exists, shown, ready, sendIn, openWindow: openIn } = conversationPage(() => s);
const logs = () => path.join(site.path, ".pellow-marsk", "logs");
const transcript = (id) => transcriptOf(site.path, id);
const journals = () => fs.readdirSync(logs()).filter((n) => n.startsWith("turn-"));
const openWindow = () => openIn(launcher, site);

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

// The turn of `message` in a transcript: its entries from the message to the next message.
const turnOf = (entries, message) => {
  const list = entries ?? [];
  const at = list.findIndex((e) => e.kind === "user" && e.text === message);
  if (at < 0) return null;
  const next = list.findIndex((e, i) => i > at && e.kind === "user");
  return list.slice(at, next < 0 ? undefined : next);
};
const count = (entries, message) => (entries ?? []).filter((e) => e.kind === "user" && e.text === message).length;

before(async () => {
  env = makeEnv();
  model = await realAgent(env);
  [site] = seedProjects(env, ["Demo"]);
  fs.writeFileSync(path.join(env.config, "prefs.json"), JSON.stringify({ personName: "Ada", language: "en" }));
  await start();
});

after(async () => {
  const outDir = path.join(import.meta.dirname, "..", "out");
  fs.mkdirSync(outDir, { recursive: true });
  fs.writeFileSync(path.join(outDir, "real-agent-kill-program.log"), env?.logText() ?? "");
  await program?.stop().catch(() => {});
  await model?.close();
  env?.cleanup();
});

// After a kill and a restart, the turn is shown once, cut off; the same after one more restart.
async function checkAfterRestarts(id, message, check) {
  for (let round = 0; round < 2; round++) {
    await start();
    await openWindow();
    await waitFor(async () => (await shown(id)).some(([k, t]) => k === "user" && t === message), { what: `the message after restart ${round + 1}`, timeout: RESTART_MS });
    await waitFor(async () => (await texts(`${tab(id)} [data-testid="stream-error"]`)).some((t) => t.includes("Cut off mid-turn")), {
      what: "the turn marked cut off",
      timeout: RESTART_MS,
    });
    assert.equal((await shown(id)).filter(([k, t]) => k === "user" && t === message).length, 1, `once on screen, restart ${round + 1}`);
    // The transcript saved and the journal folded may follow what the page shows.
    await eventually(async () => {
      const saved = transcript(id);
      assert.equal(count(saved, message), 1, `once in the transcript, restart ${round + 1}`);
      const turn = turnOf(saved, message) ?? [];
      assert.ok(turn.at(-1)?.kind === "error" && turn.at(-1).cut === true, JSON.stringify(turn.at(-1)));
      await check(turn);
      assert.deepEqual(journals(), [], "the journal folded");
    });
    await program.stop();
    program = null;
  }
}

test("the program killed 2 s into a streamed answer keeps the message and the answer up to about a second before", { timeout: 1200000 }, async () => {
  const first = await openWindow();
  await ready(first);
  const words = Array.from({ length: 12 }, (_, i) => `word${i + 1}`).join(" ");
  model.on("[kill9]", { text: words, chunks: 12, delayMs: 500 });
  const message = "Stream slowly [kill9]";
  await sendIn(first, message);
  await waitFor(async () => (await shown(first)).some(([k, t]) => k === "agent" && t.startsWith("word1")), { what: "the answer starts", timeout: TURN_MS });
  await sleep(1000);
  const answer = () => shown(first).then((list) => list.filter(([k]) => k === "agent").at(-1)?.[1] ?? "");
  const secondBefore = await answer();
  await sleep(1000);
  await kill();

  await checkAfterRestarts(first, message, (turn) => {
    const kept = turn.filter((e) => e.kind === "agent").map((e) => e.text).join("");
    assert.ok(kept.startsWith(secondBefore), `${JSON.stringify(kept)} holds ${JSON.stringify(secondBefore)}`);
    assert.ok(kept.length < words.length, "cut, not whole");
  });
});

test("the program killed while a tool call waits keeps the tool card and the text before it", { timeout: 1200000 }, async () => {
  await start();
  const first = await openWindow();
  await ready(first);
  const target = path.join(site.path, "heron.txt");
  model.on("[killtool]", [{ text: "Writing the file first.", tool: "Write", input: { file_path: target, content: "heron\n" } }, "Written."]);
  const message = "Write it [killtool]";
  await sendIn(first, message);
  await waitFor(() => exists(`${tab(first)} [data-testid="permission"]`), { what: "the tool call waits", timeout: TURN_MS });
  await kill();

  await checkAfterRestarts(first, message, (turn) => {
    assert.ok(turn.some((e) => e.kind === "tool" && e.title.includes("heron.txt")), JSON.stringify(turn));
    assert.ok(turn.some((e) => e.kind === "agent" && e.text.includes("Writing the file first.")), JSON.stringify(turn));
    assert.ok(!fs.existsSync(target));
  });
});
