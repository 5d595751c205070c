// The Usage dialog and the Quota panel in the real program, over the agent's session logs, the
// project's usage.jsonl and the agent's credentials under a temporary HOME, with a loopback fake
// of the plan's usage endpoint.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { eventually, waitFor } from "../lib/webdriver.mjs";
import { makeEnv, seedProjects } from "../lib/env.mjs";
import { openBoard, startProgram } from "../lib/program.mjs";
import * as shots from "../lib/screens.mjs";

const out = path.join(import.meta.dirname, "..", "out");
let env, program, s, site, vendor;
// How the plan endpoint answers: "ok", "500", "garbage" or "nothing" (the connection is dropped).
let planMode = "ok";
const WORK = "11111111-aaaa-4aaa-8aaa-111111111111";
const CLI = "22222222-bbbb-4bbb-8bbb-222222222222";

// The agent's key of a project folder: every character that is not an ASCII letter or digit is "-".
const dashKey = (p) => [...p].map((c) => (/[A-Za-z0-9]/.test(c) ? c : "-")).join("");
const line = (v) => JSON.stringify(v) + "\n";
const user = (text, entrypoint) => ({ type: "user", entrypoint, message: { role: "user", content: text } });
const answer = (usage, entrypoint, model = "claude-sonnet-4-5") => ({
  type: "assistant",
  entrypoint,
  message: { model, usage, content: [{ type: "text", text: "Done." }] },
});

function writeCredentials(expiresAt) {
  const folder = path.join(env.home, ".claude");
  fs.mkdirSync(folder, { recursive: true });
  fs.writeFileSync(
    path.join(folder, ".credentials.json"),
    JSON.stringify({ claudeAiOauth: { accessToken: "tok", expiresAt, rateLimitTier: "default_claude_max_5x" } }),
  );
}

const text = (css) => s.execute((c) => document.querySelector(c)?.textContent ?? null, css);
const exists = (css) => s.execute((c) => !!document.querySelector(c), css);
const bothThemes = (name) => shots.bothThemes(s, name);
async function openUsage() {
  await s.click('[data-testid="titlebar-menu"]');
  await waitFor(() => exists(".tb-menu"), { what: "menu" });
  await waitFor(
    () =>
      s.execute(() => {
        const item = [...document.querySelectorAll('.tb-menu [role^="menuitem"]')].find((b) => /Usage|Consommation/.test(b.textContent));
        item?.click();
        return !!item;
      }),
    { what: "the Usage item" },
  );
  await waitFor(() => exists('[data-testid="consumption"]'), { what: "usage dialog" });
}
async function closeDialog() {
  await s.execute(() => document.querySelector(".pm-modal-head button.icon").click());
  await waitFor(async () => !(await exists('[data-testid="consumption"]')), { what: "usage dialog closed" });
}
// Reloads the page in `locale` and waits for the new page (the old one has the same elements).
async function reloadIn(locale, css, what) {
  await s.execute((l) => {
    window.__stale = true;
    localStorage.setItem("locale", l);
    location.reload();
  }, locale);
  await waitFor(() => s.execute((c) => !window.__stale && !!document.querySelector(c), css), { what });
}

before(async () => {
  env = makeEnv();
  vendor = http.createServer((req, res) => {
    if (planMode === "nothing") return req.socket.destroy();
    if (planMode === "500") {
      res.writeHead(500, { "Content-Type": "application/json" });
      return res.end(JSON.stringify({ error: "internal" }));
    }
    if (planMode === "garbage") {
      res.writeHead(200, { "Content-Type": "application/json" });
      return res.end("<html>maintenance");
    }
    res.writeHead(200, { "Content-Type": "application/json" });
    const resets = new Date(Date.now() + 90 * 60000 + 20000).toISOString();
    // A limit as the endpoint may compute it: a third, with all its decimals.
    if (planMode === "third")
      return res.end(JSON.stringify({ limits: [{ kind: "session", group: "current", percent: 100 / 3, severity: "normal", resets_at: resets }] }));
    res.end(
      JSON.stringify({
        limits: [
          { kind: "session", group: "current", percent: 42, severity: "normal", resets_at: resets },
          { kind: "weekly_all", group: "week", percent: 130, severity: "high", resets_at: resets },
        ],
      }),
    );
  });
  await new Promise((r) => vendor.listen(0, "127.0.0.1", r));
  [site] = seedProjects(env, ["Site"]);
  fs.writeFileSync(
    path.join(env.config, "prefs.json"),
    JSON.stringify({ personName: "Ada", "anthropic.base": `http://127.0.0.1:${vendor.address().port}` }),
  );
  writeCredentials(Date.now() + 3600000);
  // Costs with the Sonnet and Haiku prices: 1.80 + 1.65 + 0.01 = $3.46.
  const logs = path.join(env.home, ".claude", "projects", dashKey(site.path));
  fs.mkdirSync(logs, { recursive: true });
  fs.writeFileSync(
    path.join(logs, `${WORK}.jsonl`),
    line(user("Fix the failing build", "sdk-ts")) + line(answer({ input_tokens: 100000, output_tokens: 100000 }, "sdk-ts")),
  );
  fs.writeFileSync(
    path.join(logs, `${CLI}.jsonl`),
    line(user("Explain the router", "cli")) + line(answer({ output_tokens: 80000, cache_read_input_tokens: 1500007 }, "cli")),
  );
  fs.writeFileSync(path.join(env.config, "sessions.json"), JSON.stringify({ [`${site.id}:main`]: { id: WORK, kind: "work" } }));
  fs.mkdirSync(path.join(site.path, ".pellow-marsk"), { recursive: true });
  fs.writeFileSync(
    path.join(site.path, ".pellow-marsk", "usage.jsonl"),
    line({ at: "2025-05-01T10:00:00", label: "titre", model: "claude-haiku-4-5", messages: 1, input: 0, write_5m: 0, write_1h: 0, read: 0, output: 2000 }),
  );
  program = await startProgram(env, { ready: () => !!document.querySelector('[data-testid="launcher"]'), what: "launcher" });
  s = program.s;
  await openBoard(s, site.id);
  fs.mkdirSync(out, { recursive: true });
});

after(async () => {
  await program?.stop();
  vendor?.close();
  env?.cleanup();
});

test("the quota panel shows the plan's limits", async () => {
  await waitFor(() => exists('[data-testid="quota"]'), { what: "quota panel" });
  await eventually(async () => {
    const rows = await s.execute(() => [...document.querySelectorAll('[data-testid="quota-row"]')].map((r) => [r.textContent, r.className.includes("warn")]));
    assert.deepEqual(rows, [
      ["Session42 %", false],
      ["Week130 %", true],
    ]);
    assert.match(await text('[data-testid="quota"]'), /Max \(5x\)/);
  });
});

test("the Usage dialog: costs, kinds, a session's items, in both languages", async () => {
  await openUsage();
  await waitFor(async () => (await text('[data-testid="usage-cost"]')) === "$3.46", { what: "cost" });
  await eventually(async () => {
    assert.match(await text('[data-testid="limit-reset"]'), /^in 1 h 30 min$/);
    const sessions = await s.execute(() => [...document.querySelectorAll('[data-testid="usage-session"]')].map((b) => b.textContent));
    assert.equal(sessions.length, 2);
    assert.ok(sessions.some((t) => t.startsWith("execution") && t.includes("Fix the failing build")), sessions.join(" | "));
    assert.ok(sessions.some((t) => t.startsWith("terminal") && t.includes("Explain the router")), sessions.join(" | "));
  });
  await bothThemes("usage");

  await s.execute(() => [...document.querySelectorAll('[data-testid="usage-session"]')].find((b) => b.textContent.includes("Explain")).click());
  await waitFor(() => exists('[data-testid="usage-thread"]'), { what: "thread" });
  await waitFor(async () => (await text('[data-testid="usage-thread"]'))?.includes("Explain the router"), { what: "items" });
  await s.click('[data-testid="usage-back"]');
  await waitFor(async () => (await s.execute(() => document.querySelectorAll('[data-testid="usage-session"]').length)) === 2, { what: "list again" });
  await closeDialog();

  await reloadIn("fr", ".ws-board", "workshop again");
  await openUsage();
  await waitFor(async () => (await text('[data-testid="usage-cost"]')) === "3,46 $", { what: "French cost" });
  await closeDialog();
  await reloadIn("en", ".ws-board", "workshop in English");
});

// The panel's state once a refresh has shown `reason` (null: no reason): its rows, whether they
// are dimmed, and the marks beside them.
const quotaState = () =>
  s.execute(() => {
    const rows = document.querySelector('[data-testid="quota-rows"]');
    return {
      rows: [...document.querySelectorAll('[data-testid="quota-row"]')].map((r) => r.textContent),
      dimmed: !!rows?.className.includes("stale"),
      opacity: rows ? getComputedStyle(rows).opacity : null,
      stale: document.querySelector('[data-testid="quota-stale"]')?.textContent ?? null,
      reason: document.querySelector('[data-testid="quota-reason"]')?.textContent ?? null,
      refresh: !!document.querySelector('[data-testid="quota-refresh"]:not([disabled])'),
    };
  });
async function refreshQuota(reason) {
  await waitFor(() => exists('[data-testid="quota-refresh"]:not([disabled])'), { what: "refresh button" });
  await s.click('[data-testid="quota-refresh"]');
  return waitFor(async () => {
    const state = await quotaState();
    return state.refresh && state.reason === reason ? state : null;
  }, { what: `quota with reason ${reason}` });
}

test("a failed plan read keeps the limits, dimmed, with the reason and the refresh button, until the endpoint recovers", async () => {
  await waitFor(() => exists('[data-testid="quota-row"]'), { what: "quota rows" });
  const held = ["Session42 %", "Week130 %"];
  for (const [mode, reason] of [
    ["500", "Anthropic unreachable"],
    ["garbage", "Unexpected answer"],
    ["nothing", "Anthropic unreachable"],
  ]) {
    planMode = mode;
    await refreshQuota(reason);
    // The dimming is a transition: its end is the state to read.
    await eventually(async () => assert.deepEqual(await quotaState(), { rows: held, dimmed: true, opacity: "0.55", stale: "not refreshed", reason, refresh: true }, mode));
  }
  await shots.bothThemes(s, "quota-stale");
  // Healthy again: the panel is still there to be refreshed, and shows the new reading.
  planMode = "ok";
  await refreshQuota(null);
  await eventually(async () => assert.deepEqual(await quotaState(), { rows: held, dimmed: false, opacity: "1", stale: null, reason: null, refresh: true }));
});

test("one sub-agent answer and a limit of a third read as words and sane figures, in both languages", async (t) => {
  // The terminal session ran one sub-agent: its log is in the session's own folder.
  const folder = path.join(env.home, ".claude", "projects", dashKey(site.path), CLI, "subagents");
  fs.mkdirSync(folder, { recursive: true });
  fs.writeFileSync(path.join(folder, "agent-a1b2c3.jsonl"), line({ ...answer({ output_tokens: 0 }, "cli"), isSidechain: true }));
  planMode = "third";
  t.after(() => (planMode = "ok"));  // however the test ends
  await refreshQuota(null);
  for (const [locale, hint, percent] of [
    ["en", "Including 1 answer from subagents.", "33.3 %"],
    ["fr", "Dont 1 réponse de sous-agents.", "33,3 %"],
  ]) {
    if (locale === "fr") await reloadIn("fr", '[data-testid="quota-row"]', "quota in French");
    await waitFor(async () => (await text('[data-testid="quota-row"]'))?.endsWith(percent), { what: `quota ${percent}` });
    await openUsage();
    await waitFor(async () => (await s.execute(() => [...document.querySelectorAll(".us-hint")].map((e) => e.textContent))).includes(hint), { what: hint });
    await eventually(async () => {
      const fits = await s.execute(() =>
        [...document.querySelectorAll('[data-testid="quota-row"], [data-testid="usage-limit"]')].map((r) => {
          const p = r.querySelector(".qt-percent").getBoundingClientRect();
          const box = r.getBoundingClientRect();
          return { text: r.textContent, inside: p.left >= box.left - 0.5 && p.right <= box.right + 0.5, overflow: r.scrollWidth - r.clientWidth };
        }),
      );
      assert.ok(fits.length >= 2, JSON.stringify(fits));
      for (const f of fits) assert.ok(f.inside && f.overflow <= 0, JSON.stringify(f));
    });
    await closeDialog();
  }
  // Back to the usual limits: the page reads them again as it loads.
  planMode = "ok";
  await reloadIn("en", '[data-testid="quota-row"]', "the page in English");
  await waitFor(async () => (await text('[data-testid="quota-row"]')) === "Session42 %", { what: "usual limits in English" });
});

test("expired credentials are explained", async () => {
  // The panel first shows the plan read with valid credentials; only then do they expire.
  await waitFor(() => exists('[data-testid="quota-refresh"]'), { what: "quota" });
  writeCredentials(Date.now() - 60000);
  await refreshQuota("Claude session expired — restart Claude Code");
  await eventually(async () => {
    const state = await quotaState();
    assert.equal(state.dimmed, true);
    assert.deepEqual(state.rows, ["Session42 %", "Week130 %"]);
  });
  await openUsage();
  await waitFor(async () => (await text('[data-testid="plan-unavailable"]')) === "Claude session expired — restart Claude Code.", {
    what: "expired",
  });
  await closeDialog();
});
