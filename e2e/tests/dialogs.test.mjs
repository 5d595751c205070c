// Every dialog keeps its buttons in reach whatever the fonts: each is opened in the real program
// with the text drawn larger than designed, at the default window size and at the window's
// minimum, and every button of it must lie inside the window with nothing over its centre (the
// body's buttons once scrolled to, as a user would; the head's and the footer's as they stand).
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { KEY, eventually, waitFor } from "../lib/webdriver.mjs";
import { makeEnv, seedProjects } from "../lib/env.mjs";
import { clonedFromBare, commitFile, dataFolder, git, gitIdentity } from "../lib/git.mjs";
import { startProgram } from "../lib/program.mjs";

let env, program, s, site;
let defaultSize;

const exists = (css) => s.execute((c) => !!document.querySelector(c), css);

// Text about 1.3 times its designed size in every element (the page sets its sizes in pixels,
// so only the font's own proportions can be changed from outside): the glyphs and line boxes
// grow as they would with a wider fallback font or a larger desktop font.
const enlarge = () =>
  s.execute(() => {
    if (document.getElementById("pm-larger-text")) return;
    const style = document.createElement("style");
    style.id = "pm-larger-text";
    style.textContent = "* { font-size-adjust: 0.7 !important; }";
    document.head.append(style);
  });

// Resizes the window and waits until the page has laid itself out at the size the window took.
async function resize(width, height) {
  await s.cmd("POST", "/window/rect", { width, height });
  return waitFor(
    async () => {
      const rect = await s.rect();
      const { value } = await s.executeAsync(
        () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r([innerWidth, innerHeight])))),
      );
      const [w, h] = value;
      // The window never goes below its minimum: the page follows whatever size it settled on.
      const settled = w === rect.width && h === rect.height && (rect.width === width || rect.width > width) && (rect.height === height || rect.height > height);
      return settled ? { width: w, height: h } : null;
    },
    { what: `window at ${width}×${height}` },
  );
}

// The buttons of the open dialog that cannot be pressed: outside the window or the dialog, or
// under something else at their centre. The head's buttons and the dialog's actions (`actions`,
// a selector inside the dialog) must be in reach as they stand, with the body scrolled to its
// top and to its end alike; the body's other buttons once scrolled into view, as a user would.
const unreachable = (actions) =>
  s.execute((actions) => {
    const dialog = document.querySelector(".pm-modal");
    if (!dialog) return ["no dialog"];
    const body = dialog.querySelector(".pm-modal-body");
    const W = innerWidth;
    const H = innerHeight;
    const box = dialog.getBoundingClientRect();
    const faults = [];
    if (box.top < -0.5 || box.left < -0.5 || box.bottom > H + 0.5 || box.right > W + 0.5)
      faults.push(`the dialog (${Math.round(box.left)},${Math.round(box.top)} to ${Math.round(box.right)},${Math.round(box.bottom)}) leaves the window (${W}×${H})`);
    const name = (b) => b.getAttribute("data-testid") || b.getAttribute("aria-label") || b.textContent.trim().slice(0, 30) || b.className;
    const check = (b, where) => {
      const r = b.getBoundingClientRect();
      if (!r.width || !r.height) return;
      const x = r.left + r.width / 2;
      const y = r.top + r.height / 2;
      if (r.top < box.top - 0.5 || r.bottom > box.bottom + 0.5 || r.bottom > H + 0.5 || r.right > W + 0.5 || r.left < -0.5 || r.top < -0.5) {
        faults.push(`"${name(b)}" ${where} at y ${Math.round(r.top)}–${Math.round(r.bottom)}, outside the dialog (${Math.round(box.top)}–${Math.round(box.bottom)}) or the window (${W}×${H})`);
        return;
      }
      const hit = document.elementFromPoint(x, y);
      if (!hit || !(hit === b || b.contains(hit))) faults.push(`"${name(b)}" ${where}: its centre ${Math.round(x)},${Math.round(y)} is under ${hit ? hit.className || hit.tagName : "nothing"}`);
    };
    const standing = [...dialog.querySelectorAll(".pm-modal-head button")];
    const named = actions ? [...dialog.querySelectorAll(actions)] : [];
    if (actions && !named.length) faults.push(`no action button matches ${actions}`);
    body.scrollTop = 0;
    for (const b of [...standing, ...named]) check(b, "with the body at its top");
    body.scrollTop = body.scrollHeight;
    for (const b of [...standing, ...named]) check(b, "with the body at its end");
    body.scrollTop = 0;
    for (const b of dialog.querySelectorAll(".pm-modal-body button")) {
      if (named.includes(b)) continue;
      b.scrollIntoView({ block: "nearest", inline: "nearest" });
      check(b, "scrolled to");
    }
    body.scrollTop = 0;
    return faults;
  }, actions ?? null);

// Opens a dialog with `open`, checks it at the default size and at the minimum, and closes it.
async function checkDialog(what, open, { ready = ".pm-modal", actions } = {}) {
  await enlarge();
  await open();
  await waitFor(() => exists(ready), { what });
  const sizes = [];
  for (const [w, h] of [
    [defaultSize.width, defaultSize.height],
    [100, 100],
  ]) {
    const size = await resize(w, h);
    sizes.push(`${size.width}×${size.height}`);
    // What the dialog reads (a list, a figure) may still be on its way and change its layout.
    await eventually(async () => assert.deepEqual(await unreachable(actions), [], `${what} at ${size.width}×${size.height}`));
  }
  await resize(defaultSize.width, defaultSize.height);
  await s.execute(() => document.querySelector('.pm-modal-head [aria-label="Close"]').click());
  await waitFor(async () => !(await exists(".pm-modal")), { what: `${what} closed` });
  return sizes;
}

async function menu(label) {
  await s.click('[data-testid="titlebar-menu"]');
  await waitFor(() => exists(".tb-menu"), { what: "menu" });
  await waitFor(
    () =>
      s.execute((l) => {
        const item = [...document.querySelectorAll('.tb-menu [role^="menuitem"]')].find((b) => b.getAttribute("aria-label") === l || b.textContent.includes(l));
        item?.click();
        return !!item;
      }, label),
    { what: `menu item ${label}` },
  );
}

before(async () => {
  env = makeEnv();
  gitIdentity(env);
  [site] = seedProjects(env, ["Site"]);
  // A clone one commit ahead of its remote (the push dialog), with an environment file and one
  // declared service (the environment editor).
  const { seed } = clonedFromBare(env, "site", site.path);
  dataFolder(site.path);
  fs.writeFileSync(path.join(site.path, ".gitignore"), ".env\n");
  git(site.path, "add", "-A");
  git(site.path, "commit", "-q", "-m", "Data folder");
  git(site.path, "push", "-q", "origin", "main");
  commitFile(site.path, "index.html", "<h1>Site</h1>\n", "Add the home page");
  // A colleague's commit on the remote: once fetched, the branch has diverged (the pull dialog).
  git(seed, "pull", "-q", "origin", "main");
  commitFile(seed, "about.html", "<h1>About</h1>\n", "Add the about page");
  git(seed, "push", "-q", "origin", "HEAD:main");
  fs.writeFileSync(path.join(site.path, ".env"), "PORT=3000\nSECRET=hunter2\n");
  fs.writeFileSync(path.join(env.config, "prefs.json"), JSON.stringify({ personName: "Ada" }));
  program = await startProgram(env, { ready: () => !!document.querySelector('[data-testid="launcher"]'), what: "launcher" });
  s = program.s;
  defaultSize = await s.rect();
});

after(async () => {
  await program?.stop();
  env?.cleanup();
});

test("the launcher's dialogs keep their buttons in reach with larger text, down to the minimum window", async () => {
  await checkDialog("Preferences", () => menu("Preferences"), { ready: '[data-testid="prefs-language"]' });
  await checkDialog("About", () => menu("About pellow-marsk"), { ready: '[data-testid="about-check"]' });
});

test("the project's dialogs keep their buttons in reach with larger text, down to the minimum window", async () => {
  const services = [{ id: "web", name: "Web", dir: "", command: "exec sleep 100", port: null, description: "", kind: "service", locks: [] }];
  assert.deepEqual(await s.invoke("services_write", { projectId: site.id, services }), { value: null });
  await s.execute((id) => localStorage.setItem(`mode:${id}`, "board"), site.id);
  await s.click(`[data-testid="project-${site.id}"]`);
  await waitFor(() => exists(".ws-board"), { what: "workshop" });

  const sizes = await checkDialog("the service editor", () => s.click('[data-testid="sv-declare"]'), {
    ready: '[data-testid="service-edit"]',
    actions: '[data-testid="se-save"], .se-actions button',
  });
  await waitFor(() => exists('[data-testid="sv-row-web"]'), { what: "Web row" });
  await checkDialog("the environment editor", async () => {
    await s.contextClick('[data-testid="sv-row-web"] .sv-name');
    await s.click('[data-testid="sv-menu-env"]');
  }, { ready: '[data-testid="env-row"]', actions: '[data-testid="env-save"], [data-testid="env-switch"]' });
  await checkDialog("project settings", () => menu("Project settings"), { ready: '[data-testid="project-settings"]' });
  await checkDialog("Technique", () => menu("Technique"), { ready: '[data-testid="technique"]' });
  await checkDialog("Usage", () => menu("Usage"), { ready: '[data-testid="consumption"]' });
  await checkDialog("a new task", () => s.chord(KEY.ctrl, "k"), { ready: '[data-testid="new-task"]', actions: ".ws-new-actions button" });

  // A task made through that dialog, then its detail.
  await s.chord(KEY.ctrl, "k");
  await s.type('[data-testid="new-task"]', "Add a health check" + KEY.enter);
  const tasks = () => s.invoke("tasks_list", { projectId: site.id }).then((r) => r.value);
  const [task] = await waitFor(async () => ((await tasks()).length === 1 ? tasks() : null), { what: "task created" });
  await waitFor(async () => !(await exists(".pm-modal")), { what: "new task closed" });
  const card = `[data-testid="card-${task.id}"]`;
  await waitFor(() => exists(card), { what: "card" });
  await checkDialog("the task's detail", () => s.click(card), { actions: ".td-actions button" });

  await waitFor(() => exists('[data-testid="git-repo-."] [data-testid="git-push"]'), { what: "Push", timeout: 60000 });
  await checkDialog("push", () => s.click('[data-testid="git-repo-."] [data-testid="git-push"]'), { ready: '[data-testid="push-body"]', actions: ".gd-actions button" });
  await waitFor(() => s.execute(() => !document.querySelector('[data-testid="git-fetch"]')?.disabled), { what: "fetch idle" });
  await s.click('[data-testid="git-fetch"]');
  await waitFor(() => exists('[data-testid="git-repo-."] [data-testid="git-pull"]'), { what: "Pull", timeout: 60000 });
  await checkDialog("pull", () => s.click('[data-testid="git-repo-."] [data-testid="git-pull"]'), { ready: ".gd-tally", actions: ".gd-actions button" });
  await checkDialog("the history", () => s.click('[data-testid="git-repo-."] .gp-line'), { ready: '[data-testid="git-history"]' });
  console.log(`dialogs checked at ${sizes.join(" and ")}`);
});

test("at the minimum window with larger text, the service editor's Save is pressed by a real click and writes the service", async () => {
  await enlarge();
  await s.click('[data-testid="sv-declare"]');
  await waitFor(() => exists('[data-testid="service-edit"]'), { what: "service editor" });
  await resize(100, 100);
  await s.type('[data-testid="se-name"]', "api");
  await s.type('[data-testid="se-command"]', "exec sleep 100");
  await s.click('[data-testid="se-save"]');
  await waitFor(async () => !(await exists('[data-testid="service-edit"]')), { what: "editor closed" });
  await eventually(() => {
    const saved = JSON.parse(fs.readFileSync(path.join(site.path, ".pellow-marsk", "services.json"), "utf8"));
    assert.ok(JSON.stringify(saved).includes('"api"'), JSON.stringify(saved));
  });
  await resize(defaultSize.width, defaultSize.height);
});
