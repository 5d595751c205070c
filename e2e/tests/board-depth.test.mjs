// The board with many tasks at the window's minimum width, and a task running two levels down, in
// the real program: at 520 px with 200 cards the Git panel is within the first screen, before the
// cards; a detail running under goal → step is named on the goal's card and in the task list.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { eventually, waitFor } from "../lib/webdriver.mjs";
import { makeEnv, seedProjects } from "../lib/env.mjs";
import { openBoard, setInnerWidth, startProgram } from "../lib/program.mjs";
import { clonedFromBare, dataFolder, git, gitIdentity } from "../lib/git.mjs";
import * as shots from "../lib/screens.mjs";

let env, program, s, site;
const STAMP = "2030-01-01T10:00:00";
const id = (n) => `2030010110${String(n).padStart(4, "0")}`;
const [GOAL, STEP, DETAIL] = [id(9001), id(9002), id(9003)];
const exists = (css) => s.execute((c) => !!document.querySelector(c), css);
const text = (css) => s.execute((c) => document.querySelector(c)?.textContent ?? null, css);
const create = async (n, title, parent) => {
  const r = await s.invoke("task_create", { projectId: site.id, title, stamp: STAMP, id: id(n), ...(parent ? { parent } : {}) });
  assert.ok(r.value, JSON.stringify(r));
};

const innerWidth = (width) => setInnerWidth(s, width);

before(async () => {
  env = makeEnv();
  gitIdentity(env);
  [site] = seedProjects(env, ["Site"]);
  clonedFromBare(env, "root", site.path);
  dataFolder(site.path);
  git(site.path, "add", "-A");
  git(site.path, "commit", "-q", "-m", "Data folder");
  fs.writeFileSync(path.join(env.config, "prefs.json"), JSON.stringify({ personName: "Ada" }));
  program = await startProgram(env, { ready: () => !!document.querySelector('[data-testid="launcher"]'), what: "launcher" });
  s = program.s;
  for (let n = 1; n <= 200; n++) await create(n, `Task ${n}`);
  await create(9001, "Ship the release");
  await create(9002, "Write the notes", GOAL);
  await create(9003, "Proofread the notes", STEP);
  await s.invoke("task_set_state", { projectId: site.id, id: DETAIL, state: "en_cours", stamp: STAMP });
  await openBoard(s, site.id);
});

after(async () => {
  await program?.stop();
  env?.cleanup();
});

test("at 520 px with 200 cards, the Git panel is within the first screen, before the cards", async () => {
  await waitFor(async () => (await s.execute(() => document.querySelectorAll(".ws-cards .tc-card").length)) >= 201, { what: "the cards", timeout: 60000 });
  const width = await innerWidth(400);
  assert.ok(width <= 540, `the window narrows to about its minimum: ${width}`);
  await waitFor(() => exists('[data-testid="git-panel"]'), { what: "the Git panel" });
  // The board lays itself out again at the new width.
  await eventually(async () => {
    const at = await s.execute(() => {
      const r = (el) => el.getBoundingClientRect();
      const grid = document.querySelector(".ws-grid");
      return {
        height: grid.clientHeight + r(grid).top,
        scrolled: grid.scrollTop,
        git: r(document.querySelector('[data-testid="git-panel"]')).top,
        gitBottom: r(document.querySelector('[data-testid="git-panel"]')).bottom,
        cards: r(document.querySelector(".ws-cards")).top,
      };
    });
    const seen = JSON.stringify(at);
    assert.equal(at.scrolled, 0, seen);
    assert.ok(at.git >= 0 && at.git < at.height, `Git panel within the first screen: ${seen}`);
    assert.ok(at.gitBottom <= at.cards, `before the cards: ${seen}`);
  });
  await shots.bothThemes(s, "board-narrow-panels");
  await innerWidth(1280);
});

test("a detail running under goal → step is named on the goal's card and in the task list", async () => {
  const running = `[data-testid="card-${GOAL}"] [data-testid="card-running-${DETAIL}"]`;
  await eventually(async () => assert.equal(await text(running), "Proofread the notes"));
  await s.execute((c) => document.querySelector(c).scrollIntoView({ block: "center" }), `[data-testid="card-${GOAL}"]`);
  await shots.screenshot(s, "board-running-deep.png");
  // Under the step it belongs to, which is listed as the goal's sub-task as before; neither shows
  // as a card of its own.
  await eventually(async () =>
    assert.deepEqual(await s.execute((c) => [...document.querySelectorAll(`${c} .tc-kid`)].map((e) => e.textContent), `[data-testid="card-${GOAL}"]`), ["Write the notes", "Proofread the notes"]),
  );
  assert.ok(!(await exists(`[data-testid="card-${DETAIL}"]`)));

  await s.execute((p) => localStorage.setItem(`mode:${p}`, "conversations"), site.id);
  await s.execute(() => {
    window.__old = true;
    location.reload();
  });
  const row = `[data-testid="tl-${GOAL}"] [data-testid="tl-running-${DETAIL}"]`;
  await waitFor(() => s.execute((c) => !window.__old && !!document.querySelector(c), row), { what: "the goal's row names it", timeout: 60000 });
  await eventually(async () => assert.equal(await text(row), "Proofread the notes"));

  // The conversations mode at the minimum width keeps the panels within the first screen too.
  await innerWidth(400);
  await waitFor(() => exists('[data-testid="git-panel"]'), { what: "the Git panel" });
  await eventually(async () => {
    const at = await s.execute(() => ({ git: document.querySelector('[data-testid="git-panel"]').getBoundingClientRect().top, height: window.innerHeight }));
    assert.ok(at.git >= 0 && at.git < at.height, `Git panel within the first screen: ${JSON.stringify(at)}`);
  });
  await shots.screenshot(s, "conversations-narrow-panels.png");
});
