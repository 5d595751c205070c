// The project's logs folder on a full small filesystem (a 600 KB tmpfs; the tests run as root):
// a turn whose transcript cannot be written is said on the page, stays there, and is stored once
// space comes back, nothing doubled.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { eventually, waitFor } from "../lib/webdriver.mjs";
import { makeEnv, seedProjects } from "../lib/env.mjs";
import { startProgram } from "../lib/program.mjs";
import { realAgent } from "../lib/realagent.mjs";
import { conversationPage, tab, transcriptOf } from "../lib/conversations.mjs";

let env, program, s, site, model, logs, mounted = false;

const { text, exists, ready, sendIn, tabsOf } = conversationPage(() => s);
let conversation;
const transcript = () => transcriptOf(site.path, conversation);

// Fills the filesystem to the last byte.
function fill() {
  const fd = fs.openSync(path.join(logs, "filler"), "w");
  const block = Buffer.alloc(4096, 120);
  try {
    for (;;) fs.writeSync(fd, block);
  } catch (e) {
    if (e.code !== "ENOSPC") throw e;
  }
  try {
    for (;;) fs.writeSync(fd, block, 0, 1);
  } catch (e) {
    if (e.code !== "ENOSPC") throw e;
  }
  fs.closeSync(fd);
}

before(async () => {
  env = makeEnv();
  model = await realAgent(env);
  [site] = seedProjects(env, ["Demo"]);
  fs.writeFileSync(path.join(env.config, "prefs.json"), JSON.stringify({ personName: "Ada", language: "en" }));
  logs = path.join(site.path, ".pellow-marsk", "logs");
  fs.mkdirSync(logs, { recursive: true });
  execFileSync("mount", ["-t", "tmpfs", "-o", "size=600k", "tmpfs", logs]);
  mounted = true;
  program = await startProgram(env, { ready: () => !!document.querySelector('[data-testid="launcher"]'), what: "launcher" });
  s = program.s;
  await s.cmd("POST", "/window/rect", { width: 1280, height: 800 });
});

after(async () => {
  await program?.stop().catch(() => {});
  await model?.close();
  if (mounted) execFileSync("umount", ["-l", logs]);
  env?.cleanup();
});

// Two real turns, each bounded by three minutes on a busy machine.
test("a turn not saved on a full disk is said on the page, and stored once when space is freed", { timeout: 900000 }, async () => {
  await s.execute((id) => localStorage.setItem(`mode:${id}`, "conversations"), site.id);
  assert.deepEqual(await s.invoke("open_project_in_new_window", { id: site.id, currentLabel: "launcher" }), { value: null });
  await s.switchToLabel(`project:${site.id}`);
  await waitFor(async () => (await tabsOf()).length > 0, { what: "first tab" });
  const id = (conversation = (await tabsOf())[0]);
  await ready(id);
  model.on("[small]", "Saved fine.");
  await sendIn(id, "First [small]");
  await waitFor(() => (transcript() ?? []).some((e) => e.kind === "agent" && e.text === "Saved fine."), { what: "first turn saved", timeout: 180000 });

  fill();
  const answer = Array.from({ length: 4000 }, (_, i) => `heron-wading-by-the-pond-${i}`).join(" ") + " THE END";
  assert.ok(answer.length > 110_000);
  model.on("[big]", { text: answer, chunks: 40, delayMs: 40 });
  await sendIn(id, "A long one [big]");
  await waitFor(() => exists(`${tab(id)} [data-testid="transcript-unsaved"]`), { what: "the page says it is not saved", timeout: 180000 });
  assert.match(await text(`${tab(id)} [data-testid="transcript-unsaved"]`), /not saved/);
  await ready(id);
  assert.equal((transcript() ?? []).filter((e) => e.kind === "user").length, 1, "the old transcript intact");
  // The notice stays while the disk is full.
  await new Promise((r) => setTimeout(r, 6000));
  assert.ok(await exists(`${tab(id)} [data-testid="transcript-unsaved"]`));

  fs.rmSync(path.join(logs, "filler"));
  await waitFor(async () => !(await exists(`${tab(id)} [data-testid="transcript-unsaved"]`)), { what: "the notice goes once written", timeout: 60000 });
  await eventually(() => {
    const saved = transcript() ?? [];
    assert.deepEqual(
      saved.filter((e) => e.kind === "user").map((e) => e.text),
      ["First [small]", "A long one [big]"],
    );
    const agents = saved.filter((e) => e.kind === "agent").map((e) => e.text);
    assert.equal(agents.length, 2);
    assert.ok(agents[1].endsWith("THE END"));
  });
  assert.deepEqual(fs.readdirSync(logs).filter((n) => n.startsWith("turn-")), [], "no journal left");
});
