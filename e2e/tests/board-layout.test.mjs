// The board's layout with long contents, in French, in the real program: the Git panel's counts
// sit on a line of their own above the buttons; a 640-character title keeps its card to three
// lines with the whole title on hover; in the conversations mode, 126 open tasks leave the Git
// panel whole and in view; and the two states the French cards used to share read apart.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { eventually, waitFor } from "../lib/webdriver.mjs";
import { makeEnv, seedProjects } from "../lib/env.mjs";
import { openBoard, startProgram } from "../lib/program.mjs";
import { clonedFromBare, commitFile, dataFolder, git, gitIdentity } from "../lib/git.mjs";

let env, program, s, site, root;

const STAMP = "2030-01-01T10:00:00";
const rect = (css) =>
  s.execute((c) => {
    const r = document.querySelector(c)?.getBoundingClientRect();
    return r ? { top: r.top, bottom: r.bottom, height: r.height, left: r.left, right: r.right } : null;
  }, css);
const id = (n) => `2030010110${String(n).padStart(4, "0")}`;
const create = async (n, title) => {
  const r = await s.invoke("task_create", { projectId: site.id, title, stamp: STAMP, id: id(n) });
  assert.ok(r.value, JSON.stringify(r));
};

before(async () => {
  env = makeEnv();
  gitIdentity(env);
  [site] = seedProjects(env, ["Site"]);
  root = clonedFromBare(env, "root", site.path);
  dataFolder(site.path);
  git(site.path, "add", "-A");
  git(site.path, "commit", "-q", "-m", "Data folder");
  git(site.path, "push", "-q", "origin", "main");
  git(root.seed, "pull", "-q", "origin", "main");
  commitFile(site.path, "mine.md", "mine\n");
  commitFile(root.seed, "theirs.md", "theirs\n");
  git(root.seed, "push", "-q", "origin", "main");
  git(site.path, "fetch", "-q", "origin");
  for (const f of ["a.md", "b.md", "c.md"]) fs.writeFileSync(path.join(site.path, f), "draft\n");
  fs.writeFileSync(path.join(env.config, "prefs.json"), JSON.stringify({ personName: "Ada" }));
  program = await startProgram(env, { ready: () => !!document.querySelector('[data-testid="launcher"]'), what: "launcher" });
  s = program.s;
  await s.execute(() => {
    localStorage.setItem("locale", "fr");
    window.__old = true;
    location.reload();
  });
  await waitFor(() => s.execute(() => !window.__old && !!document.querySelector('[data-testid="launcher"]')), { what: "launcher in French" });
  await openBoard(s, site.id);
});

after(async () => {
  await program?.stop();
  env?.cleanup();
});

test("the Git counts take a line of their own, above the buttons", async () => {
  const counts = '[data-testid="git-repo-."] [data-testid="git-counts"]';
  await waitFor(async () => (await s.execute((c) => document.querySelector(c)?.textContent, counts)) === "3 modifs · 1 à pousser · 1 à récupérer", {
    what: "French counts",
    timeout: 60000,
  });
  // The panel's rows settle as git's answers come in.
  await eventually(async () => {
    const text = await rect(counts);
    const lineHeight = await s.execute((c) => parseFloat(getComputedStyle(document.querySelector(c)).lineHeight) || 16, counts);
    assert.ok(text.height <= lineHeight * 1.5, `counts on one line: ${JSON.stringify(text)} at ${lineHeight}`);
    for (const b of ["git-pull", "git-push"]) {
      const button = await rect(`[data-testid="git-repo-."] [data-testid="${b}"]`);
      assert.ok(button && button.top >= text.bottom - 1, `${b} below the counts: ${JSON.stringify({ text, button })}`);
    }
  });
});

test("a 640-character title is clamped to three lines, whole on hover; the two 'to …' states read apart", async () => {
  const long = "Très long titre ".repeat(40).trim();
  assert.equal(long.length, 639);
  // The page's own titles are shortened; this one comes from a file written by hand.
  const dir = path.join(site.path, ".pellow-marsk", "tasks");
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, `${id(1)}.md`), `---\nid: ${id(1)}\ntitle: ${long}!\nstate: en_attente\ncreated: ${STAMP}\nupdated: ${STAMP}\n---\n\n## Demande\n\nx\n`);
  await create(2, "Court");
  await s.invoke("task_set_state", { projectId: site.id, id: id(2), state: "cadrage", stamp: STAMP });
  await create(3, "Autre");
  await s.invoke("task_set_state", { projectId: site.id, id: id(3), state: "a_valider", stamp: STAMP });
  const title = `[data-testid="card-${id(1)}"] .tc-title`;
  await waitFor(() => rect(title), { what: "the long card" });
  const box = await rect(title);
  const lineHeight = await s.execute((c) => parseFloat(getComputedStyle(document.querySelector(c)).lineHeight), title);
  assert.ok(box.height <= lineHeight * 3 + 1, `three lines at most: ${box.height} for ${lineHeight}`);
  assert.equal(await s.execute((c) => document.querySelector(c).title, title), long + "!");
  // A card shows from its creation; its new state comes with the next change.
  await eventually(async () => {
    const states = await s.execute((ids) => ids.map((i) => document.querySelector(`[data-testid="card-${i}"] .tc-state`)?.textContent ?? null), [id(2), id(3)]);
    assert.deepEqual(states, ["à approuver", "à vérifier"]);
  });
});

test("in the conversations mode, 126 open tasks leave the Git panel whole and in view", async () => {
  for (let n = 10; n < 136; n++) await create(n, `Tâche ${n}`);
  await s.execute((p) => localStorage.setItem(`mode:${p}`, "conversations"), site.id);
  await s.execute(() => {
    window.__old = true;
    location.reload();
  });
  await waitFor(() => s.execute(() => !window.__old && document.querySelectorAll(".tl-row").length >= 126), { what: "the task list", timeout: 60000 });
  await waitFor(() => rect('[data-testid="git-panel"]'), { what: "the Git panel" });
  // The panel's repository rows come with git's answers, after the panel itself.
  await eventually(async () => {
    const panel = await rect('[data-testid="git-panel"]');
    const height = await s.execute(() => window.innerHeight);
    assert.ok(panel.top >= 0 && panel.bottom <= height, `Git panel in view: ${JSON.stringify(panel)} of ${height}`);
    assert.ok(await s.execute(() => !!document.querySelector('[data-testid="git-repo-."] [data-testid="git-push"]')), "its buttons");
    const buttons = await rect('[data-testid="git-repo-."] [data-testid="git-push"]');
    assert.ok(buttons.height > 10 && buttons.bottom <= height, JSON.stringify(buttons));
    const list = await rect(".tl-rows");
    assert.ok(list.height <= 361, `the list folds: ${list.height}`);
  });
});
