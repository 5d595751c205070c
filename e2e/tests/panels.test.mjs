// The project window's last panels and dialogs in the real program: project settings written to
// settings.json and the real Secret Service, the Deploys panel over a loopback fake of the
// hosting provider, About, Technique and Usage; screenshots in both themes.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { eventually, waitFor } from "../lib/webdriver.mjs";
import { makeEnv, seedProjects } from "../lib/env.mjs";
import { startKeyring } from "../lib/keyring.mjs";
import { openBoard, startProgram } from "../lib/program.mjs";
import * as shots from "../lib/screens.mjs";

const out = path.join(import.meta.dirname, "..", "out");
let env, keyring, program, s, site, vercel, vercelUrl;
const requests = [];
let buildState = "BUILDING";

// The provider's REST API, as much of it as the panel and the settings read.
function fakeVercel(req, res) {
  const url = new URL(req.url, "http://x");
  requests.push(url.pathname + url.search);
  const token = (req.headers.authorization ?? "").replace(/^Bearer /, "");
  const send = (status, body) => {
    res.writeHead(status, { "Content-Type": "application/json" });
    res.end(JSON.stringify(body));
  };
  if (token !== "good-token") return send(401, { error: { code: "forbidden", message: "Not authorized" } });
  if (url.pathname === "/v2/user") return send(200, { user: { username: "alice" } });
  if (url.pathname === "/v2/teams") return send(200, { teams: [] });
  if (url.pathname === "/v9/projects") return send(200, { projects: [{ id: "prj_site", name: "site" }] });
  if (url.pathname === "/v6/deployments") {
    const deployment = (state) => ({
      uid: "dpl_1234567890",
      url: "site-abc.vercel.app",
      readyState: state,
      target: "production",
      created: Date.now() - 5 * 60000,
      meta: { githubCommitRef: "main", githubCommitSha: "abc1234def", githubCommitMessage: "Fix the header" },
    });
    if (url.searchParams.get("limit") === "30") return send(200, { deployments: [deployment("READY")] });
    const state = buildState;
    buildState = "READY";
    return send(200, { deployments: [deployment(state)] });
  }
  send(404, { error: { message: "not found" } });
}

const text = (css) => s.execute((c) => document.querySelector(c)?.textContent ?? null, css);
const exists = (css) => s.execute((c) => !!document.querySelector(c), css);
const settingsFile = () => path.join(site.path, ".pellow-marsk", "settings.json");
const readSettings = () => (fs.existsSync(settingsFile()) ? JSON.parse(fs.readFileSync(settingsFile(), "utf8")) : {});

const screenshot = (name) => shots.screenshot(s, name);
const bothThemes = (name) => shots.bothThemes(s, name);
async function menu(label) {
  await s.click('[data-testid="titlebar-menu"]');
  await waitFor(() => exists(".tb-menu"), { what: "menu" });
  await s.execute((l) => [...document.querySelectorAll('.tb-menu [role^="menuitem"]')].find((b) => b.textContent.includes(l)).click(), label);
}
async function closeDialog() {
  await s.execute(() => document.querySelector('.pm-modal [aria-label="Close"]').click());
  await waitFor(async () => !(await exists(".pm-modal")), { what: "dialog closed" });
}
// Types into a field as a user would, then leaves it.
async function fill(css, value) {
  await s.execute((c) => {
    const el = document.querySelector(c);
    el.focus();
    el.select?.();
  }, css);
  await s.execute((c) => {
    const el = document.querySelector(c);
    const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
    set.call(el, "");
    el.dispatchEvent(new Event("input", { bubbles: true }));
  }, css);
  if (value) await s.type(css, value);
}
const blur = (css) => s.execute((c) => document.querySelector(c).blur(), css);

before(async () => {
  env = makeEnv();
  keyring = await startKeyring(env);
  env.vars = { ...env.vars, ...keyring.vars };
  vercel = http.createServer(fakeVercel);
  await new Promise((r) => vercel.listen(0, "127.0.0.1", r));
  vercelUrl = `http://127.0.0.1:${vercel.address().port}`;
  [site] = seedProjects(env, ["Site"]);
  fs.writeFileSync(path.join(env.config, "prefs.json"), JSON.stringify({ personName: "Ada", "vercel.base": vercelUrl }));
  program = await startProgram(env, { ready: () => !!document.querySelector('[data-testid="launcher"]'), what: "launcher" });
  s = program.s;
  await openBoard(s, site.id);
  fs.mkdirSync(out, { recursive: true });
});

after(async () => {
  await program?.stop();
  keyring?.stop();
  vercel?.close();
  env?.cleanup();
});

test("without deploys.json the panel shows its title and the add link, and asks nothing", async () => {
  await eventually(async () => {
    assert.equal(await text('[data-testid="deploys-panel"]'), "DeploymentsAdd…");
    assert.equal(await exists('[data-testid="deploys-refresh"]'), false);
  });
  assert.deepEqual(requests, []);
});

test("project settings write settings.json and keep the keys in the Secret Service", async () => {
  await menu("Project settings");
  await waitFor(() => exists('[data-testid="project-settings"]'), { what: "settings" });

  await fill('[data-testid="voice-language"]', " FR ");
  await blur('[data-testid="voice-language"]');
  await waitFor(() => readSettings().voiceLanguage === "fr", { what: "voiceLanguage" });
  assert.match(fs.readFileSync(settingsFile(), "utf8"), /"voiceLanguage": "fr"/);
  await fill('[data-testid="voice-language"]', "");
  await blur('[data-testid="voice-language"]');
  await waitFor(() => !("voiceLanguage" in readSettings()), { what: "voiceLanguage removed" });

  // One settings://tools per change of the task tools, none for anything else.
  await s.execute(() => {
    window.__toolsEvents = 0;
    window.__PM__.listen("settings://tools", () => window.__toolsEvents++);
  });
  const toolsEvents = () => s.execute(() => window.__toolsEvents);
  await s.execute(() => [...document.querySelectorAll('[data-testid="tasks-choice"] button')].find((b) => b.textContent === "Agent can use tasks").click());
  await waitFor(() => readSettings().tasks === "on", { what: "tasks on" });
  await waitFor(async () => (await toolsEvents()) === 1, { what: "settings://tools for on" });
  await s.execute(() => [...document.querySelectorAll('[data-testid="tasks-choice"] button')].find((b) => b.textContent === "Conversations only").click());
  await waitFor(() => !("tasks" in readSettings()), { what: "tasks removed" });
  await waitFor(async () => (await toolsEvents()) === 2, { what: "one settings://tools more" });

  await s.type('[data-testid="key-field"]', "sk-deepinfra-test");
  await s.click('[data-testid="key-save"]');
  await waitFor(async () => (await text('[data-testid="key-stored"]'))?.includes("A key is stored for this project."), { what: "key stored" });
  await eventually(async () => {
    assert.equal(await s.execute(() => document.querySelector('[data-testid="key-field"]').value), "");
    assert.match(keyring.lookup(["service", "pellow-marsk"]), /secret = sk-deepinfra-test/);
  });
  await s.click('[data-testid="key-remove"]');
  await waitFor(async () => !(await exists('[data-testid="key-stored"]')), { what: "key removed" });
  await eventually(() => assert.doesNotMatch(keyring.lookup(["service", "pellow-marsk"]), /sk-deepinfra-test/));

  await s.click('[data-testid="deploy-key-add"]');
  await s.type('[data-testid="token-field"]', "bad-token");
  await s.click('[data-testid="token-done"]');
  await waitFor(async () => (await text('[data-testid="settings-error"]')) === "Vercel answered 401: Not authorized", { what: "refusal" });
  assert.equal(await s.execute(() => document.querySelector('[data-testid="token-field"]').value), "bad-token");
  await fill('[data-testid="token-field"]', "good-token");
  await s.click('[data-testid="token-done"]');
  await waitFor(async () => (await text('[data-testid="deploy-key"]')) === "alicevercelRemove", { what: "key listed" });
  await eventually(async () => assert.equal(await exists('[data-testid="token-field"]'), false));
  await bothThemes("settings");
  await closeDialog();
});

test("the picker follows a project's branch, and a building deployment turns ready by itself", async () => {
  await s.click('[data-testid="deploys-add"]');
  await waitFor(() => exists('[data-testid="pick-project"]'), { what: "projects" });
  await s.execute(() => [...document.querySelectorAll('[data-testid="pick-project"]')].find((l) => l.textContent.includes("site")).click());
  await waitFor(() => exists('[data-testid="pick-branch"]'), { what: "branches" });
  await s.execute(() => [...document.querySelectorAll('[data-testid="pick-branch"]')].find((l) => l.textContent === "main").click());
  await bothThemes("deploys-picker");
  await s.click('[data-testid="pick-done"]');
  const file = path.join(site.path, ".pellow-marsk", "deploys.json");
  await eventually(() => {
    const stored = JSON.parse(fs.readFileSync(file, "utf8"));
    assert.equal(stored.length, 1);
    assert.equal(stored[0].project, "prj_site");
    assert.deepEqual(stored[0].branches, ["main"]);
  });

  await waitFor(async () => (await s.execute(() => document.querySelector('[data-testid="deploy-row"]')?.dataset.state)) === "building", { what: "building row" });
  await eventually(async () => assert.match((await text('[data-testid="deploy-row"]')) ?? "", /mainprodFix the header5m ago/));
  await bothThemes("deploys-panel");
  // The poll, 20 s later, without a click (later still on a busy machine).
  await waitFor(async () => (await s.execute(() => document.querySelector('[data-testid="deploy-row"]')?.dataset.state)) === "ready", {
    what: "ready row",
    timeout: 90000,
  });
});

test("a folded panel stays folded after a reload", async () => {
  await s.click('[data-testid="deploys-fold"]');
  await eventually(async () => assert.equal(await s.execute((id) => localStorage.getItem(`fold:deploys:${id}`), site.id), "0"));
  await s.execute(() => location.reload());
  await waitFor(() => exists('[data-testid="deploys-panel"]'), { what: "panel after reload" });
  assert.equal(await exists('[data-testid="deploys-add"]'), false);
  await s.click('[data-testid="deploys-fold"]');
});

test("About shows the version and the requirements", async () => {
  await menu("About pellow-marsk");
  await waitFor(async () => (await text(".pm-modal-subtitle")) === "Version 0.4.11", { what: "version" });
  await waitFor(async () => (await s.execute(() => document.querySelectorAll('[data-testid="about-tool"]').length)) === 3, { what: "tools" });
  await bothThemes("about");
  await closeDialog();
});

test("Technique shows the situation and the idle main conversation", async () => {
  await menu("Technique");
  await waitFor(async () => ((await text('[data-testid="situation"]')) ?? "…") !== "…", { what: "situation" });
  await eventually(async () => assert.equal(await text('[data-testid="agent-rows"]'), "stateidletranscript kept0 entriessessionnew"));
  await bothThemes("technique");
  await closeDialog();
});
