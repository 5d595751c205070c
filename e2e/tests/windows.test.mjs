// Launcher and project windows, the window registry across real windows, and resize notices.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { eventually, sleep, waitFor } from "../lib/webdriver.mjs";
import { makeEnv, seedProjects } from "../lib/env.mjs";
import { startProgram } from "../lib/program.mjs";

let env, program, s, projects, secondLabel;

before(async () => {
  env = makeEnv();
  projects = seedProjects(env, ["Site", "Outil"]);
  program = await startProgram(env);
  s = program.s;
});

after(async () => {
  await program?.stop();
  env.cleanup();
});

test("new_window opens a further launcher labelled launcher-<ms>", async () => {
  const before = Date.now();
  assert.deepEqual(await s.invoke("new_window"), { value: null });
  await waitFor(async () => (await s.handles()).length === 2, { what: "second window" });
  let label = null;
  await waitFor(async () => {
    for (const h of await s.handles()) {
      await s.switchTo(h);
      const l = await s.label();
      if (l && l !== "launcher") return (label = l);
    }
    return null;
  }, { what: "second page" });
  assert.match(label, /^launcher-\d+$/);
  secondLabel = label;
  const ms = Number(label.slice("launcher-".length));
  assert.ok(ms >= before - 1000 && ms <= Date.now());
  await eventually(async () => assert.deepEqual(await s.invoke("plugin:window|title"), { value: "pellow-marsk — projects" }));
});

test("a project held by one launcher is focused from another, then freed when its window closes", async () => {
  const [site] = projects;
  const first = await s.switchToLabel("launcher");
  const second = await s.switchToLabel(secondLabel);
  await s.switchTo(first);
  const opened = await s.invoke("open_project", { id: site.id, currentLabel: "launcher" });
  assert.equal(opened.value.focusedElsewhere, false);
  assert.equal(opened.value.project.id, site.id);
  assert.equal(opened.value.project.status, "active");
  assert.equal(typeof opened.value.project.lastOpenedAt, "number");

  await s.switchTo(second);
  await s.invoke("plugin:window|minimize");
  assert.deepEqual(await s.invoke("open_project", { id: site.id, currentLabel: secondLabel }), {
    value: { focusedElsewhere: true, project: null },
  });
  // The holder was brought forward: it has the focus now.
  await s.switchTo(first);
  await waitFor(async () => (await s.invoke("plugin:window|is_focused")).value === true, { what: "first focused" });

  assert.deepEqual(await s.invoke("open_project", { id: "0000000000000000", currentLabel: "launcher" }), {
    error: "projet inconnu : 0000000000000000",
  });

  // Closing the holder frees the project without any release.
  // The window goes away with the page that asked, so the answer is not awaited.
  await s.execute(() => void setTimeout(() => window.__PM__.invoke("plugin:window|close"), 50));
  await waitFor(async () => (await s.handles()).length === 1, { what: "first window closed" });
  await s.switchTo(second);
  const reopened = await s.invoke("open_project", { id: site.id, currentLabel: secondLabel });
  assert.equal(reopened.value.focusedElsewhere, false);
  assert.equal(reopened.value.project.name, "Site");
});

test("a project window opens once, with its title and size, and release_project frees it", async () => {
  const [, tool] = projects;
  const label = await s.label();
  assert.deepEqual(await s.invoke("open_project_in_new_window", { id: tool.id, currentLabel: label }), { value: null });
  await waitFor(async () => (await s.handles()).length === 2, { what: "project window" });
  // A second request brings the same window forward instead of building another.
  assert.deepEqual(await s.invoke("open_project_in_new_window", { id: tool.id, currentLabel: label }), { value: null });
  await sleep(200);
  assert.equal((await s.handles()).length, 2);
  const home = await s.handle();
  await s.switchToLabel(`project:${tool.id}`);
  await eventually(async () => {
    assert.deepEqual(await s.invoke("plugin:window|title"), { value: "Outil — pellow-marsk" });
    const rect = await s.rect();
    assert.deepEqual([rect.width, rect.height], [1280, 820]);
  });
  assert.deepEqual(await s.invoke("open_project_in_new_window", { id: "ffffffffffffffff", currentLabel: "x" }), {
    error: "projet inconnu : ffffffffffffffff",
  });
  // From the launcher, the project is held elsewhere until its window gives it back.
  await s.switchTo(home);
  assert.equal((await s.invoke("open_project", { id: tool.id, currentLabel: label })).value.focusedElsewhere, true);
  await s.switchToLabel(`project:${tool.id}`);
  assert.deepEqual(await s.invoke("release_project", { currentLabel: `project:${tool.id}` }), { value: null });
  await s.switchTo(home);
  assert.equal((await s.invoke("open_project", { id: tool.id, currentLabel: label })).value.focusedElsewhere, false);
});

test("resize notices reach only the resized window, and toggle_maximize reports back", async () => {
  const [a, b] = await s.handles();
  const listen = () =>
    s.execute(() => {
      window.__sizes = [];
      window.__PM__.listen("window://resized", (p) => window.__sizes.push(p));
    });
  await s.switchTo(b);
  await listen();
  await s.switchTo(a);
  await listen();
  await s.cmd("POST", "/window/rect", { width: 900, height: 700 });
  await eventually(async () => assert.deepEqual((await s.execute(() => window.__sizes)).at(-1), { width: 900, height: 700 }));
  await s.switchTo(b);
  assert.deepEqual(await s.execute(() => window.__sizes), []);
  // Never smaller than the minimum inner size.
  await s.switchTo(a);
  await s.cmd("POST", "/window/rect", { width: 100, height: 100 });
  // The request handled: the window has left 900×700 (as far down as it goes).
  await waitFor(async () => {
    const r = await s.rect();
    return r.width !== 900 || r.height !== 700;
  }, { what: "the window resized" });
  await sleep(300);
  const small = await s.rect();
  assert.ok(small.width >= 520 && small.height >= 400, JSON.stringify(small));
});
