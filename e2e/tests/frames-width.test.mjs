// Conversation frames keep their least width in a narrow window with the notes dock open: each
// frame's compose row leaves the editor its room beside the send button, and the frames that no
// longer fit side by side scroll rather than shrink.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { waitFor } from "../lib/webdriver.mjs";
import { makeEnv, seedProjects } from "../lib/env.mjs";
import { startProgram } from "../lib/program.mjs";
import { scriptedAgent } from "../lib/agent.mjs";

let env, program, s, site, agent;

const exists = (css) => s.execute((c) => !!document.querySelector(c), css);
const record = (id, title, pane) => ({ id, title, pane, pending: false, color: "", kind: "", doc: "", parent: "" });

before(async () => {
  env = makeEnv();
  agent = scriptedAgent(env.dir, {});
  Object.assign(env.vars, agent.vars);
  [site] = seedProjects(env, ["Three"]);
  fs.mkdirSync(path.join(site.path, ".pellow-marsk", "logs"), { recursive: true });
  fs.writeFileSync(
    path.join(site.path, ".pellow-marsk", "conversations.json"),
    JSON.stringify([record("a", "First", "a"), record("b", "Second", "b"), record("c", "Third", "c")], null, 2),
  );
  fs.writeFileSync(path.join(env.config, "prefs.json"), JSON.stringify({ personName: "Ada", language: "en" }));
  program = await startProgram(env, { ready: () => !!document.querySelector('[data-testid="launcher"]'), what: "launcher", program: agent.program });
  s = program.s;
});

after(async () => {
  await program?.stop().catch(() => {});
  env?.cleanup();
});

test("three frames in a narrow window with the notes dock open keep their least width and their compose rows whole", async () => {
  const launcher = await s.handle();
  await s.switchTo(launcher);
  await s.execute((id) => localStorage.setItem(`mode:${id}`, "conversations"), site.id);
  assert.deepEqual(await s.invoke("open_project_in_new_window", { id: site.id, currentLabel: "launcher" }), { value: null });
  await s.switchToLabel(`project:${site.id}`);
  await s.cmd("POST", "/window/rect", { width: 1000, height: 700 });
  await waitFor(async () => (await s.execute(() => document.querySelectorAll("[data-frame]").length)) === 3, { what: "three frames" });
  await s.click('[data-testid="notes-trigger"]');
  await waitFor(() => exists('[data-testid="notes-dock"]'), { what: "notes dock" });
  await waitFor(() => exists('[data-frame="a"] [data-testid="composer-input"]'), { what: "the first frame's composer" });
  const seen = await s.execute(() => {
    const frames = [...document.querySelectorAll("[data-frame]")].map((f) => Math.round(f.getBoundingClientRect().width));
    const row = document.querySelector('[data-frame="a"] .at-compose');
    const editor = row.querySelector('[data-testid="composer-input"]').getBoundingClientRect();
    const send = row.querySelector('[data-testid="send"]').getBoundingClientRect();
    const root = document.querySelector('[data-testid="conversations"]');
    return { frames, editor: [editor.left, editor.right], send: [send.left, send.right], scrolls: root.scrollWidth > root.clientWidth };
  });
  // A frame is its slot but the grip after it.
  assert.ok(seen.frames.every((w) => w >= 250), JSON.stringify(seen));
  assert.ok(seen.editor[1] <= seen.send[0] && seen.editor[1] - seen.editor[0] >= 80, JSON.stringify(seen));
  assert.ok(seen.scrolls, JSON.stringify(seen));
});
