// The board with many tasks at the window's minimum size, and a task running two levels down, in
// the real program: with 200 cards the Git panel is within the first screen, before the cards, and
// the threads and the notes are in the footer; a detail running under goal → step is named on the
// goal's card and in the task list, where neither name is cut at the minimum width.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { eventually, waitFor, KEY } from "../lib/webdriver.mjs";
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
// The window's outer height, as low as the window manager lets it go for a low ask.
async function outerHeight(height) {
  const rect = await s.rect();
  await s.cmd("POST", "/window/rect", { width: rect.width, height });
  await waitFor(async () => (await s.rect()).height !== rect.height || rect.height === height, { what: "the new height", timeout: 5000 }).catch(() => {});
  return (await s.rect()).height;
}
// Whether the element is whole inside the window's first screen.
const inFirstScreen = (css) =>
  s.execute((c) => {
    const el = document.querySelector(c);
    if (!el) return null;
    const r = el.getBoundingClientRect();
    return r.height > 0 && r.top >= 0 && r.left >= 0 && r.bottom <= window.innerHeight && r.right <= window.innerWidth;
  }, css);
// Whether the element's text shows whole, not cut with an ellipsis.
const whole = (css) =>
  s.execute((c) => {
    const el = document.querySelector(c);
    return el ? { text: el.textContent, whole: el.scrollWidth <= el.clientWidth, width: el.clientWidth } : null;
  }, css);

before(async () => {
  env = makeEnv();
  gitIdentity(env);
  [site] = seedProjects(env, ["Site"]);
  clonedFromBare(env, "root", site.path);
  dataFolder(site.path);
  git(site.path, "add", "-A");
  git(site.path, "commit", "-q", "-m", "Data folder");
  fs.writeFileSync(path.join(env.config, "prefs.json"), JSON.stringify({ personName: "Ada" }));
  // One agent conversation, for the threads to list.
  const talk = { id: "c1", title: "Release talk", pane: "c1", pending: false, color: "", kind: "", doc: "", parent: "" };
  fs.mkdirSync(path.join(site.path, ".pellow-marsk", "logs"), { recursive: true });
  fs.writeFileSync(path.join(site.path, ".pellow-marsk", "conversations.json"), JSON.stringify([talk], null, 2));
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

test("at the minimum size with 200 cards, the threads and the notes are in the first screen, one press away", async () => {
  const before = (await s.rect()).height;
  await innerWidth(400);
  const height = await outerHeight(300);
  assert.ok(height <= 440, `the window lowers to about its minimum: ${height}`);
  const threads = '.ws-footer [data-testid="threads-trigger"]';
  const notes = '.ws-footer [data-testid="notes-trigger"]';
  await eventually(async () => {
    assert.equal(await inFirstScreen(threads), true, "the threads' button");
    assert.equal(await inFirstScreen(notes), true, "the notes' button");
  });
  await s.click(threads);
  await waitFor(() => exists('[data-testid="threads-dock"] [data-thread="c1"]'), { what: "the threads" });
  assert.equal(await text('[data-testid="threads-dock"] [data-thread="c1"] .th-label'), "Release talk");
  await shots.screenshot(s, "board-narrow-threads.png");
  await s.chord(KEY.escape);
  await waitFor(async () => !(await exists('[data-testid="threads-dock"]')), { what: "the threads closed" });
  await s.click(notes);
  await waitFor(() => exists('[data-testid="notes-dock"]'), { what: "the notes" });
  // The dock lies over the narrow board, which keeps its width.
  await eventually(async () => {
    assert.equal(await inFirstScreen('[data-testid="notes-dock"] .nt-dock-head'), true, "the notes' head");
    const widths = await s.execute(() => ({ page: window.innerWidth, root: document.querySelector(".ws-root").getBoundingClientRect().width }));
    assert.ok(widths.root >= widths.page - 1, JSON.stringify(widths));
  });
  await shots.screenshot(s, "board-narrow-notes.png");
  await s.execute(() => document.querySelector('[data-testid="notes-dock"] .nt-dock-head button')?.click());
  await waitFor(async () => !(await exists('[data-testid="notes-dock"]')), { what: "the notes closed" });
  await outerHeight(before);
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
  // The goal's row shows its title and the running task's whole.
  await eventually(async () => {
    for (const [css, said] of [
      [`[data-testid="tl-${GOAL}"] .tl-title`, "Ship the release"],
      [row, "Proofread the notes"],
    ]) {
      const seen = await whole(css);
      assert.equal(seen?.text, said);
      assert.ok(seen.whole, `${said} whole: ${JSON.stringify(seen)}`);
    }
  });
  await shots.screenshot(s, "conversations-narrow-panels.png");
});
