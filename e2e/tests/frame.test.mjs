// The page's frame in the real program: the title bar's menu, the theme, the new-window
// shortcut, Reset the layout and the crash boundary.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { KEY, eventually, sleep, waitFor } from "../lib/webdriver.mjs";
import { makeEnv, pngPixel, seedProjects } from "../lib/env.mjs";
import { startProgram } from "../lib/program.mjs";

const out = path.join(import.meta.dirname, "..", "out");
let env, program, s, site, home;

const prefs = () => {
  try {
    return JSON.parse(fs.readFileSync(path.join(env.config, "prefs.json"), "utf8"));
  } catch {
    return {};
  }
};

// Reloads the page and waits for the frame to be drawn again.
async function reload() {
  await s.execute(() => {
    window.__stale = true;
    location.reload();
  });
  await waitFor(() => s.execute(() => !window.__stale && !!document.querySelector(".tb")), { what: "reloaded page" });
}

// A screenshot once the page has painted its latest change.
async function screenshot() {
  await s.executeAsync(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  return s.screenshot();
}

async function openMenu() {
  await s.click('[data-testid="titlebar-menu"]');
  await waitFor(() => s.execute(() => !!document.querySelector(".tb-menu")), { what: "menu" });
}

// The labels of every window the session sees, leaving the session on `back`.
async function labels(back) {
  const all = [];
  for (const h of await s.handles()) {
    await s.switchTo(h);
    all.push(await waitFor(() => s.label(), { what: "label" }));
  }
  await s.switchTo(back);
  return all;
}

async function closeOthers(back) {
  for (const h of await s.handles()) {
    if (h === back) continue;
    await s.switchTo(h);
    await s.execute(() => void setTimeout(() => window.__PM__.invoke("plugin:window|close"), 50));
  }
  await s.switchTo(back);
  await waitFor(async () => (await s.handles()).length === 1, { what: "other windows closed" });
}

before(async () => {
  env = makeEnv();
  [site] = seedProjects(env, ["Site"]);
  fs.writeFileSync(path.join(env.config, "prefs.json"), JSON.stringify({ personName: "Ada" }));
  program = await startProgram(env, { ready: () => !!document.querySelector('[data-testid="launcher"]'), what: "launcher" });
  s = program.s;
  home = await s.handle();
  fs.mkdirSync(out, { recursive: true });
});

after(async () => {
  await program?.stop();
  env?.cleanup();
});

test("the title bar's menu in French", async () => {
  await s.execute(() => localStorage.setItem("locale", "fr"));
  await reload();
  await openMenu();
  const items = await s.execute(() =>
    [...document.querySelectorAll('.tb-menu [role^="menuitem"]')].map((b) => [b.textContent, b.querySelector("kbd")?.textContent ?? null]),
  );
  assert.deepEqual(items, [
    ["Clair", null],
    ["Sombre", null],
    ["Réinitialiser la disposition", null],
    ["Nouvelle fenêtreCtrl+Maj+N", "Ctrl+Maj+N"],
    ["Préférences", null],
    ["À propos de pellow-marsk", null],
  ]);
  await s.chord(KEY.escape);
  await waitFor(() => s.execute(() => !document.querySelector(".tb-menu")), { what: "menu closed" });
});

test("the theme switch redraws the window, is stored, and new windows open in it", async () => {
  // A new window opens on the chosen theme. (Its native background, which only shows before
  // the page's first paint, cannot be caught on screen here; the page paints over it at once.)
  // The colour as painted once the page's transitions ended (a theme's colours take a while).
  const painted = async (rgb) => {
    let png;
    await eventually(async () => {
      png = await screenshot();
      assert.deepEqual(pngPixel(png, 10, 600), rgb);
    });
    return png;
  };
  const newWindowPixel = async (rgb) => {
    await s.invoke("new_window");
    await waitFor(async () => (await s.handles()).length === 2, { what: "new window" });
    await s.switchTo((await s.handles()).find((h) => h !== home));
    await waitFor(() => s.execute(() => !!document.querySelector(".lch-head")), { what: "new page" });
    await painted(rgb);
    await closeOthers(home);
  };
  const shot = async (name, rgb) => {
    await openMenu();
    fs.writeFileSync(path.join(out, name), await painted(rgb));
    await s.chord(KEY.escape);
  };

  await shot("frame-menu-dark.png", [14, 14, 14]);
  await newWindowPixel([14, 14, 14]);

  for (const [theme, rgb] of [["light", [241, 241, 244]], ["dark", [14, 14, 14]]]) {
    await openMenu();
    await s.click(`[data-testid="theme-${theme}"]`);
    await waitFor(() => prefs().theme === theme, { what: `theme ${theme} in prefs.json` });
    await eventually(async () =>
      assert.equal(await s.execute(() => [document.documentElement.dataset.theme, localStorage.getItem("theme")].join()), `${theme},${theme}`),
    );
    await shot(`frame-menu-${theme}.png`, rgb);
    await newWindowPixel(rgb);
  }
});

test("Ctrl+Shift+N opens exactly one launcher window, even from a text field; with Alt, none", async () => {
  await s.click(".lch-filter");
  assert.equal(await s.execute(() => document.activeElement?.className), "lch-filter");
  const before = Date.now();
  await s.chord(KEY.ctrl, KEY.shift, "n");
  await waitFor(async () => (await s.handles()).length === 2, { what: "new window" });
  await sleep(700);
  const all = await labels(home);
  assert.equal(all.length, 2);
  const label = all.find((l) => l !== "launcher");
  assert.match(label, /^launcher-\d+$/);
  assert.ok(Number(label.slice(9)) >= before - 1000);
  // The field never saw the key.
  assert.equal(await s.execute(() => document.querySelector(".lch-filter").value), "");
  await closeOthers(home);

  await s.chord(KEY.ctrl, KEY.alt, KEY.shift, "n");
  await sleep(1000);
  assert.equal((await s.handles()).length, 1);
});

test("Reset the layout forgets pane sizes and column weights only, and comes back on the same project", async () => {
  await s.click(`[data-testid="project-${site.id}"]`);
  await waitFor(async () => (await s.invoke("plugin:window|title")).value === "Site — pellow-marsk", { what: "project title" });
  // The project's first conversation is made on its first opening: once it is stored, the page
  // writes no active conversation of its own after the reload.
  await waitFor(async () => ((await s.invoke("conversations_list", { projectId: site.id })).value ?? []).length > 0, {
    what: "first conversation",
  });
  await waitFor(() => s.execute(() => localStorage.getItem("conv:active")), { what: "active conversation" });
  const kept = { locale: "fr", theme: "dark", [`mode:${site.id}`]: "board", "notes:width": "320", "conv:active": "main" };
  await s.execute((k) => {
    for (const [key, value] of Object.entries(k)) localStorage.setItem(key, value);
    for (const key of ["split:bottom", "split:conv:1", "split:", "conv:weights"]) localStorage.setItem(key, "1");
  }, kept);
  await openMenu();
  await s.execute(() => (window.__stale = true));
  await s.click('[aria-label="Réinitialiser la disposition"]');
  await waitFor(() => s.execute(() => !window.__stale && !!document.querySelector(".tb")), { what: "reloaded page" });
  const stored = await s.execute(() => Object.fromEntries(Object.keys(localStorage).map((k) => [k, localStorage.getItem(k)])));
  assert.deepEqual(stored, kept);
  assert.equal(await s.execute(() => location.search), `?project=${site.id}`);
  // The stored mode came back with the project (its switch is drawn once the project is read).
  await eventually(async () =>
    assert.equal(await s.execute(() => document.querySelector('.tb-right [aria-checked="true"]')?.getAttribute("title")), "Atelier — tâches et validations"),
  );
});

test("a rendering error shows the crash panel, reaches the log, and again after Try again", async () => {
  // A malformed list (a name that is not text) makes the launcher's rows throw while rendering.
  // The bridge is frozen, so the answer is changed one level below it, in this page only.
  await s.execute(() => {
    const pm = window.webkit.messageHandlers.pm;
    const real = pm.postMessage.bind(pm);
    window.__restore = () => delete pm.postMessage;
    pm.postMessage = (message) =>
      JSON.parse(message).cmd === "list_projects"
        ? real(message).then((text) => {
            const r = JSON.parse(text);
            r.ok[0].name = { not: "text" };
            return JSON.stringify(r);
          })
        : real(message);
  });
  const records = () => env.logText().split("\n").filter((l) => l.includes("[webview launcher] ") && l.includes("[ERROR]"));
  const before = records().length;
  await openMenu();
  await s.click('[aria-label="Projets"]');
  const panel = await waitFor(() => s.execute(() => document.querySelector(".crash")?.innerText), { what: "crash panel" });
  assert.match(panel, /Réessayer/);
  assert.doesNotMatch(panel, /Retour aux projets/); // no way back from the launcher itself
  await waitFor(() => records().length === before + 1, { what: "the crash in the log" });
  // The record is one line: the stack's line breaks are written escaped.
  assert.match(env.logText(), /\[app_lib::windows\]\[ERROR\] \[webview launcher\] [^\n]*\\n[^\n]*\\n[^\n]*(at|@)/);
  // The title bar stays usable outside the boundary.
  await openMenu();
  await s.chord(KEY.escape);

  await s.click(".crash .btn");
  await waitFor(() => records().length === before + 2, { what: "the second crash in the log" });
  assert.ok(await s.execute(() => !!document.querySelector(".crash")));

  // Try again mounts a fresh launcher, which reads the list again.
  await s.execute(() => window.__restore());
  await s.click(".crash .btn");
  await waitFor(() => s.execute((id) => !!document.querySelector(`[data-testid="project-${id}"]`), site.id), { what: "launcher" });
  assert.equal(records().length, before + 2);
  assert.equal(await s.execute(() => getComputedStyle(document.getElementById("boot-error")).display), "none");
});
