// Tasks that could drop out of sight, in the real program: a running task below a goal keeps the
// goal from being deleted; a task whose parent is gone shows at the top level, where it can be
// opened and marked failed; task files that do not read are named on the board, and a card whose
// file name is not its id says so on Run and on Delete.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { eventually, sleep, waitFor } from "../lib/webdriver.mjs";
import { makeEnv, seedProjects } from "../lib/env.mjs";
import { openBoard, startProgram } from "../lib/program.mjs";

let env, program, s, site, dir;

const STAMP = "2030-01-01T10:00:00";
const card = (id) => `[data-testid="card-${id}"]`;
const text = (css) => s.execute((c) => document.querySelector(c)?.textContent ?? null, css);
const exists = (css) => s.execute((c) => !!document.querySelector(c), css);
const tasks = async () => (await s.invoke("tasks_list", { projectId: site.id })).value;
const create = async (id, title, parent = null) => {
  const r = await s.invoke("task_create", { projectId: site.id, title, parent, stamp: STAMP, id });
  assert.ok(r.value, JSON.stringify(r));
};
const setState = (id, state) => s.invoke("task_set_state", { projectId: site.id, id, state, stamp: STAMP });
const menuEntries = () => s.execute(() => [...document.querySelectorAll(".pm-menu-item")].map((e) => e.textContent));
const closeMenu = () => s.execute(() => document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));
// The card's menu, opened by a contextmenu event at the card's middle: the driver follows a real
// right-click with a click of its own, which can land on a card and open it.
const openMenu = (css) =>
  s.execute((c) => {
    const el = document.querySelector(c);
    const r = el.getBoundingClientRect();
    el.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: r.left + r.width / 2, clientY: r.top + r.height / 2, button: 2 }));
  }, css);
async function closeModals() {
  await s.execute(() => document.querySelector('.pm-modal [aria-label="Close"]')?.click());
  await waitFor(async () => !(await exists(".pm-modal")), { what: "no dialog" });
}
async function choose(css, entry) {
  await openMenu(css);
  await waitFor(async () => (await menuEntries()).includes(entry), { what: `menu entry ${entry}` });
  await s.execute((e) => [...document.querySelectorAll(".pm-menu-item")].find((x) => x.textContent === e).click(), entry);
}
// A task file written by hand, as the agent or a person could leave one (no event follows).
const taskFile = (name, front, body = "\n## Demande\n\nx\n") =>
  fs.writeFileSync(path.join(dir, name), "---\n" + Object.entries(front).map(([k, v]) => `${k}: ${v}`).join("\n") + "\n---\n" + body);

before(async () => {
  env = makeEnv();
  [site] = seedProjects(env, ["Site"]);
  dir = path.join(site.path, ".pellow-marsk", "tasks");
  fs.writeFileSync(path.join(env.config, "prefs.json"), JSON.stringify({ personName: "Ada" }));
  program = await startProgram(env, { ready: () => !!document.querySelector('[data-testid="launcher"]'), what: "launcher" });
  s = program.s;
  await openBoard(s, site.id);
});

after(async () => {
  await program?.stop();
  env?.cleanup();
});

test("a goal with a running grand-child cannot be deleted, and says why when the board did not know", async () => {
  await create("20300101100001", "Goal");
  await create("20300101100002", "Step", "20300101100001");
  await create("20300101100003", "Detail", "20300101100002");
  await setState("20300101100003", "en_cours");
  await waitFor(() => exists(card("20300101100001")), { what: "the goal's card" });
  // The board knows, once the running state reached it: no Delete on the goal's card.
  await eventually(async () => {
    await openMenu(card("20300101100001"));
    const entries = await waitFor(async () => ((e) => (e.length > 0 ? e : null))(await menuEntries()), { what: "menu" });
    await closeMenu();
    assert.ok(!entries.includes("Delete"), JSON.stringify(entries));
  });
  // The board did not hear of it (the state written by hand): Delete is offered, refused, shown.
  await setState("20300101100003", "en_attente");
  await waitFor(async () => {
    await openMenu(card("20300101100001"));
    const has = (await menuEntries()).includes("Delete");
    if (!has) await closeMenu();
    return has;
  }, { what: "Delete offered" });
  await closeMenu();
  const file = path.join(dir, "20300101100003.md");
  fs.writeFileSync(file, fs.readFileSync(file, "utf8").replace(/^state: .*$/m, "state: en_cours"));
  await choose(card("20300101100001"), "Delete");
  await waitFor(() => text('[data-testid="card-error"]'), { what: "the refusal" });
  assert.equal(await text('[data-testid="card-error"]'), "a running sub-task cannot be deleted: Detail (20300101100003)");
  await waitFor(() => exists(card("20300101100001")), { what: "the goal's card back" });
  assert.equal((await tasks()).length, 3);
  await closeModals();
});

test("a running task whose parent is gone shows at the top level and can be marked failed", async () => {
  taskFile("20300101100009.md", { id: "20300101100009", title: "Left behind", state: "en_cours", created: STAMP, updated: STAMP, parent: "19990101000000" });
  await setState("20300101100001", "terminee"); // any change: the board lists again
  await waitFor(() => exists(card("20300101100009")), { what: "the orphan's card" });
  await s.click(card("20300101100009"));
  await waitFor(() => s.execute(() => [...document.querySelectorAll(".td-actions button")].some((b) => b.textContent === "Mark failed")), { what: "Mark failed" });
  await s.execute(() => [...document.querySelectorAll(".td-actions button")].find((b) => b.textContent === "Mark failed").click());
  await waitFor(() => exists(".td-confirm"), { what: "confirmation" });
  await s.execute(() => [...document.querySelectorAll(".td-confirm button")].find((b) => b.textContent === "Mark failed").click());
  await waitFor(async () => (await tasks()).find((t) => t.id === "20300101100009")?.state === "echouee", { what: "failed" });
  await s.execute(() => document.querySelector('.pm-modal [aria-label="Close"]')?.click());
  await waitFor(async () => !(await exists(".pm-modal")), { what: "detail closed" });
});

test("files that do not read are named on the board; a card whose file is not its id says which", async () => {
  fs.writeFileSync(path.join(dir, "broken.md"), "no front matter here\n");
  fs.writeFileSync(path.join(dir, "latin1.md"), Buffer.from("---\nid: 20300101100020\ntitle: caf\xe9\n---\n", "latin1"));
  taskFile("odd.md", { id: "sub/odd", title: "Odd one", state: "en_attente", created: STAMP, updated: STAMP });
  await setState("20300101100002", "en_attente");
  await waitFor(() => exists('[data-testid="task-problems"]'), { what: "the notice" });
  await closeModals();
  // A listing that began before the last file was written may show first: the change's own follows.
  await eventually(async () => {
    const notice = await text('[data-testid="task-problems"]');
    for (const part of [
      "Task files to look at:",
      "broken.md — not a task file (no front matter)",
      "latin1.md — not UTF-8 text",
      "odd.md — its id “sub/odd” is not its file name",
    ])
      assert.ok(notice?.includes(part), `${part} in ${notice}`);
  });

  const odd = card("sub/odd");
  await waitFor(() => exists(`${odd} .tc-run`), { what: "the odd card" });
  await s.click(`${odd} .tc-run`);
  await waitFor(() => text('[data-testid="card-error"]'), { what: "Run's error" });
  const said = "The task “sub/odd” comes from the file odd.md, whose name is not its id: rename the file “sub/odd.md” or fix its id.";
  assert.equal(await text('[data-testid="card-error"]'), said);
  // Opening a task clears the board's error; Delete then shows its own.
  await s.click(odd);
  await waitFor(async () => !(await exists('[data-testid="card-error"]')), { what: "error cleared" });
  await s.execute(() => document.querySelector('.pm-modal [aria-label="Close"]')?.click());
  await waitFor(async () => !(await exists(".pm-modal")), { what: "detail closed" });
  await choose(odd, "Delete");
  await waitFor(() => text('[data-testid="card-error"]'), { what: "Delete's error" });
  await closeModals();
  assert.equal(await text('[data-testid="card-error"]'), said);
  await sleep(300);
  assert.ok(await exists(odd));
  assert.ok(fs.existsSync(path.join(dir, "odd.md")));
});
