// The launcher and the stores as a new user meets them: two launchers and a bulk archive,
// unreadable stores kept aside and told, a folder that is gone, and the page's language.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { KEY, eventually, waitFor } from "../lib/webdriver.mjs";
import { makeEnv, seedProjects } from "../lib/env.mjs";
import { startProgram } from "../lib/program.mjs";

const launcherReady = () => !!document.querySelector('[data-testid="launcher"]') && !!document.querySelector(".tb");
const withName = (env) => fs.writeFileSync(path.join(env.config, "prefs.json"), JSON.stringify({ personName: "Ada" }));
const registry = (env) => JSON.parse(fs.readFileSync(path.join(env.config, "projects.json"), "utf8")).projects;
const text = (s, css) => s.execute((c) => document.querySelector(c)?.textContent ?? null, css);

test("a second launcher's bulk archive spares the project just opened in the first", async () => {
  const env = makeEnv();
  withName(env);
  const [a, b] = seedProjects(env, ["alpha", "beta"]);
  const program = await startProgram(env, { ready: launcherReady });
  const s = program.s;
  try {
    await waitFor(async () => (await text(s, '[data-testid="banner-untouched"] .lch-banner-text')) === "2 projects untouched for over 30 days", { what: "banner" });
    await s.invoke("new_window");
    const second = await waitFor(async () => (await s.handles()).length === 2 && (await s.handles()), { what: "second launcher" });
    const first = await s.handle();
    await s.switchTo(second.find((h) => h !== first));
    await waitFor(() => s.execute(launcherReady), { what: "second launcher's page" });
    // The second launcher was drawn from the same list; then the first opens alpha.
    await waitFor(async () => (await text(s, '[data-testid="banner-untouched"] .lch-banner-text')) === "2 projects untouched for over 30 days", { what: "banner" });
    await s.switchTo(first);
    await s.click(`[data-testid="project-${a.id}"]`);
    await waitFor(() => registry(env).find((p) => p.id === a.id).lastOpenedAt !== null, { what: "alpha opened" });

    await s.switchTo(second.find((h) => h !== first));
    await s.click('[data-testid="banner-untouched"] button');
    await waitFor(() => registry(env).find((p) => p.id === b.id).status === "archived", { what: "beta archived" });
    assert.equal(registry(env).find((p) => p.id === a.id).status, "active");
    await waitFor(() => s.execute(() => !document.querySelector('[data-testid="banner-untouched"]')), { what: "banner gone" });

    // Gaining focus reads the list again: a change made in the other window shows.
    await s.switchTo(first);
    assert.ok(Array.isArray((await s.invoke("set_project_status", { id: a.id, status: "archived" })).value));
    await s.switchTo(second.find((h) => h !== first));
    await waitFor(async () => (await text(s, '[data-testid="group-archived"] .lch-section-count')) === "1", { what: "one archived" });
    await s.execute(() => window.dispatchEvent(new Event("focus")));
    await waitFor(async () => (await text(s, '[data-testid="group-archived"] .lch-section-count')) === "2", { what: "list read again" });
  } finally {
    await program.stop();
    env.cleanup();
  }
});

test("two successive unreadable registries keep both copies; each is told, revealed, and stays dismissed", async () => {
  const env = makeEnv();
  withName(env);
  const opened = path.join(env.dir, "opened.jsonl");
  env.vars.PM_TEST_OPENER = opened;
  const file = path.join(env.config, "projects.json");
  const notices = (s) => s.execute(() => [...document.querySelectorAll('[data-testid="set-aside-notice"] .lch-banner-text')].map((n) => n.textContent));

  fs.writeFileSync(file, '{"first"');
  let program = await startProgram(env, { ready: launcherReady });
  await waitFor(async () => (await notices(program.s)).length === 1, { what: "first notice" });
  assert.deepEqual(await notices(program.s), [
    `projects.json could not be read. It was kept as ${file}.bak, and the program started without it.`,
  ]);
  await program.stop();

  fs.writeFileSync(file, '{"second"');
  program = await startProgram(env, { ready: launcherReady });
  let s = program.s;
  try {
    // Set aside when the registry is first read, which may come after the page shows.
    await eventually(() => {
      assert.equal(fs.readFileSync(`${file}.bak`, "utf8"), '{"first"');
      assert.equal(fs.readFileSync(`${file}.bak.2`, "utf8"), '{"second"');
    });
    await waitFor(async () => (await notices(s)).length === 1, { what: "second notice" });
    assert.match((await notices(s))[0], new RegExp(`kept as ${file.replace(/[.]/g, "\\.")}\\.bak\\.2,`));
    // The launcher does not pass for a fresh start without the word.
    assert.ok(await s.execute(() => !!document.querySelector('[data-testid="launcher-empty"]')));
    await s.click('[data-testid="set-aside-notice"] .btn');
    await waitFor(() => fs.existsSync(opened) && fs.readFileSync(opened, "utf8").endsWith("\n"), { what: "reveal" });
    assert.deepEqual(fs.readFileSync(opened, "utf8").trim().split("\n").map((l) => JSON.parse(l)), [{ reveal: `${file}.bak.2` }]);
    await s.click('[data-testid="set-aside-notice"] button.icon');
    await waitFor(async () => (await notices(s)).length === 0, { what: "dismissed" });
  } finally {
    await program.stop();
  }

  // Still unreadable, unchanged: the same copy again, and its notice stays dismissed.
  program = await startProgram(env, { ready: launcherReady });
  s = program.s;
  try {
    // The list read (the empty launcher drawn from it) before a notice would be missed.
    await waitFor(() => s.execute(() => !!document.querySelector('[data-testid="launcher-empty"]')), { what: "the list read" });
    await s.executeAsync(() => new Promise((r) => setTimeout(r, 500)));
    assert.deepEqual(await notices(s), []);
    assert.equal(fs.existsSync(`${file}.bak.3`), false);
  } finally {
    await program.stop();
    env.cleanup();
  }
});

test("unreadable preferences are kept aside when first read: the onboarding that comes back says so", async () => {
  const env = makeEnv();
  const opened = path.join(env.dir, "opened.jsonl");
  env.vars.PM_TEST_OPENER = opened;
  const file = path.join(env.config, "prefs.json");
  // Cut short, with a byte that is not UTF-8: the copy must hold these bytes as they were.
  const original = Buffer.concat([Buffer.from('{"personName": "Ada", "theme": "'), Buffer.from([0xff]), Buffer.from('"')]);
  fs.writeFileSync(file, original);
  fs.writeFileSync(`${file}.bak`, "an earlier copy");
  const notices = (s) => s.execute(() => [...document.querySelectorAll('[data-testid="set-aside-notice"] .lch-banner-text')].map((n) => n.textContent));
  const program = await startProgram(env, { ready: () => !!document.querySelector('[data-testid="onboarding"]') });
  const s = program.s;
  try {
    await waitFor(async () => (await notices(s)).length === 1, { what: "notice in the onboarding" });
    assert.deepEqual(await notices(s), [
      `prefs.json could not be read. It was kept as ${file}.bak.2, and the program started without it.`,
    ]);
    // Told before anything was written: the file is still the user's, the earlier copy untouched.
    assert.deepEqual(fs.readFileSync(`${file}.bak.2`), original);
    assert.deepEqual(fs.readFileSync(file), original);
    assert.equal(fs.readFileSync(`${file}.bak`, "utf8"), "an earlier copy");
    await s.click('[data-testid="set-aside-notice"] .btn');
    await waitFor(() => fs.existsSync(opened) && fs.readFileSync(opened, "utf8").endsWith("\n"), { what: "reveal" });
    assert.deepEqual(fs.readFileSync(opened, "utf8").trim().split("\n").map((l) => JSON.parse(l)), [{ reveal: `${file}.bak.2` }]);

    // The name given again is the first write: the same copy serves, and the launcher still tells of it.
    await waitFor(() => s.execute(() => document.querySelectorAll(".onb-tool").length === 3), { what: "tool rows" });
    await s.click(".onb-actions .btn.primary");
    await waitFor(() => s.execute(() => document.activeElement === document.querySelector(".onb-name")), { what: "name step" });
    await s.type(".onb-name", "Ada" + KEY.enter);
    await waitFor(() => s.execute(launcherReady), { what: "launcher" });
    await waitFor(async () => (await notices(s)).length === 1, { what: "notice in the launcher" });
    const written = () => {
      try {
        return JSON.parse(fs.readFileSync(file, "utf8")).personName === "Ada";
      } catch {
        return false;
      }
    };
    await waitFor(written, { what: "the name in prefs.json" });
    assert.equal(fs.existsSync(`${file}.bak.3`), false);
    assert.deepEqual(fs.readFileSync(`${file}.bak.2`), original);
    // The log is written behind the program's work: its record is waited for, then counted.
    const records = () => env.logText().split("\n").filter((l) => l.includes(`prefs.json was unreadable: copied to ${file}.bak.2`));
    await waitFor(() => records().length > 0, { what: "the log's record" }).catch(() => {});
    assert.equal(records().length, 1, env.logText());
    await s.click('[data-testid="set-aside-notice"] button.icon');
    await waitFor(async () => (await notices(s)).length === 0, { what: "dismissed" });
  } finally {
    await program.stop();
    env.cleanup();
  }
});

test("a project whose folder is gone is not made again: the launcher says why and still offers Forget", async () => {
  const env = makeEnv();
  withName(env);
  const [gone] = seedProjects(env, ["usb-site"]);
  fs.rmSync(gone.path, { recursive: true });
  const program = await startProgram(env, { ready: launcherReady });
  const s = program.s;
  try {
    // In the page's language: the error, the banner, its action and the row's tag.
    for (const [locale, error, banner, tag] of [
      ["fr", `Dossier introuvable : ${gone.path}`, "1 projet dont le dossier a disparuOublier", "introuvable"],
      ["en", `Folder not found: ${gone.path}`, "1 project whose folder is goneForget", "missing"],
    ]) {
      await s.execute((l) => {
        localStorage.setItem("locale", l);
        location.reload();
      }, locale);
      // Until the reloaded page shows it (the old one may still be there a moment).
      await waitFor(async () => (await text(s, '[data-testid="banner-missing"]')) === banner, { what: `banner (${locale})` });
      assert.equal(await text(s, `[data-testid="project-${gone.id}"] .lch-missing`), tag);
      await s.click(`[data-testid="project-${gone.id}"]`);
      await waitFor(() => text(s, '[data-testid="launcher-error"]'), { what: `error (${locale})` });
      assert.equal(await text(s, '[data-testid="launcher-error"] .selectable'), error);
    }
    assert.equal(fs.existsSync(gone.path), false);
    assert.ok(await s.execute(() => !!document.querySelector('[data-testid="launcher"]')));
    assert.equal(registry(env)[0].lastOpenedAt, null);
    await s.click('[data-testid="banner-missing"] button');
    await waitFor(() => registry(env).length === 0, { what: "forgotten" });
    assert.equal(fs.existsSync(gone.path), false);
  } finally {
    await program.stop();
    env.cleanup();
  }
});

test("the document's language and the launcher's title follow the chosen language, from the start", async () => {
  const env = makeEnv();
  withName(env);
  let program = await startProgram(env, { ready: launcherReady });
  let s = program.s;
  const state = async () => ({
    lang: await s.execute(() => document.documentElement.lang),
    title: (await s.invoke("plugin:window|title")).value,
  });
  try {
    await eventually(async () => assert.deepEqual(await state(), { lang: "en", title: "pellow-marsk — projects" }));
    await s.click('[data-testid="titlebar-menu"]');
    await s.click('.tb-menu [aria-label="Preferences"]');
    // The dialog's buttons are marked once drawn.
    await waitFor(
      () =>
        s.execute(() => {
          const b = [...document.querySelectorAll('[data-testid="prefs-language"] button')].find((e) => e.innerText.trim() === "Français");
          if (b) b.dataset.e2eTarget = "";
          return !!b;
        }),
      { what: "the French button" },
    );
    await s.click("[data-e2e-target]");
    await waitFor(async () => (await state()).title === "pellow-marsk — projets", { what: "French title" });
    await eventually(async () => assert.deepEqual(await state(), { lang: "fr", title: "pellow-marsk — projets" }));
    await waitFor(() => JSON.parse(fs.readFileSync(path.join(env.config, "prefs.json"), "utf8")).language === "fr", {
      what: "the choice in prefs.json",
    });
  } finally {
    await program.stop();
  }
  // The next start: the back end's title is the page's text already.
  program = await startProgram(env, { ready: () => !!window.__PM__ });
  s = program.s;
  try {
    assert.equal((await s.invoke("plugin:window|title")).value, "pellow-marsk — projets");
    await waitFor(() => s.execute(launcherReady), { what: "launcher" });
    await eventually(async () => assert.deepEqual(await state(), { lang: "fr", title: "pellow-marsk — projets" }));
  } finally {
    await program.stop();
    env.cleanup();
  }
});
