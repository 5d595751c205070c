// A new user's first hour with the real agent stack (the program's adapter and the CLI it bundles,
// against the loopback stand-in of the model): no sign-in at the first start, a turn the CLI
// refuses for it, and the same message resent once the key is set, with no restart; then, signed
// in, the keyboard alone from the launcher's filter to allowing an overwrite whose card shows the
// lines it removes.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { KEY, eventually, waitFor } from "../lib/webdriver.mjs";
import { makeEnv, seedProjects } from "../lib/env.mjs";
import { startProgram, showConversation } from "../lib/program.mjs";
import { toolResults } from "../../tests/peers/model/server.mjs";
import { realAgent } from "../lib/realagent.mjs";
import { screenshot } from "../lib/screens.mjs";

let env, program, s, site, model;
// A real agent's start and turn take longer on a busy machine: the limit only bounds one that
// never comes.
const TURN_MS = 180000;

const text = (css) => s.execute((c) => document.querySelector(c)?.innerText ?? null, css);
const status = () => text('[data-testid="status-text"]');

before(async () => {
  env = makeEnv();
  model = await realAgent(env);
  // A machine where Claude Code was never signed in: no key anywhere the CLI looks.
  delete env.vars.ANTHROPIC_API_KEY;
  [site] = seedProjects(env, ["Demo"]);
  program = await startProgram(env, { ready: () => !!document.querySelector('[data-testid="onboarding"]'), what: "onboarding" });
  s = program.s;
});

after(async () => {
  fs.mkdirSync(path.join(import.meta.dirname, "..", "out"), { recursive: true });
  // What the page and the model saw, for a failure's post-mortem.
  const page = await s?.execute(() => document.querySelector('[data-testid="main-conversation"]')?.innerText ?? document.body.innerText).catch(() => "");
  fs.writeFileSync(path.join(import.meta.dirname, "..", "out", "first-hour-page.txt"), String(page ?? ""));
  fs.writeFileSync(path.join(import.meta.dirname, "..", "out", "first-hour-model.json"), JSON.stringify((model?.log() ?? []).slice(0, 40), null, 1));
  fs.writeFileSync(path.join(import.meta.dirname, "..", "out", "first-hour-program.log"), env?.logText() ?? "");
  await program?.stop();
  await model?.close();
  env?.cleanup();
});

test("the first start says the agent is not signed in and how to sign in", async () => {
  await waitFor(() => s.execute(() => !!document.querySelector('[data-testid="tool-signin"]')), { what: "sign-in row" });
  await eventually(async () => {
    const row = await s.execute(() => {
      const li = document.querySelector('[data-testid="tool-signin"]');
      return { ok: li.dataset.ok, detail: li.querySelector(".onb-tool-detail").textContent, fix: li.querySelector(".onb-tool-fix")?.textContent ?? "" };
    });
    assert.equal(row.ok, "false");
    assert.equal(row.detail, "not signed in");
    assert.match(row.fix, /run claude in a terminal and sign in with \/login/);
    assert.match(row.fix, /ANTHROPIC_API_KEY/);
  });
  await s.click(".onb-actions .btn.primary");
  await waitFor(() => s.execute(() => document.activeElement === document.querySelector(".onb-name")), { what: "name step" });
  await s.type(".onb-name", "Ada" + KEY.enter);
  await waitFor(() => s.execute(() => !!document.querySelector('[data-testid="launcher"]')), { what: "launcher" });
});

test("a turn refused for its sign-in says what to do, and its resend answers once the key is set", { timeout: 900000 }, async () => {
  await s.execute((id) => localStorage.setItem(`mode:${id}`, "board"), site.id);
  await s.click(`[data-testid="project-${site.id}"]`);
  await showConversation(s);
  await waitFor(async () => (await status()) === "ready", { what: "ready", timeout: TURN_MS });
  model.on("[signin]", { text: "Signed in at last." });
  await s.execute(() => {
    const el = document.querySelector('[data-testid="conversation-input"]');
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(el, "Hello [signin]");
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
  await s.type('[data-testid="conversation-input"]', KEY.enter);
  await waitFor(() => s.execute(() => !!document.querySelector('[data-testid="stream-error"][data-auth]')), { what: "sign-in error", timeout: TURN_MS });
  await eventually(async () => {
    const error = (await text('[data-testid="stream-error"] .cs-turn-lead')) ?? "";
    assert.match(error, /^The agent isn't signed in\. Run claude in a terminal and sign in with \/login/);
    assert.match(error, /then press Resend/);
  });
  assert.equal(model.requestsFor("[signin]").length, 0);

  // The key goes where the CLI reads it; the same program, the same agent, a resend.
  const settings = path.join(env.home, ".claude", "settings.json");
  const was = JSON.parse(fs.readFileSync(settings, "utf8"));
  fs.writeFileSync(settings, JSON.stringify({ ...was, env: { ANTHROPIC_API_KEY: "sk-test-loopback" } }, null, 2));
  await s.click('[data-testid="stream-error"] .cs-resend');
  await waitFor(async () => (await s.execute(() => [...document.querySelectorAll(".cs-agent")].map((e) => e.textContent))).some((t) => t.includes("Signed in at last.")), {
    what: "the answer after the sign-in",
    timeout: TURN_MS,
  });
  assert.equal(model.requestsFor("[signin]").length, 1);
});

// Real key presses into whatever holds the focus (the keyboard under Xvfb types no shifted
// characters).
async function press(...keys) {
  const actions = keys.flatMap((k) => [...k]).flatMap((value) => [{ type: "keyDown", value }, { type: "keyUp", value }]);
  await s.cmd("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions }] });
  await s.cmd("DELETE", "/actions");
}
const TAB = "\uE004";
const seen = async () =>
  JSON.stringify({
    focused: await focused(),
    active: await s.execute(() => document.activeElement?.outerHTML.slice(0, 200)),
    page: (await s.execute(() => document.body.innerText)).slice(0, 400),
  });
const focused = () =>
  s.execute(() => {
    const a = document.activeElement;
    if (!a || a === document.body) return null;
    if (a.closest('[data-testid="composer-input"]') || a.matches('[data-testid="conversation-input"]')) return "composer";
    if (a.closest('[data-testid="permission"]')) return `option:${a.textContent}`;
    if (a.closest(".lch-filter")) return "filter";
    return a.tagName;
  });

test("the keyboard alone opens the project, sends, and allows an overwrite whose card shows what it removes", { timeout: 900000 }, async () => {
  await program.stop();
  program = await startProgram(env, { ready: () => !!document.querySelector('[data-testid="launcher"]'), what: "launcher" });
  s = program.s;
  const file = path.join(site.path, "notes.txt");
  fs.writeFileSync(file, "alpha\nbeta\ngamma\n");
  model.on("[overwrite]", [{ tool: "Write", input: { file_path: file, content: "alpha\ndelta\n" } }, { text: "Rewritten." }]);

  // The project opens on its conversations, as it does by default.
  await s.execute((id) => localStorage.removeItem(`mode:${id}`), site.id);
  await waitFor(async () => (await focused()) === "filter", { what: "the filter focused" });
  await press("demo", KEY.enter);
  await waitFor(async () => (await focused()) === "composer", { what: "the composer focused", timeout: 60000, report: seen });
  // The tab's session is open once its "Opening the session…" note has gone.
  await waitFor(
    () => s.execute(() => ![...document.querySelectorAll('[data-testid="agent-tab"] .at-note')].some((n) => n.textContent === "Opening the session…")),
    { what: "the session open", timeout: TURN_MS },
  );
  const sent = Date.now();
  await press("rewrite the notes [overwrite]", KEY.enter);
  await waitFor(() => s.execute(() => !!document.querySelector('[data-testid="permission-change"] .cs-diff-row')), { what: "the permission's change", timeout: TURN_MS });
  const shownAfter = Date.now() - sent;
  await eventually(async () => {
    const rows = await s.execute(() => [...document.querySelectorAll('[data-testid="permission-change"] .cs-diff-row')].map((r) => r.textContent));
    assert.deepEqual(rows.slice(0, 4), [" alpha", "-beta", "-gamma", "+delta"]);
  });
  assert.equal(fs.readFileSync(file, "utf8"), "alpha\nbeta\ngamma\n");
  await screenshot(s, "permission-overwrite.png");

  // The options are the next stops after the composer; Enter answers the one in focus.
  await press(TAB);
  await eventually(async () => assert.match((await focused()) ?? "", /^option:/));
  await press(KEY.enter);
  await waitFor(() => s.execute(() => !document.querySelector('[data-testid="permission"]')), { what: "the permission answered" });
  await waitFor(() => fs.readFileSync(file, "utf8") === "alpha\ndelta\n", { what: "the file rewritten", timeout: TURN_MS });
  await waitFor(async () => (await s.execute(() => document.body.innerText)).includes("Rewritten."), { what: "the answer", timeout: TURN_MS });
  // The write's result reached the model (on a busy machine another request of the turn may come
  // after the one that carries it).
  assert.ok(model.requestsFor("[overwrite]").some((req) => toolResults(req.body).some((r) => r.name === "Write" && !r.isError)));
  console.log(`# first permission shown ${shownAfter} ms after Enter`);
});

test("Escape on a permission's options refuses it", { timeout: 600000 }, async () => {
  const file = path.join(site.path, "other.txt");
  fs.writeFileSync(file, "keep\n");
  model.on("[refuse]", [{ tool: "Write", input: { file_path: file, content: "lost\n" } }, { text: "Left alone." }]);
  // The answer took the focused button away: the keyboard is back in the composer.
  await waitFor(async () => (await focused()) === "composer", { what: "the composer focused again", report: seen });
  await press("overwrite the other file [refuse]", KEY.enter);
  await waitFor(() => s.execute(() => !!document.querySelector('[data-testid="permission-change"] .cs-diff-row')), { what: "the permission's change", timeout: TURN_MS });
  await press(TAB);
  await eventually(async () => assert.match((await focused()) ?? "", /^option:/));
  await press(KEY.escape);
  await waitFor(() => s.execute(() => !document.querySelector('[data-testid="permission"]')), { what: "the permission refused" });
  await waitFor(async () => (await s.execute(() => document.body.innerText)).includes("Left alone."), { what: "the answer", timeout: TURN_MS });
  assert.equal(fs.readFileSync(file, "utf8"), "keep\n");
});
