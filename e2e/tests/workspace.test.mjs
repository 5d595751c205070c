// The conversations mode in the real program with the scripted test agent: frames of tabs and
// what a new tab becomes, the session picker over agent logs under the test HOME, the notes
// shared by the dock and a tab, documents, forks and runs reported to the agent (a run stopped
// from its row; a run's and a fork's end between turns, saved at once), the threads, and the
// title an Untitled tab takes.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { KEY, eventually, sleep, waitFor } from "../lib/webdriver.mjs";
import { makeEnv, seedProjects } from "../lib/env.mjs";
import { startProgram } from "../lib/program.mjs";
import { reply, scriptedAgent } from "../lib/agent.mjs";
import { transcriptOf } from "../lib/conversations.mjs";
import * as shots from "../lib/screens.mjs";

const out = path.join(import.meta.dirname, "..", "out");
const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";
let env, program, s, site, board, agent;

const BIG = "33333333-cccc-4ccc-8ccc-333333333333";
const SMALL = "44444444-dddd-4ddd-8ddd-444444444444";
const WORK1 = "55555555-eeee-4eee-8eee-555555555555";
const WORK2 = "66666666-ffff-4fff-8fff-666666666666";
const GONE = "77777777-aaaa-4aaa-8aaa-777777777777";

const dashKey = (p) => [...p].map((c) => (/[A-Za-z0-9]/.test(c) ? c : "-")).join("");
const line = (v) => JSON.stringify(v) + "\n";
const user = (text) => ({ type: "user", entrypoint: "cli", message: { role: "user", content: text } });
const said = (text) => ({ type: "assistant", entrypoint: "cli", message: { role: "assistant", content: [{ type: "text", text }] } });
// A log of exactly `size` bytes: a first message, an answer, then padding.
function sessionLog(dir, id, first, size) {
  let body = line(user(first)) + line(said(`Answer to ${first}`));
  const pad = (n) => line({ type: "summary", summary: "x".repeat(n) });
  const empty = Buffer.byteLength(pad(0));
  body += pad(Math.max(0, size - Buffer.byteLength(body) - empty));
  fs.writeFileSync(path.join(dir, `${id}.jsonl`), body);
  assert.equal(fs.statSync(path.join(dir, `${id}.jsonl`)).size, size);
}

const text = (css) => s.execute((c) => document.querySelector(c)?.textContent ?? null, css);
const texts = (css) => s.execute((c) => [...document.querySelectorAll(c)].map((e) => e.textContent), css);
const exists = (css) => s.execute((c) => !!document.querySelector(c), css);
const frames = () => s.execute(() => [...document.querySelectorAll("[data-frame]")].map((e) => e.getAttribute("data-frame")));
const tabsOf = (frame) => s.execute((f) => [...document.querySelectorAll(`[data-frame="${f}"] [data-tab-id]`)].map((e) => e.getAttribute("data-tab-id")), frame);
const activeOf = (frame) => s.execute((f) => document.querySelector(`[data-frame="${f}"] .pm-tab.active`)?.getAttribute("data-tab-id") ?? null, frame);
const labelOf = (id) => text(`[data-tab-id="${id}"] .pm-tab-label`);
const stored = (p = site) => {
  try {
    return JSON.parse(fs.readFileSync(path.join(p.path, ".pellow-marsk", "conversations.json"), "utf8"));
  } catch {
    return null;
  }
};
const storedList = (p = site) => {
  const v = stored(p);
  return Array.isArray(v) ? v : v?.conversations ?? [];
};
// A tab's state as its user sees it: the stop button while a turn runs, the stopped line, the
// opening line, else ready.
const statusIn = (id) =>
  s.execute((c) => {
    const tab = document.querySelector(`[data-conversation="${c}"] [data-testid="agent-tab"]`);
    if (!tab) return null;
    if (tab.querySelector('[data-testid="stop-turn"]')) return "working…";
    if (tab.querySelector('[data-testid="agent-dead"]')) return "stopped";
    if ([...tab.querySelectorAll(".at-note")].some((n) => n.textContent === "Opening the session…")) return "starting";
    return tab.querySelector('[data-testid="composer-input"]') || tab.style.display === "none" ? "ready" : null;
  }, id);
const clickIn = (id, testid) => s.click(`[data-conversation="${id}"] [data-testid="${testid}"]`);

// Puts a message in a tab's composer and sends it with Enter.
async function sendIn(id, message) {
  const css = `[data-conversation="${id}"] [data-testid="composer-input"]`;
  await waitFor(() => s.find(css), { what: `composer of ${id}` });
  await s.pasteAtEnd(css, message);
  await waitFor(async () => (await text(css)).replace(/\s/g, "") === message.replace(/\s/g, ""), { what: "message in the composer" });
  await s.chord(KEY.enter);
}

const bothThemes = (name) => shots.bothThemes(s, name);

// A real pointer drag from the middle of one element to the middle of another (or by dx).
async function drag(fromCss, to) {
  const from = await waitFor(() => s.find(fromCss), { what: fromCss });
  const target = typeof to === "string" ? await waitFor(() => s.find(to), { what: to }) : null;
  const steps = [
    { type: "pointerMove", origin: { [ELEMENT]: from }, x: 0, y: 0 },
    { type: "pointerDown", button: 0 },
    { type: "pause", duration: 50 },
    { type: "pointerMove", origin: "pointer", x: 8, y: 0, duration: 50 },
    { type: "pause", duration: 50 },
    ...(target
      ? [
          { type: "pointerMove", origin: { [ELEMENT]: target }, x: -4, y: 0, duration: 150 },
          { type: "pause", duration: 80 },
          { type: "pointerMove", origin: { [ELEMENT]: target }, x: 0, y: 0, duration: 50 },
        ]
      : [{ type: "pointerMove", origin: "pointer", x: to - 8, y: 0, duration: 200 }]),
    { type: "pause", duration: 80 },
    { type: "pointerUp", button: 0 },
  ];
  await s.cmd("POST", "/actions", { actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: steps }] });
  await s.cmd("DELETE", "/actions");
}

// The MCP address the program gave the agent session opened `index`-th (from 0) in this run.
function mcpUrls() {
  return agent
    .received()
    .filter((m) => m.method === "session/new" || m.method === "session/load" || m.method === "session/fork")
    .map((m) => m.params?.mcpServers?.[0]?.url)
    .filter(Boolean);
}
async function callTool(url, name, args) {
  const r = await fetch(url, {
    method: "POST",
    headers: { "Content-Type": "application/json", Accept: "application/json, text/event-stream" },
    body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "tools/call", params: { name, arguments: args } }),
  });
  const body = await r.text();
  const json = JSON.parse(body.startsWith("event:") || body.startsWith("data:") ? body.split("data:").pop() : body);
  if (json.error) throw new Error(json.error.message);
  return json.result?.content?.[0]?.text ?? "";
}

// Reloads the page and waits until the new page has replaced the old one.
async function reload() {
  await s.execute(() => {
    window.__old = true;
    location.reload();
  });
  await waitFor(() => s.execute(() => !window.__old && !!document.querySelector('[data-testid="conversations"]')), { what: "reloaded" });
}

async function openProject(p, mode) {
  await s.execute((id, m) => localStorage.setItem(`mode:${id}`, m), p.id, mode);
  await s.click(`[data-testid="project-${p.id}"]`);
}

before(async () => {
  env = makeEnv();
  agent = scriptedAgent(env.dir);
  Object.assign(env.vars, agent.vars);
  [site, board] = seedProjects(env, ["Demo", "Board"]);
  fs.writeFileSync(path.join(env.config, "prefs.json"), JSON.stringify({ personName: "Ada" }));
  fs.mkdirSync(path.join(site.path, "src"), { recursive: true });
  fs.writeFileSync(path.join(site.path, "src", "app.ts"), "export const answer = 42;\n");
  fs.writeFileSync(path.join(site.path, "README.md"), "# Demo\n\nA **small** project.\n");
  // The agent's own logs of this folder: sizes at the unit edges, two execution threads.
  const logs = path.join(env.home, ".claude", "projects", dashKey(site.path));
  fs.mkdirSync(logs, { recursive: true });
  sessionLog(logs, BIG, "Plan the big refactor", 1_000_000);
  sessionLog(logs, SMALL, "Tiny question", 999);
  sessionLog(logs, WORK1, "Execute task one", 2_000);
  sessionLog(logs, WORK2, "Execute task two", 2_000);
  sessionLog(logs, GONE, "Soon removed", 3_000);
  fs.writeFileSync(
    path.join(env.config, "sessions.json"),
    JSON.stringify({ [`${site.id}:w1`]: { id: WORK1, kind: "work" }, [`${site.id}:w2`]: { id: WORK2, kind: "work" } }),
  );
  program = await startProgram(env, { ready: () => !!document.querySelector('[data-testid="launcher"]'), what: "launcher", program: agent.program });
  s = program.s;
  await s.cmd("POST", "/window/rect", { width: 1280, height: 800 });
  fs.mkdirSync(out, { recursive: true });
  assert.deepEqual(await s.invoke("settings_write", { projectId: site.id, key: "tasks", value: "fork" }), { value: null });
  assert.deepEqual(await s.invoke("settings_write", { projectId: board.id, key: "tasks", value: "fork" }), { value: null });
  await openProject(site, "conversations");
  await waitFor(() => exists('[data-testid="conversations"] [data-frame]'), { what: "frames" });
});

after(async () => {
  await program?.stop();
  env?.cleanup();
});

let first;

test("frames: the first tab starts, a new tab offers three starts, split, rename, colour", async () => {
  const [key] = await frames();
  [first] = await tabsOf(key);
  await waitFor(async () => (await statusIn(first)) === "ready", { what: "first tab ready" });
  assert.equal(await exists(".pm-tab-close"), false);
  await eventually(async () => assert.equal(await s.execute(() => document.querySelector('[data-testid="close-frame"]')?.disabled), true));
  await eventually(() => assert.equal(storedList().length, 1));

  await s.click('[data-testid="new-tab"]');
  const fresh = await waitFor(async () => (await tabsOf(key))[1], { what: "new tab" });
  await waitFor(() => exists(`[data-conversation="${fresh}"] [data-testid="session-picker"]`), { what: "picker" });
  await eventually(async () => {
    assert.deepEqual(await texts(`[data-conversation="${fresh}"] .sp-big`), ["New conversation", "Project notes"]);
    assert.equal(await text(`[data-conversation="${fresh}"] .sp-section`), "Resume");
  });
  await clickIn(fresh, "pick-fresh");
  await waitFor(async () => (await statusIn(fresh)) === "ready", { what: "fresh tab ready" });
  await eventually(() => assert.equal(storedList().find((c) => c.id === fresh)?.pending, false));

  await s.click('[data-testid="split"]');
  const all = await eventually(async () => {
    const v = await frames();
    assert.equal(v.length, 2);
    return v;
  });
  assert.equal(all[0], key);
  const right = all[1];
  const pane = await waitFor(async () => (await tabsOf(right))[0], { what: "the right frame's tab" });
  await clickIn(pane, "pick-fresh");
  await waitFor(async () => (await statusIn(pane)) === "ready", { what: "right tab ready" });
  await eventually(async () => {
    const boxes = await s.execute(() => [...document.querySelectorAll("[data-frame]")].map((e) => e.getBoundingClientRect().left));
    assert.ok(boxes[1] > boxes[0], JSON.stringify(boxes));
  });

  // Rename with a double click, colour from the dot's palette.
  await s.execute((id) => document.querySelector(`[data-tab-id="${id}"] .pm-tab-label`).dispatchEvent(new MouseEvent("dblclick", { bubbles: true })), pane);
  await s.type(`[data-tab-id="${pane}"] .pm-tab-rename`, "\uE009a\uE009Plan B" + KEY.enter);
  await waitFor(async () => (await labelOf(pane)) === "Plan B", { what: "renamed" });
  await s.click(`[data-tab-id="${pane}"] [data-testid="colour-dot"]`);
  await s.click('[data-testid="palette"] [data-colour="vert"]');
  await waitFor(() => storedList().find((c) => c.id === pane)?.color === "vert", { what: "colour stored" });
  await eventually(() => assert.equal(storedList().find((c) => c.id === pane)?.title, "Plan B"));
  await bothThemes("workspace-frames");
});

test("frames: a tab dragged to the other frame moves there; border widths survive a reload; closing", async () => {
  const [left, right] = await frames();
  const [, second] = await tabsOf(left);
  const [target] = await tabsOf(right);
  await drag(`[data-tab-id="${second}"] .pm-tab-label`, `[data-tab-id="${target}"] .pm-tab-label`);
  await waitFor(async () => (await tabsOf(right)).includes(second), { what: "tab in the other frame" });
  await eventually(async () => assert.deepEqual(await tabsOf(right), [second, target]));
  await waitFor(() => storedList().find((c) => c.id === second)?.pane === right, { what: "pane stored" });
  await eventually(() =>
    assert.deepEqual(
      storedList().filter((c) => (c.pane || c.id) === right).map((c) => c.id),
      [second, target],
    ),
  );

  await drag('[data-testid="frame-grip"]', -150);
  const weights = () => s.execute(() => [...document.querySelectorAll(".cw-slot")].map((e) => Number(e.dataset.weight)));
  const grown = await eventually(async () => {
    const v = await weights();
    assert.ok(v[0] < 1 && v[1] > 1, JSON.stringify(v));
    const widths = await s.execute(() => [...document.querySelectorAll(".cw-slot")].map((e) => e.getBoundingClientRect().width));
    assert.ok(Math.abs(widths[0] / widths[1] - v[0] / v[1]) < 0.05, JSON.stringify([widths, v]));
    return v;
  });
  await reload();
  await waitFor(() => exists("[data-frame]"), { what: "frames after reload" });
  await eventually(async () => {
    assert.deepEqual(await weights(), grown);
    assert.deepEqual(await frames(), [left, right]);
  });

  // The right frame goes; then the lone conversation left cannot be closed.
  await s.execute(() => document.querySelectorAll('[data-testid="close-frame"]')[1].click());
  await waitFor(async () => (await frames()).length === 1, { what: "frame closed" });
  await waitFor(() => storedList().map((c) => c.id).join() === first, { what: "closed in conversations.json" });
  assert.equal(await exists(".pm-tab-close"), false);
});

test("picker: sizes, execution threads, delete asks first, a vanished log comes back with the error", async () => {
  await s.click('[data-testid="new-tab"]');
  const [, tab] = await tabsOf((await frames())[0]);
  const picker = `[data-conversation="${tab}"]`;
  await waitFor(async () => (await texts(`${picker} .sp-row`)).length === 3, { what: "rows" });
  await eventually(async () => {
    const rows = await s.execute((p) => Object.fromEntries([...document.querySelectorAll(`${p} .sp-row`)].map((r) => [r.dataset.session, r.querySelector(".sp-meta")?.textContent])), picker);
    assert.match(rows[BIG], / · 1000 KBterminal$/);
    assert.match(rows[SMALL], / · 999 Bterminal$/);
    assert.equal(await text(`${picker} [data-testid="toggle-work"]`), "Show execution threads too (2)");
  });
  await s.click(`${picker} [data-testid="toggle-work"]`);
  await waitFor(async () => (await texts(`${picker} .sp-row`)).length === 5, { what: "work rows" });
  await s.click(`${picker} [data-testid="toggle-work"]`);
  await waitFor(async () => (await texts(`${picker} .sp-row`)).length === 3, { what: "work rows hidden" });
  await bothThemes("workspace-picker");

  // The log goes behind the picker's back: the deletion fails and the row returns in place.
  const order = await s.execute((p) => [...document.querySelectorAll(`${p} .sp-row`)].map((r) => r.dataset.session), picker);
  fs.rmSync(path.join(env.home, ".claude", "projects", dashKey(site.path), `${GONE}.jsonl`));
  await s.contextClick(`${picker} [data-session="${GONE}"]`);
  await waitFor(
    () =>
      s.execute(() => {
        const item = [...document.querySelectorAll('[role="menuitem"]')].find((b) => b.textContent === "Delete this session");
        item?.click();
        return !!item;
      }),
    { what: "the menu's delete item" },
  );
  await waitFor(() => exists('[role="dialog"]'), { what: "confirmation" });
  await eventually(async () => {
    assert.match(await text('[role="dialog"]'), /Soon removed/);
    assert.deepEqual(await texts('[role="dialog"] .sp-confirm button'), ["Cancel", "Delete"]);
  });
  await s.click('[data-testid="confirm-delete"]');
  // The back end's French text shows in the page's language.
  await eventually(async () => assert.equal(await text(`${picker} [data-testid="picker-error"]`), "session not found"));
  await eventually(async () => assert.deepEqual(await s.execute((p) => [...document.querySelectorAll(`${p} .sp-row`)].map((r) => r.dataset.session), picker), order));

  // Resuming titles the tab, seeds its stream and loads that session in the agent.
  await s.click(`${picker} [data-session="${SMALL}"]`);
  await waitFor(async () => (await labelOf(tab)) === "Tiny question", { what: "resumed title" });
  await waitFor(async () => (await texts(`[data-conversation="${tab}"] .cs-agent`)).some((t) => t.includes("Answer to Tiny question")), { what: "seeded stream" });
  await waitFor(() => agent.received().some((m) => m.method === "session/load" && m.params?.sessionId === SMALL), { what: "session/load" });
  await waitFor(async () => (await statusIn(tab)) === "ready", { what: "resumed ready" });
});

test("notes: the dock and a tab share one text, saved within a second, also when closed at once", async () => {
  const had = await tabsOf((await frames())[0]);
  await s.click('[data-testid="new-tab"]');
  const tab = await waitFor(async () => (await tabsOf((await frames())[0])).find((t) => !had.includes(t)), { what: "new tab" });
  await clickIn(tab, "pick-notes");
  await waitFor(async () => (await labelOf(tab)) === "Notes", { what: "notes tab" });
  await s.click('[data-testid="notes-trigger"]');
  const dock = '[data-testid="notes-dock"] [data-testid="notes-area"]';
  const inTab = `[data-conversation="${tab}"] [data-testid="notes-area"]`;
  await waitFor(() => s.execute((c) => document.querySelector(c)?.isContentEditable, dock), { what: "dock loaded" });
  await s.type(dock, "alpha beta alpha gamma alpha");
  await waitFor(async () => (await text(inTab)) === "alpha beta alpha gamma alpha", { what: "tab shows the text" });
  const file = path.join(site.path, ".pellow-marsk", "notes.md");
  await waitFor(() => fs.existsSync(file) && fs.readFileSync(file, "utf8") === "alpha beta alpha gamma alpha", { what: "notes.md" });
  await waitFor(async () => (await text('[data-testid="notes-dock"] [data-testid="notes-state"]')) === "saved", { what: "saved" }).catch(async (e) => {
    throw new Error(`${e.message}: ${await text('[data-testid="notes-dock"] [data-testid="notes-state"]')} ${fs.readFileSync(file, "utf8")}`);
  });
  await bothThemes("workspace-notes");

  await s.type(dock, " delta");
  await s.click('[data-testid="notes-dock"] .nt-dock-head button');
  await waitFor(() => fs.readFileSync(file, "utf8").endsWith(" delta"), { what: "saved on close" });
  await eventually(async () => assert.equal(await text(inTab), "alpha beta alpha gamma alpha delta"));

  // Find: Ctrl+F, "1/3", Enter "2/3", "zzz" "nothing".
  await s.click(inTab);
  await s.chord(KEY.ctrl, "f");
  await waitFor(() => exists(`[data-conversation="${tab}"] [data-testid="notes-find"]`), { what: "find box" });
  await s.type(`[data-conversation="${tab}"] [data-testid="notes-find"]`, "alpha");
  await waitFor(async () => (await text(`[data-conversation="${tab}"] [data-testid="notes-find-count"]`)) === "1/3", { what: "1/3" });
  await s.type(`[data-conversation="${tab}"] [data-testid="notes-find"]`, KEY.enter);
  await waitFor(async () => (await text(`[data-conversation="${tab}"] [data-testid="notes-find-count"]`)) === "2/3", { what: "2/3" });
  await s.execute((c) => {
    const el = document.querySelector(c);
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(el, "");
    el.dispatchEvent(new Event("input", { bubbles: true }));
  }, `[data-conversation="${tab}"] [data-testid="notes-find"]`);
  await s.type(`[data-conversation="${tab}"] [data-testid="notes-find"]`, "zzz");
  await waitFor(async () => (await text(`[data-conversation="${tab}"] [data-testid="notes-find-count"]`)) === "nothing", { what: "nothing" });
  await s.type(`[data-conversation="${tab}"] [data-testid="notes-find"]`, KEY.escape);

  // "/" after a space lists tasks and conversations; inside a word, nothing.
  const made = await s.invoke("task_create", { projectId: site.id, title: "Fix login", request: null, parent: null, capture: null, shot: null, stamp: "2025-01-01T12:00:00", id: "20250101120000" });
  assert.ok(made.value, JSON.stringify(made));
  await s.execute((c) => {
    const el = document.querySelector(c);
    el.focus();
    const r = document.createRange();
    r.selectNodeContents(el);
    r.collapse(false);
    if (el.lastChild?.nodeName === "BR") r.setStartBefore(el.lastChild);
    getSelection().removeAllRanges();
    getSelection().addRange(r);
  }, inTab);
  await s.type(inTab, " and/or");
  await sleep(400);
  assert.equal(await exists('[data-testid="notes-menu"]'), false);
  await s.type(inTab, " /");
  await waitFor(() => exists('[data-testid="notes-menu"]'), { what: "reference menu" });
  await eventually(async () => {
    const listed = await texts('[data-testid="notes-menu"] button');
    assert.ok(listed.includes("Fix login"), JSON.stringify(listed));
    assert.ok(listed.includes("Tiny question"), JSON.stringify(listed));
  });
  await s.type(inTab, "fix");
  await waitFor(async () => (await texts('[data-testid="notes-menu"] button')).join() === "Fix login", { what: "filtered" });
  await s.type(inTab, KEY.enter);
  await waitFor(
    // The reference is followed by the space that the editor puts after one.
    () => fs.readFileSync(file, "utf8") === "alpha beta alpha gamma alpha delta and/or [Fix login](.pellow-marsk/tasks/20250101120000.md) ",
    { what: "reference stored" },
  );
  await bothThemes("workspace-notes-reference");

  // However long, a paste stays text in the notes.
  const long = Array.from({ length: 40 }, (_, i) => `ligne ${i}`).join("\n");
  await s.pasteAtEnd(inTab, long);
  await waitFor(() => fs.readFileSync(file, "utf8").endsWith(`.md) ${long}`), { what: "long paste stored inline" });
  assert.equal(await exists(`[data-conversation="${tab}"] [data-testid="composer-blob"]`), false);
});

test("documents: a path in an answer opens its tab once; Markdown renders; the order survives a reload", async () => {
  const key = (await frames())[0];
  await s.execute((id) => document.querySelector(`[data-tab-id="${id}"] .pm-tab-label`).click(), first);
  await sendIn(first, "Where?\n@chunk See `src/app.ts` and `./README.md`.");
  const link = `[data-conversation="${first}"] .cs-agent [data-path="src/app.ts"], [data-conversation="${first}"] .cs-agent code`;
  await waitFor(() => exists(link), { what: "answer" }).catch(async (e) => {
    fs.writeFileSync(path.join(out, "debug-answer.png"), await s.screenshot());
    const html = await s.execute((id) => document.querySelector(`[data-conversation="${id}"]`)?.outerHTML.slice(0, 3000), first);
    throw new Error(`${e.message}: ${JSON.stringify(agent.prompts())} ${html}`);
  });
  const clickPath = (p) =>
    s.execute((id, want) => [...document.querySelectorAll(`[data-conversation="${id}"] .cs-agent code, [data-conversation="${id}"] .cs-agent button, [data-conversation="${id}"] .cs-agent a`)].find((e) => e.textContent === want)?.click(), first, p);
  await clickPath("src/app.ts");
  await waitFor(async () => (await texts(`[data-frame="${key}"] .pm-tab-label`)).includes("app.ts"), { what: "app.ts tab" });
  const before = await tabsOf(key);
  const doc = before.at(-1);
  await eventually(async () => {
    assert.equal(await activeOf(key), doc);
    assert.equal(await text(`[data-conversation="${doc}"] .doc-plain`), "export const answer = 42;\n");
  });
  await s.execute((id) => document.querySelector(`[data-tab-id="${id}"] .pm-tab-label`).click(), first);
  // The stream draws its entries again once shown: click until the live path answers.
  await waitFor(async () => {
    await clickPath("src/app.ts");
    await sleep(150);
    return (await activeOf(key)) === doc;
  }, { what: "selected again" }).catch(async (e) => {
    fs.writeFileSync(path.join(out, "debug-docs.png"), await s.screenshot());
    const codes = await s.execute((id) => [...document.querySelectorAll(`[data-conversation="${id}"] .cs-agent code`)].map((c) => c.outerHTML), first);
    throw new Error(`${e.message}: ${JSON.stringify([await tabsOf(key), await activeOf(key), doc, codes])}`);
  });
  assert.deepEqual(await tabsOf(key), before);

  await s.execute((id) => document.querySelector(`[data-tab-id="${id}"] .pm-tab-label`).click(), first);
  await waitFor(async () => {
    await clickPath("./README.md");
    await sleep(150);
    return (await texts(`[data-frame="${key}"] .pm-tab-label`)).includes("README.md");
  }, { what: "README tab" });
  const readme = (await tabsOf(key)).at(-1);
  await waitFor(() => text(`[data-conversation="${readme}"] .pm-md h1`), { what: "rendered" });
  await eventually(async () => assert.equal(await text(`[data-conversation="${readme}"] .pm-md strong`), "small"));
  const order = await tabsOf(key);
  await reload();
  await eventually(async () => assert.deepEqual(await tabsOf(key), order));
});

test("threads: the frame's button opens them; a thread that never reported shows a dash", async () => {
  await s.click('[data-testid="threads-trigger"]');
  await waitFor(() => exists('[data-testid="threads-dock"] [data-thread]'), { what: "threads" });
  await eventually(async () => {
    assert.equal(await text('[data-testid="threads-dock"] .th-title'), "Threads");
    assert.equal(await s.execute(() => document.querySelector('[data-testid="threads-trigger"]')?.title), "What each thread weighs");
    const figures = await texts('[data-testid="threads-dock"] .th-figure');
    assert.ok(figures.includes("—"), JSON.stringify(figures));
  });
  await s.chord(KEY.escape);
  await waitFor(async () => !(await exists('[data-testid="threads-dock"]')), { what: "closed" });
});

test("fork: the tool opens the fork right after its parent, with one prompt, and the marker ends done", async () => {
  const key = (await frames())[0];
  await s.execute((id) => document.querySelector(`[data-tab-id="${id}"] .pm-tab-label`).click(), first);
  const urls = mcpUrls();
  const url = urls.find((u) => u) && urls[0];
  assert.ok(url, "the first conversation's MCP address");
  // The fork's turn lasts long enough for its running marker to be seen (answered at once, it
  // can end before the first look).
  agent.setScenario({ replies: [reply("Check the logs", "Logs are clean.", ["@sleep 1500"])] });
  await sendIn(first, "Hold on\n@sleep 8000\n@chunk held");
  await waitFor(async () => (await statusIn(first)) === "working…", { what: "turn open" });
  const answer = await callTool(url, "fork", { title: "Audit", brief: "Check the logs" });
  assert.match(answer, /« Audit »/);
  await waitFor(async () => (await texts(`[data-frame="${key}"] .pm-tab-label`)).includes("Audit"), { what: "Audit tab" });
  const fork = await eventually(async () => {
    const tabs = await tabsOf(key);
    const v = tabs[tabs.indexOf(first) + 1];
    assert.equal(await labelOf(v), "Audit");
    return v;
  });
  // The fork's short turn may be over already on a busy machine: running, or past it.
  await waitFor(async () => ["working…", "to read"].includes((await texts(`[data-conversation="${first}"] .cs-fork .cs-marker-state`)).at(-1)), {
    what: "running marker",
  });
  await s.execute((id) => document.querySelector(`[data-tab-id="${id}"] .pm-tab-label`).click(), fork);
  await waitFor(async () => (await texts(`[data-conversation="${fork}"] .cs-user-text`)).includes("Check the logs"), { what: "brief shown" });
  // A hidden tab's stream draws nothing: back to the parent to read its marker.
  await s.execute((id) => document.querySelector(`[data-tab-id="${id}"] .pm-tab-label`).click(), first);
  await waitFor(async () => (await texts(`[data-conversation="${first}"] .cs-fork .cs-marker-state`)).at(-1) === "to read", { what: "done marker" }).catch(async (e) => {
    const seen = [await texts(`[data-conversation="${first}"] .cs-fork`), await texts(`[data-conversation="${fork}"] .cs-item`), agent.prompts().length];
    throw new Error(`${e.message}: ${JSON.stringify(seen)}`);
  });
  await sleep(500);
  assert.equal(agent.prompts().filter((p) => p.includes("Check the logs")).length, 1);
  await waitFor(async () => (await statusIn(first)) === "ready", { what: "parent turn over" });
});

test("runs: the agent hears how each run it started without waiting ended", async () => {
  const url = mcpUrls()[0];
  await s.execute((id) => document.querySelector(`[data-tab-id="${id}"] .pm-tab-label`).click(), first);
  const steered = () => agent.received().filter((m) => m.method === "_session/steering").map((m) => JSON.stringify(m.params));
  for (const [command, outcome] of [
    ["exit 0", "a réussi (code 0)"],
    ["exit 2", "a ÉCHOUÉ (code 2)"],
    ["sleep 30", "s'est arrêtée sans code — arrêtée à la main, sans doute"],
  ]) {
    await sendIn(first, "Build it\n@sleep 6000\n@chunk built");
    await waitFor(async () => (await statusIn(first)) === "working…", { what: "turn open" });
    const before = steered().length;
    const started = await callTool(url, "run_start", { name: "build", command });
    const id = /run-\d{13}/.exec(started)?.[0];
    assert.ok(id, started);
    if (command.startsWith("sleep")) {
      // Stopped by hand, from the run's row under the stream.
      const stop = `[data-conversation="${first}"] [data-run="${id}"] .at-run-btn[title="Stop"]`;
      await waitFor(() => exists(stop), { what: "the run's row" });
      await s.click(stop);
    }
    const state = `[data-conversation="${first}"] [data-run="${id}"] .at-run-state`;
    const want = `[atelier] La commande « build » ${outcome}. Sa sortie se lit avec service_logs et l'identifiant ${id}.`;
    await waitFor(() => steered().slice(before).some((p) => p.includes(JSON.stringify(want).slice(1, -1))), { what: `notice ${outcome}` });
    // The row stays until dismissed, with how the run ended.
    await waitFor(async () => (await text(state)) === (command === "exit 0" ? "done" : "failed"), { what: "the run's row state" });
    await waitFor(async () => (await statusIn(first)) === "ready", { what: "turn over" });
  }
});

test("between turns: a run's end and a fork's end are saved at once, and read back so after a reload", async () => {
  const url = mcpUrls()[0];
  await s.execute((id) => document.querySelector(`[data-tab-id="${id}"] .pm-tab-label`).click(), first);
  await waitFor(async () => (await statusIn(first)) === "ready", { what: "no turn open" });
  agent.setScenario({ replies: [reply("Check it later", "Later is fine.", ["@sleep 1500"])] });
  const started = await callTool(url, "run_start", { name: "late", command: "sleep 2" });
  const run = /run-\d{13}/.exec(started)?.[0];
  assert.ok(run, started);
  await callTool(url, "fork", { title: "Later", brief: "Check it later" });
  // The fork's tab opens beside its parent; the parent's markers are read in the parent's tab.
  await waitFor(async () => (await texts(".pm-tab-label")).includes("Later"), { what: "the fork's tab" });
  await s.execute((id) => document.querySelector(`[data-tab-id="${id}"] .pm-tab-label`).click(), first);
  const card = (kind, cardId) => (transcriptOf(site.path, first) ?? []).find((e) => e.kind === kind && e.id === cardId);
  const runState = `[data-conversation="${first}"] [data-run="${run}"] .at-run-state`;
  const forkState = `[data-conversation="${first}"] .cs-fork .cs-marker-state`;
  await waitFor(async () => (await text(runState)) === "done", { what: "the run's row done" });
  await waitFor(async () => (await texts(forkState)).at(-1) === "to read", { what: "the fork's marker done" });
  // No turn of the parent ran since: only the changes themselves saved the cards.
  assert.equal(await statusIn(first), "ready");
  await waitFor(() => card("run", run)?.state === "done", { what: "the run's end saved" });
  const fork = storedList().find((c) => c.title === "Later" && c.parent === first)?.id;
  assert.ok(fork, "the fork recorded");
  await waitFor(() => card("fork", fork)?.state === "done", { what: "the fork's end saved" });
  await reload();
  await waitFor(() => exists(`[data-tab-id="${first}"] .pm-tab-label`), { what: "the parent's tab after the reload" });
  await s.execute((id) => document.querySelector(`[data-tab-id="${id}"] .pm-tab-label`).click(), first);
  await waitFor(async () => (await text(runState)) === "done", { what: "the run's row read back done" });
  await waitFor(async () => (await texts(forkState)).at(-1) === "to read", { what: "the fork's marker read back done" });
});

test("an Untitled tab takes the title the agent suggests for its first message, once", async () => {
  const key = (await frames())[0];
  agent.setScenario({ replies: [reply("Voici le premier message", "Plan du jour")] });
  const had = await tabsOf(key);
  await s.click('[data-testid="new-tab"]');
  const tab = await waitFor(async () => (await tabsOf(key)).find((t) => !had.includes(t)), { what: "new tab" });
  await clickIn(tab, "pick-fresh");
  await waitFor(async () => (await statusIn(tab)) === "ready", { what: "fresh tab ready" });
  await eventually(async () => assert.equal(await labelOf(tab), "Untitled"));
  const asked = () => agent.prompts().filter((p) => p.startsWith("Voici le premier message"));
  const before = asked().length;
  await sendIn(tab, "Bonjour, on planifie la journée");
  await waitFor(async () => (await labelOf(tab)) === "Plan du jour", { what: "suggested title" });
  await waitFor(() => storedList().find((c) => c.id === tab)?.title === "Plan du jour", { what: "title stored" });
  assert.equal(asked().length - before, 1);
  assert.match(asked().at(-1), /Bonjour, on planifie la journée/);
  // A titled tab is not asked again.
  await waitFor(async () => (await statusIn(tab)) === "ready", { what: "turn over" });
  await sendIn(tab, "Et ensuite ?");
  await waitFor(() => agent.prompts().some((p) => p.includes("Et ensuite ?")), { what: "second prompt" });
  await sleep(500);
  assert.equal(asked().length - before, 1);
  assert.equal(await labelOf(tab), "Plan du jour");
});

test("fork in board mode: the project window still gives the fork its one prompt", async () => {
  agent.setScenario({ replies: [reply("Check the board logs", "Board logs are clean.")] });
  const mine = await s.handle();
  await s.execute((id) => localStorage.setItem(`mode:${id}`, "conversations"), board.id);
  const before = mcpUrls().length;
  assert.deepEqual(await s.invoke("open_project_in_new_window", { id: board.id, currentLabel: `project:${site.id}` }), { value: null });
  await s.switchToLabel(`project:${board.id}`);
  await waitFor(() => exists("[data-frame]"), { what: "board project's frames" });
  const tab = await waitFor(async () => (await tabsOf((await frames())[0]))[0], { what: "board project's tab" });
  await waitFor(async () => (await statusIn(tab)) === "ready", { what: "board project's tab ready" });
  await waitFor(() => mcpUrls().length > before, { what: "its session" });
  const url = mcpUrls().at(-1);
  await s.click('[data-testid="mode-board"]');
  await waitFor(() => exists(".ws-board"), { what: "board mode" });
  await callTool(url, "fork", { title: "Board audit", brief: "Check the board logs" });
  await waitFor(() => agent.prompts().some((p) => p.includes("Check the board logs")), { what: "fork prompt" });
  await sleep(1500);
  assert.equal(agent.prompts().filter((p) => p.includes("Check the board logs")).length, 1);
  await waitFor(() => storedList(board).some((c) => c.title === "Board audit" && c.parent === tab), { what: "fork recorded" });
  // Its end is saved in its parent's transcript at once, the board showing meanwhile.
  const fork = storedList(board).find((c) => c.title === "Board audit" && c.parent === tab).id;
  const ended = () => (transcriptOf(board.path, tab) ?? []).find((e) => e.kind === "fork" && e.id === fork)?.state;
  await waitFor(() => ended() === "done", { what: "the fork's end saved", report: ended });
  await s.switchTo(mine);
});
