// A key that cannot work, over the real agent stack (the program's adapter and the CLI it bundles,
// against the loopback stand-in of the model, which accepts one key only): the sign-in check
// refuses the manual's own placeholder without asking anyone, a turn whose key the API refuses
// says so and offers Resend, and the same tab answers once the key in the settings is fixed.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { KEY, eventually, waitFor } from "../lib/webdriver.mjs";
import { makeEnv, seedProjects } from "../lib/env.mjs";
import { startProgram } from "../lib/program.mjs";
import { realAgent } from "../lib/realagent.mjs";
import { conversationPage, tab } from "../lib/conversations.mjs";

let env, program, s, site, model, launcher, settings;
const GOOD = "sk-stand-in-accepted";
// A real agent's start and turn take longer on a busy machine: the limit only bounds one that
// never comes.
const TURN_MS = 180000;

const { tabsOf, shown, ready, sendIn, openWindow } = conversationPage(() => s);

// The key the CLI reads from its settings' `env`, as the manual says to put it.
function setKey(key) {
  const was = JSON.parse(fs.readFileSync(settings, "utf8"));
  fs.writeFileSync(settings, JSON.stringify({ ...was, env: { ANTHROPIC_API_KEY: key } }, null, 2));
}

const signinRow = () =>
  s.execute(() => {
    const li = document.querySelector('[data-testid="tool-signin"]');
    if (!li) return null;
    return { ok: li.dataset.ok, detail: li.querySelector(".onb-tool-detail").textContent, fix: li.querySelector(".onb-tool-fix")?.textContent ?? "" };
  });

before(async () => {
  env = makeEnv();
  model = await realAgent(env, { key: GOOD });
  delete env.vars.ANTHROPIC_API_KEY;
  settings = path.join(env.home, ".claude", "settings.json");
  // The manual's line copied as printed.
  setKey("…");
  [site] = seedProjects(env, ["Demo"]);
  program = await startProgram(env, { ready: () => !!document.querySelector('[data-testid="onboarding"]'), what: "onboarding" });
  s = program.s;
  await s.cmd("POST", "/window/rect", { width: 1280, height: 800 });
  launcher = await s.handle();
});

after(async () => {
  const outDir = path.join(import.meta.dirname, "..", "out");
  fs.mkdirSync(outDir, { recursive: true });
  const page = await s?.execute(() => document.body.innerText).catch(() => "");
  fs.writeFileSync(path.join(outDir, "signin-key-page.txt"), String(page ?? ""));
  const lines = (model?.log() ?? []).map((e) => JSON.stringify({ n: e.n, path: e.path, by: e.by, status: e.status, refusedKey: e.refusedKey }));
  fs.writeFileSync(path.join(outDir, "signin-key-model.log"), lines.join("\n") + "\n");
  fs.writeFileSync(path.join(outDir, "signin-key-program.log"), env?.logText() ?? "");
  await program?.stop();
  await model?.close();
  env?.cleanup();
});

test("the check refuses the manual's placeholder and takes a key of a plausible shape", async () => {
  await eventually(async () => {
    const row = await signinRow();
    assert.equal(row?.ok, "false");
    assert.equal(row.detail, `a placeholder, not a key, in ${settings}`);
    assert.match(row.fix, /Put the key the Anthropic Console gave you there/);
  });
  // Nothing was asked of the model to tell it.
  assert.equal(model.log().length, 0);

  // A key that may be one (this stand-in is a gateway of its own: any shape of key goes), yet
  // the wrong one: the check cannot know, and says where the key is.
  setKey("sk-wrong-key");
  await s.click(".onb-actions .btn.ghost");
  await eventually(async () => {
    const row = await signinRow();
    assert.equal(row?.ok, "true");
    assert.equal(row.detail, `API key in ${settings}`);
    assert.equal(row.fix, "");
  });
  await s.click(".onb-actions .btn.primary");
  await waitFor(() => s.execute(() => document.activeElement === document.querySelector(".onb-name")), { what: "name step" });
  await s.type(".onb-name", "Ada" + KEY.enter);
  await waitFor(() => s.execute(() => !!document.querySelector('[data-testid="launcher"]')), { what: "launcher" });
});

// The error line of tab `id`: its lead, whether it is a sign-in's, and its Resend.
const errorIn = (id) =>
  s.execute((c) => {
    const lines = [...document.querySelectorAll(`${c} [data-testid="stream-error"]`)];
    const e = lines.at(-1);
    if (!e) return null;
    return { count: lines.length, auth: e.hasAttribute("data-auth"), lead: e.querySelector(".cs-turn-lead")?.textContent ?? "", resend: !!e.querySelector(".cs-resend") };
  }, tab(id));
const resendIn = (id) => s.execute((c) => [...document.querySelectorAll(`${c} [data-testid="stream-error"] .cs-resend`)].at(-1).click(), tab(id));

test("a refused key says so with Resend, and the same tab answers once the key is fixed", { timeout: 900000 }, async () => {
  const id = await openWindow(launcher, site);
  await ready(id, TURN_MS);
  model.on("[key]", { text: "The key went through." });

  // The key the API refuses: the CLI's own words reach the page as a sign-in to mend.
  await sendIn(id, "Hello [key]");
  await waitFor(async () => (await errorIn(id))?.auth === true, { what: "the refused key's error", timeout: TURN_MS });
  await eventually(async () => {
    const e = await errorIn(id);
    assert.match(e.lead, /^The agent's API key was refused\. Put the key the Anthropic Console gives you in ~\/\.claude\/settings\.json/);
    assert.match(e.lead, /then press Resend/);
    assert.equal(e.resend, true);
  });
  assert.ok(model.log().some((e) => e.refusedKey === "sk-wrong-key"));
  assert.equal(model.requestsFor("[key]").length, 0);

  // The manual's placeholder slipped in again: the CLI cannot even send it. Same words, Resend.
  setKey("…");
  await resendIn(id);
  await waitFor(async () => (await errorIn(id))?.count === 2, { what: "the placeholder's error", timeout: TURN_MS });
  await eventually(async () => {
    const e = await errorIn(id);
    assert.equal(e.auth, true);
    assert.match(e.lead, /^The agent's API key was refused\./);
    assert.equal(e.resend, true);
  });

  // The key fixed where the CLI reads it: the same tab, a resend, an answer.
  setKey(GOOD);
  await resendIn(id);
  await waitFor(async () => (await shown(id)).some(([k, t]) => k === "agent" && t.includes("The key went through.")), {
    what: "the answer with the fixed key",
    timeout: TURN_MS,
  });
  assert.deepEqual(await tabsOf(), [id]);
  assert.equal(model.requestsFor("[key]").length, 1);
});

test("the tab shows the permission mode the agent reports, as its settings chose it", async () => {
  const id = (await tabsOf())[0];
  const mode = () => s.execute((c) => document.querySelector(`${c} [data-testid="permission-mode"]`)?.textContent ?? null, tab(id));
  // The run's settings hold `defaultMode: "default"`: the agent asks before changing anything.
  await eventually(async () => assert.equal(await mode(), "Permissions: asks before changes"));
  // At the project window's narrowest, beside the side column, the words are whole and in view.
  await s.cmd("POST", "/window/rect", { width: 900, height: 560 });
  await waitFor(() => s.execute(() => innerWidth === 900 && innerHeight === 560), { what: "a 900 × 560 window" });
  await eventually(async () => {
    const box = await s.execute((c) => {
      const el = document.querySelector(`${c} [data-testid="permission-mode"]`);
      const r = el.getBoundingClientRect();
      return { cut: el.scrollWidth - el.clientWidth, right: r.right, bottom: r.bottom, width: innerWidth, height: innerHeight };
    }, tab(id));
    assert.ok(box.cut <= 0 && box.right <= box.width && box.bottom <= box.height, JSON.stringify(box));
  });
});
