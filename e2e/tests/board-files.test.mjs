// Task files written by hand, in the real program: tasks whose parents form a cycle show at the
// top level with the files named; two files with one id make one card, also after a change, and
// the real task stays in the conversations list; a byte-order mark is read; each refused file
// says its own reason. Then the board at the window's minimum width and at 1600 px, both themes.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { eventually, sleep, waitFor } from "../lib/webdriver.mjs";
import { makeEnv, seedProjects } from "../lib/env.mjs";
import { openBoard, setInnerWidth, startProgram } from "../lib/program.mjs";
import * as shots from "../lib/screens.mjs";

let env, program, s, site, dir;

const STAMP = "2030-01-01T10:00:00";
const card = (id) => `[data-testid="card-${id}"]`;
const text = (css) => s.execute((c) => document.querySelector(c)?.textContent ?? null, css);
const exists = (css) => s.execute((c) => !!document.querySelector(c), css);
const cardIds = () => s.execute(() => [...document.querySelectorAll(".ws-cards .tc-card")].map((e) => e.dataset.testid.slice(5)));
const setState = (id, state) => s.invoke("task_set_state", { projectId: site.id, id, state, stamp: STAMP });
const taskFile = (name, front, { bom = false } = {}) =>
  fs.writeFileSync(
    path.join(dir, name),
    (bom ? "\uFEFF" : "") + "---\n" + Object.entries(front).map(([k, v]) => `${k}: ${v}`).join("\n") + "\n---\n\n## Demande\n\nx\n",
  );
const noticeHas = (part) => waitFor(async () => ((await text('[data-testid="task-problems"]')) ?? "").includes(part), { what: part });

const innerWidth = (width) => setInnerWidth(s, width);

before(async () => {
  env = makeEnv();
  [site] = seedProjects(env, ["Site"]);
  dir = path.join(site.path, ".pellow-marsk", "tasks");
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(env.config, "prefs.json"), JSON.stringify({ personName: "Ada" }));
  program = await startProgram(env, { ready: () => !!document.querySelector('[data-testid="launcher"]'), what: "launcher" });
  s = program.s;
  const r = await s.invoke("task_create", { projectId: site.id, title: "Anchor", stamp: STAMP, id: "20300101100001" });
  assert.ok(r.value, JSON.stringify(r));
  await openBoard(s, site.id);
  await waitFor(() => exists(card("20300101100001")), { what: "the first card" });
});

after(async () => {
  await program?.stop();
  env?.cleanup();
});

test("a running task whose parents form a cycle shows at the top level, with its files named", async () => {
  taskFile("C1.md", { id: "C1", title: "Cycle one", state: "en_cours", created: STAMP, updated: STAMP, parent: "C2" });
  taskFile("C2.md", { id: "C2", title: "Cycle two", state: "en_attente", created: STAMP, updated: STAMP, parent: "C1" });
  taskFile("C3.md", { id: "C3", title: "Below the cycle", state: "en_attente", created: STAMP, updated: STAMP, parent: "C2" });
  await setState("20300101100001", "bloquee"); // any change: the board lists again
  await waitFor(async () => (await exists(card("C1"))) && (await exists(card("C2"))), { what: "both cards of the cycle" });
  // The task below the cycle is a sub-task of a shown card, not a card of its own.
  assert.ok(!(await exists(card("C3"))));
  await noticeHas("C1.md — its parents lead back to it (parent “C2”): shown at the top level");
  await noticeHas("C2.md — its parents lead back to it (parent “C1”): shown at the top level");
  // The running task can be opened and closed from its card.
  assert.ok(await s.execute((c) => document.querySelector(c).classList.contains("state-en_cours"), card("C1")));
  await setState("C1", "echouee");
  await waitFor(() => s.execute((c) => document.querySelector(c)?.classList.contains("state-echouee"), card("C1")), { what: "C1 closed" });
});

test("two files with one id make one card, also after a change; the duplicate is named", async () => {
  taskFile("twin.md", { id: "twin", title: "The real twin", state: "en_attente", created: STAMP, updated: STAMP });
  taskFile("mism.md", { id: "twin", title: "A stray copy", state: "en_cours", created: STAMP, updated: "2030-01-01T11:00:00" });
  await setState("20300101100001", "en_attente");
  await waitFor(() => exists(card("twin")), { what: "the twin's card" });
  const r = await setState("twin", "bloquee");
  assert.equal(r.value?.title, "The real twin", JSON.stringify(r));
  await waitFor(() => s.execute((c) => document.querySelector(c)?.classList.contains("state-bloquee"), card("twin")), { what: "the change" });
  await sleep(300);
  const ids = await cardIds();
  assert.deepEqual(ids.filter((id) => id === "twin"), ["twin"], JSON.stringify(ids));
  assert.equal(new Set(ids).size, ids.length, JSON.stringify(ids));
  assert.equal(await s.execute((c) => document.querySelector(c).textContent.includes("The real twin"), card("twin")), true);
  await noticeHas("mism.md — its id “twin” is already another file's task: this copy is not shown");
});

test("a byte-order mark is read; each refused file says its own reason", async () => {
  taskFile("marked.md", { id: "marked", title: "Marked file", state: "en_attente", created: STAMP, updated: STAMP }, { bom: true });
  fs.writeFileSync(path.join(dir, "noid.md"), "---\ntitle: Nameless\nstate: en_attente\n---\n\n## Demande\n\nx\n");
  fs.writeFileSync(path.join(dir, "open.md"), "---\nid: open\ntitle: Never closed\n");
  fs.writeFileSync(path.join(dir, "plain.md"), "Just some notes.\n");
  await setState("20300101100001", "bloquee");
  await waitFor(() => exists(card("marked")), { what: "the marked file's card" });
  await noticeHas("noid.md — its front matter has no “id:” line");
  await noticeHas("open.md — its front matter has no closing “---” line");
  await noticeHas("plain.md — not a task file (no front matter)");
  assert.ok(!(await text('[data-testid="task-problems"]')).includes("marked.md"));
});

test("the real twin is in the conversations list, once", async () => {
  await s.execute((p) => {
    localStorage.setItem(`mode:${p}`, "conversations");
    window.__old = true;
    location.reload();
  }, site.id);
  await waitFor(() => s.execute(() => !window.__old && !!document.querySelector(".ws-root")), { what: "page back", timeout: 60000 });
  await waitFor(async () => (await s.execute(() => !!document.querySelector('[data-testid="launcher"]'))) || (await exists(".tl-row")), { what: "a page" });
  if (await exists('[data-testid="launcher"]')) await s.click(`[data-testid="project-${site.id}"]`);
  await waitFor(() => exists('[data-testid="tl-twin"]'), { what: "the twin in the list" });
  assert.equal(await s.execute(() => document.querySelectorAll('[data-testid="tl-twin"]').length), 1);
  assert.equal(await text('[data-testid="tl-twin"] .tl-title'), "The real twin");
  await s.execute((p) => localStorage.setItem(`mode:${p}`, "board"), site.id);
  await s.click('[data-testid="mode-board"]');
  await waitFor(() => exists(".ws-board"), { what: "board again" });
});

test("the board fits the window's minimum width and 1600 px: cards keep their text, no sideways scroll", async () => {
  // Long titles, to show the cards keep their text.
  for (let i = 0; i < 4; i++)
    taskFile(`2030010110010${i}.md`, {
      id: `2030010110010${i}`,
      title: `Une tâche au titre assez long pour couvrir deux lignes, numéro ${i}`,
      state: ["en_attente", "a_valider", "bloquee", "cadrage"][i],
      created: STAMP,
      updated: STAMP,
    });
  await setState("20300101100001", "en_attente");
  await waitFor(() => exists(card("20300101100103")), { what: "the long cards" });
  for (const want of [520, 1600]) {
    const width = await innerWidth(want === 520 ? 400 : want);
    if (want === 520) assert.ok(width <= 540, `the window narrows to about its minimum: ${width}`);
    else assert.equal(width, want);
    // The page lays the cards out again after the resize, on its own time.
    await eventually(async () => {
      const layout = await s.execute(() => {
        const tasks = document.querySelector(".ws-tasks");
        const grid = document.querySelector(".ws-grid");
        const cards = [...document.querySelectorAll(".ws-cards .tc-card")];
        const title = [...document.querySelectorAll(".ws-cards .tc-card .tc-title")];
        return {
          inner: window.innerWidth,
          gridScroll: grid.scrollWidth - grid.clientWidth,
          tasksScroll: tasks.scrollWidth - tasks.clientWidth,
          bodyScroll: document.documentElement.scrollWidth - document.documentElement.clientWidth,
          tasksWidth: tasks.getBoundingClientRect().width,
          cardRight: Math.max(...cards.map((c) => c.getBoundingClientRect().right)),
          cardWidth: Math.min(...cards.map((c) => c.getBoundingClientRect().width)),
          cutTitles: title.filter((t) => t.scrollWidth > t.clientWidth + 1).length,
          side: (() => {
            const r = document.querySelector(".ws-side").getBoundingClientRect();
            return { left: r.left, top: r.top, width: r.width };
          })(),
        };
      });
      const at = JSON.stringify(layout);
      assert.equal(layout.gridScroll, 0, at);
      assert.ok(layout.tasksScroll <= 0, at);
      assert.equal(layout.bodyScroll, 0, at);
      assert.ok(layout.cardRight <= layout.inner, at);
      assert.ok(layout.cardWidth >= 200, at);
      assert.equal(layout.cutTitles, 0, at);
      assert.ok(layout.tasksWidth >= (want === 520 ? layout.inner - 40 : 900), at);
    });
    await shots.bothThemes(s, `board-width-${want}`);
  }
});
