// The conversation tab in the real program with the scripted test agent: the rich composer (keys,
// paste from the X clipboard, drafts), slash commands, turns (queue, steering, a dead agent, a
// failed start, the gauge) and the attachment tray.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { KEY, eventually, sleep, waitFor } from "../lib/webdriver.mjs";
import { makeEnv, seedProjects } from "../lib/env.mjs";
import { startProgram } from "../lib/program.mjs";
import { scriptedAgent } from "../lib/agent.mjs";
import * as shots from "../lib/screens.mjs";

const out = path.join(import.meta.dirname, "..", "out");
const ED = '[data-testid="composer-input"]';
const ARROW_UP = "\uE013";
const ARROW_DOWN = "\uE015";
const TAB = "\uE004";
let env, program, s, site, agent, dialogs, opened;
const clips = [];

const text = (css) => s.execute((c) => document.querySelector(c)?.textContent ?? null, css);
const texts = (css) => s.execute((c) => [...document.querySelectorAll(c)].map((e) => e.textContent), css);
const blocks = () => s.execute((c) => [...document.querySelector(c).children].map((e) => e.textContent), ED);
const conversationId = () => s.execute(() => document.querySelector('[data-testid="agent-tab"]')?.dataset.conversation ?? null);
const own = (p) => (p.lastIndexOf("\n---\n\n") >= 0 ? p.slice(p.lastIndexOf("\n---\n\n") + 6) : p);
// The conversation's own prompts, without the one-shot queries that name a conversation.
const TITLE_PROMPT = "Voici le premier message";
const prompts = () => agent.prompts().filter((p) => !p.startsWith(TITLE_PROMPT));
const lastPrompt = () => own(prompts().at(-1) ?? "");
// A 16x16 red picture.
const writePng = (file) =>
  fs.writeFileSync(file, Buffer.from("iVBORw0KGgoAAAANSUhEUgAAABAAAAAQCAIAAACQkWg2AAAAFklEQVR4nGM4oaFBEmIY1TCqYfhqAAB8MxgQ+Pjr0gAAAABJRU5ErkJggg==", "base64"));
const notify = (update) => `@notify ${JSON.stringify(update)}`;

const screenshot = (name) => shots.screenshot(s, name);

// Puts a value on the X clipboard; xclip keeps serving it in the foreground until it is ended.
// Answers once the clipboard serves it (and no longer what an earlier owner put there).
async function clipboard(type, file) {
  const child = spawn("xclip", ["-quiet", "-selection", "clipboard", "-t", type, "-i", file], { stdio: "ignore" });
  clips.push(child);
  const want = fs.readFileSync(file);
  const offered = () => {
    try {
      return execFileSync("xclip", ["-o", "-selection", "clipboard", "-t", type], { timeout: 5000 }).equals(want);
    } catch {
      return false;
    }
  };
  await waitFor(offered, { what: `${type} on the clipboard` });
  return child;
}
const readClipboard = () => execFileSync("xclip", ["-o", "-selection", "clipboard"], { encoding: "utf8" });

async function focusEnd() {
  await s.click(ED);
  await s.execute((c) => {
    const el = document.querySelector(c);
    el.focus();
    const r = document.createRange();
    r.selectNodeContents(el);
    r.collapse(false);
    const sel = getSelection();
    sel.removeAllRanges();
    sel.addRange(r);
  }, ED);
}

async function clearEditor() {
  await focusEnd();
  await s.chord(KEY.ctrl, "a");
  await s.chord("\uE017");
  await waitFor(async () => (await text(ED)) === "", { what: "editor emptied" });
}

// Types into the editor as a user would and sends with Enter (a slash command with the send
// button: while the slash menu lists it, Enter completes the name instead).
async function send(message) {
  await focusEnd();
  await s.type(ED, message);
  if (message.startsWith("/")) await s.click('[data-testid="send"]');
  else await s.chord(KEY.enter);
}

const prompted = (before, what) => waitFor(() => prompts().length > before, { what });
// The sessions the agent was asked to open so far.
const sessionsOpened = () => agent.received().filter((m) => m.method === "session/new" || m.method === "session/load").length;
// Sends /clear and waits until the fresh session is being opened: a message sent before would
// race the reset.
async function clearSession() {
  const opened = sessionsOpened();
  await send("/clear");
  await waitFor(() => sessionsOpened() > opened, { what: "a fresh session" });
}
const turnRunning = () => s.execute(() => !!document.querySelector('[data-testid="stop-turn"]'));

before(async () => {
  env = makeEnv();
  agent = scriptedAgent(env.dir);
  Object.assign(env.vars, agent.vars);
  dialogs = path.join(env.dir, "dialogs.json");
  env.vars.PM_TEST_DIALOGS = dialogs;
  opened = path.join(env.dir, "opened.jsonl");
  env.vars.PM_TEST_OPENER = opened;
  [site] = seedProjects(env, ["Demo"]);
  fs.writeFileSync(path.join(env.config, "prefs.json"), JSON.stringify({ personName: "Ada" }));
  program = await startProgram(env, { ready: () => !!document.querySelector('[data-testid="launcher"]'), what: "launcher", program: agent.program });
  s = program.s;
  fs.mkdirSync(out, { recursive: true });
  await s.execute((id) => localStorage.setItem(`mode:${id}`, "conversations"), site.id);
  await s.click(`[data-testid="project-${site.id}"]`);
  await waitFor(() => s.find(ED), { what: "composer" });
  await waitFor(() => agent.starts() > 0, { what: "agent started" });
});

after(async () => {
  for (const c of clips) c.kill();
  await program?.stop();
  env?.cleanup();
});

test("Enter sends, Shift+Enter breaks the line, Ctrl+B makes bold", async () => {
  let before = prompts().length;
  await focusEnd();
  await s.type(ED, "first");
  await s.chord(KEY.shift, KEY.enter);
  await s.type(ED, "second");
  await s.chord(KEY.enter);
  await prompted(before, "first prompt");
  assert.equal(lastPrompt(), "first\nsecond");
  await waitFor(async () => (await text(ED)) === "", { what: "editor cleared" });

  before = prompts().length;
  await focusEnd();
  await s.type(ED, "make ");
  await s.chord(KEY.ctrl, "b");
  await s.type(ED, "word");
  await s.chord(KEY.ctrl, "b");
  await s.type(ED, " now");
  await eventually(async () => assert.deepEqual(await texts(`${ED} strong`), ["word"]));
  await s.chord(KEY.enter);
  await prompted(before, "bold prompt");
  assert.equal(lastPrompt(), "make **word** now");
});

test("Alt+Shift+Down duplicates a block, Ctrl+X with nothing selected cuts it", async () => {
  await clearEditor();
  await s.type(ED, "alpha");
  await s.chord(KEY.shift, KEY.enter);
  await s.type(ED, "beta");
  await s.chord(KEY.alt, KEY.shift, ARROW_DOWN);
  await eventually(async () => assert.deepEqual(await blocks(), ["alpha", "beta", "beta"]));
  // The caret stayed in the original block, which now moves above the first.
  await s.chord(KEY.alt, ARROW_UP);
  await eventually(async () => assert.deepEqual(await blocks(), ["beta", "alpha", "beta"]));
  await s.chord(KEY.ctrl, "x");
  await eventually(async () => {
    assert.deepEqual(await blocks(), ["alpha", "beta"]);
    assert.equal(readClipboard(), "beta\n");
  });
  await clearEditor();
});

test("31 pasted lines become a stored text block; Ctrl+Shift+V pastes them inline", async () => {
  const lines = ["  Été — notes!!", ...Array.from({ length: 30 }, (_, i) => `line ${i + 2}`)];
  const file = path.join(env.dir, "long.txt");
  fs.writeFileSync(file, lines.join("\n"));
  const clip = await clipboard("UTF8_STRING", file);
  await clearEditor();
  await s.chord(KEY.ctrl, "v");
  await waitFor(() => s.find('[data-testid="composer-blob"]'), { what: "stored text block" });
  await eventually(async () => {
    const title = await s.execute(() => document.querySelector('[data-testid="composer-blob"]').title);
    assert.match(title, /\/\.pellow-marsk\/attachments\/\d{10,}-Ete-notes\.txt$/);
    assert.equal(fs.readFileSync(title, "utf8"), lines.join("\n"));
    assert.equal(await text('[data-testid="composer-blob"] .cmp-blob-meta'), "pasted text · 31 lines");
  });

  await clearEditor();
  await s.chord(KEY.ctrl, KEY.shift, "v");
  await waitFor(async () => (await blocks()).length >= 31, { what: "inline paste" });
  assert.equal(await s.execute(() => !!document.querySelector('[data-testid="composer-blob"]')), false);
  clip.kill();
  await clearEditor();
});

test("a PNG on the clipboard becomes a pill with its thumbnail", async () => {
  const png = path.join(env.dir, "shot.png");
  writePng(png);
  const clip = await clipboard("image/png", png);
  await clearEditor();
  await s.chord(KEY.ctrl, "v");
  await waitFor(() => s.find(`${ED} .cmp-ref img.pill-thumb`), { what: "picture pill" });
  await eventually(async () => assert.match((await text(`${ED} .cmp-ref .pill-name`)) ?? "", /\.png$/));
  clip.kill();
  await clearEditor();
});

test("a draft comes back after a reload; sending removes it", async () => {
  const id = await conversationId();
  const key = `draft:${site.id}:${id}`;
  await clearEditor();
  await s.type(ED, "kept for later");
  await waitFor(() => s.execute((k) => localStorage.getItem(k), key), { what: "draft stored" });
  await s.execute(() => location.reload());
  await waitFor(async () => (await text(ED)) === "kept for later", { what: "draft restored" });
  const before = prompts().length;
  await focusEnd();
  await s.chord(KEY.enter);
  await prompted(before, "draft sent");
  assert.equal(lastPrompt(), "kept for later");
  await eventually(async () => assert.equal(await s.execute((k) => localStorage.getItem(k), key), null));
});

test("slash commands: the menu, a refused command, /rename, a command typed whole on one Enter", async () => {
  agent.setScenario({ replies: [{ match: "announce", say: [notify({ sessionUpdate: "available_commands_update", availableCommands: [{ name: "compact", description: "Compact" }] })] }] });
  let before = prompts().length;
  await send("announce");
  await prompted(before, "announce");
  // The announcement came with that turn: once it has ended, the page has it.
  await waitFor(async () => !(await turnRunning()), { what: "the announce turn ended" });

  await clearEditor();
  await s.type(ED, "/c");
  await waitFor(() => s.find('[data-testid="slash-menu"]'), { what: "slash menu" });
  await eventually(async () => assert.deepEqual(await texts('[data-testid="slash-menu"] .at-slash-name'), ["/clear", "/compact"]));
  await s.chord(TAB);
  await waitFor(async () => (await text(ED)) === "/clear ", { what: "tab completes" });

  await clearEditor();
  before = prompts().length;
  await send("/foo bar");
  await eventually(async () => {
    assert.equal(await text('[data-testid="unknown-command"]'), "/foo doesn't exist here. Known: /rename · /clear · /compact");
    assert.equal(await text(ED), "/foo bar");
  });
  await sleep(300);
  assert.equal(prompts().length, before);
  await s.click('[data-testid="unknown-command"]');

  const title = () => s.execute(() => document.querySelector('[data-testid="agent-tab"]').dataset.title);
  const was = await title();
  await clearEditor();
  await send("/rename");
  await waitFor(async () => (await text(ED)) === "", { what: "rename cleared" });
  await sleep(300);
  assert.equal(await title(), was);
  // A command typed whole runs on the first Enter, with the menu showing it.
  await focusEnd();
  await s.type(ED, "/rename");
  await waitFor(() => s.find('[data-testid="slash-menu"]'), { what: "slash menu for /rename" });
  await s.chord(KEY.enter);
  await waitFor(async () => (await text(ED)) === "", { what: "/rename ran on one Enter" });
  assert.equal(await title(), was);
  await send("/rename Plan B");
  await waitFor(async () => (await title()) === "Plan B", { what: "renamed" });
  assert.equal(prompts().length, before);
  agent.setScenario({});
});

test("the gauge is high at 80 %, and Ctrl+click compacts bare", async () => {
  const before = prompts().length;
  agent.setScenario({ replies: [{ match: "measure", say: [notify({ sessionUpdate: "usage_update", used: 160000, size: 200000 })] }] });
  await send("measure");
  await prompted(before, "measure");
  await waitFor(() => s.execute(() => document.querySelector('[data-testid="context-ring"]').classList.contains("high")), { what: "high" });
  await waitFor(() => s.execute(() => !document.querySelector('[data-testid="context-ring"]').disabled), { what: "compaction offered" });
  const ring = await s.find('[data-testid="context-ring"]');
  const n = prompts().length;
  await s.cmd("POST", "/actions", {
    actions: [
      { type: "key", id: "kb", actions: [{ type: "keyDown", value: KEY.ctrl }, { type: "pause" }, { type: "pause" }, { type: "keyUp", value: KEY.ctrl }] },
      {
        type: "pointer",
        id: "mouse",
        parameters: { pointerType: "mouse" },
        actions: [{ type: "pointerMove", origin: { "element-6066-11e4-a52e-4f735466cecf": ring }, x: 0, y: 0 }, { type: "pointerDown", button: 0 }, { type: "pointerUp", button: 0 }, { type: "pause" }],
      },
    ],
  });
  await s.cmd("DELETE", "/actions");
  await waitFor(() => prompts().length > n, { what: "compact sent" });
  assert.equal(prompts().at(-1), "/compact");
  agent.setScenario({});
});

test("with an agent that cannot steer, messages mid-turn queue and one can be removed", async () => {
  agent.setScenario({
    initialize: { result: { protocolVersion: 1, agentCapabilities: { loadSession: true } } },
    replies: [{ match: "slow turn", say: ["@sleep 2500", "@chunk slow done"] }],
  });
  await clearSession();
  const before = prompts().length;
  await send("slow turn");
  await prompted(before, "slow turn");
  await send("one");
  await send("two");
  await eventually(async () => {
    assert.deepEqual(await texts('[data-testid="queued"] .at-queued-text'), ["one", "two"]);
    assert.equal(await s.execute(() => document.querySelector('[data-testid="queued"] button').title), "Remove from queue");
  });
  await s.click('[data-testid="queued"] button');
  await waitFor(() => prompts().length === before + 2, { what: "queued message sent" });
  assert.equal(lastPrompt(), "two");
  await sleep(500);
  assert.equal(prompts().length, before + 2);
});

test("with an agent that can steer, a message mid-turn arrives through steering", async () => {
  agent.setScenario({ replies: [{ match: "slow turn", say: ["@sleep 2500", "@chunk slow done"] }] });
  await clearSession();
  const before = prompts().length;
  await send("slow turn");
  await prompted(before, "slow turn");
  // Mid-turn as the page sees it.
  await waitFor(turnRunning, { what: "the slow turn under way" });
  await send("three");
  await waitFor(() => agent.received().some((m) => m.method === "_session/steering"), { what: "steering" });
  const steer = agent.received().find((m) => m.method === "_session/steering");
  assert.match(JSON.stringify(steer.params), /three/);
  await waitFor(async () => (await texts(".cs-user.steering .cs-who .cs-tag")).includes("mid-turn"), { what: "mid-turn tag" });
  await waitFor(async () => !(await turnRunning()), { what: "the slow turn ended" });
});

test("a dead agent says the session stopped; a failed start keeps the message to resend", async () => {
  agent.setScenario({ replies: [{ match: "die now", say: ["@exit 1"] }] });
  await send("die now");
  await eventually(async () => assert.equal(await text('[data-testid="agent-dead"]'), "The session stopped."));
  agent.setScenario({ initialize: { exit: 3 } });
  await send("hello again");
  // A start that fails: the agent's own start, which a busy machine slows.
  await waitFor(() => s.find(".cs-resend"), { what: "resend", timeout: 60000 });
  await eventually(async () => {
    assert.equal(await text(".cs-resend"), "Resend");
    assert.equal(await s.execute(() => document.querySelector(".cs-resend").title), "hello again");
  });
  agent.setScenario({});
  await s.click(".cs-resend");
  await waitFor(() => lastPrompt() === "hello again", { what: "resent" });
});

test("the tray: attached files show as chips and go with the message", async () => {
  // Files of the project's data folder, which the stream shows as pills.
  const folder = path.join(site.path, ".pellow-marsk", "attachments");
  fs.mkdirSync(folder, { recursive: true });
  const png = path.join(folder, "pic.png");
  writePng(png);
  const txt = path.join(folder, "notes.txt");
  fs.writeFileSync(txt, "some notes\n");
  fs.writeFileSync(dialogs, JSON.stringify([{ files: [png, txt] }]));
  await s.click('[data-testid="attach"]');
  await waitFor(async () => (await texts('[data-testid="tray"] .at-chip')).length === 2, { what: "chips" });
  await waitFor(() => s.find('[data-testid="tray"] .at-chip img.at-chip-thumb'), { what: "thumbnail" });
  await eventually(async () => assert.equal(await text(`[data-testid="tray"] .at-chip[data-path="${txt}"]`), "notes.txt"));

  // The composer holding pills, a stored text and the tray, in both themes.
  const lines = ["Release notes draft", ...Array.from({ length: 34 }, (_, i) => `- item ${i + 1}`)];
  const file = path.join(env.dir, "release.txt");
  fs.writeFileSync(file, lines.join("\n"));
  const clip = await clipboard("UTF8_STRING", file);
  await clearEditor();
  await s.type(ED, "look at ");
  await s.click(`[data-testid="tray"] .at-chip[data-path="${txt}"] .at-chip-main`);
  await s.chord(KEY.ctrl, "v");
  await waitFor(() => s.find('[data-testid="composer-blob"]'), { what: "blob for the screenshot" });
  clip.kill();
  await sleep(200);
  await screenshot("composer-dark.png");
  await s.execute(() => document.documentElement.setAttribute("data-theme", "light"));
  await sleep(400); // colour transitions
  await screenshot("composer-light.png");
  await s.execute(() => document.documentElement.setAttribute("data-theme", "dark"));

  await clearEditor();
  const before = prompts().length;
  await send("look");
  await prompted(before, "tray message");
  assert.equal(lastPrompt(), `look\n${png}\n${txt}`);
  // The sent message's pills: both files in one row (the row may draw before its second pill).
  const row = () =>
    s.execute(() => {
      const rows = document.querySelectorAll(".cs-refs");
      return rows.length ? rows[rows.length - 1].children.length : 0;
    });
  await eventually(async () => {
    assert.equal(await row(), 2);
    assert.equal(await s.execute(() => !!document.querySelector('[data-testid="tray"]')), false);
  });
});

test("a question of the agent shows its options, and a choice answers it", async () => {
  // The agent's own server address, as its session was opened with it.
  const opened = agent.received().filter((m) => (m.method === "session/new" || m.method === "session/load") && m.params?.mcpServers?.length);
  const url = opened.at(-1).params.mcpServers[0].url;
  const call = fetch(url, {
    method: "POST",
    headers: { "Content-Type": "application/json", Accept: "application/json, text/event-stream" },
    body: JSON.stringify({
      jsonrpc: "2.0",
      id: 1,
      method: "tools/call",
      params: { name: "ask", arguments: { question: "Which name?", options: [{ label: "Alpha", hint: "the short one" }, { label: "Beta" }] } },
    }),
  }).then((r) => r.text());
  await waitFor(() => text('[data-testid="agent-question"]'), { what: "question" });
  await eventually(async () => {
    assert.equal(await text(".at-ask-question"), "Which name?");
    assert.deepEqual(await texts(".at-ask-label"), ["Alpha", "Beta"]);
    assert.equal(await s.execute(() => document.querySelector(".at-ask-option").title), "the short one");
    assert.equal(await text(".at-ask-else"), "…or write your own answer below.");
  });
  await s.click(".at-ask-option:nth-child(2)");
  const answer = await call;
  assert.match(answer, /Beta/);
  assert.match(answer, /picked\\?"?:\s*1/);
  await waitFor(async () => !(await text('[data-testid="agent-question"]')), { what: "question answered" });
  await waitFor(async () => (await texts(".cs-question")).includes("Which name?"), { what: "answer in the stream" });

  // A message written while the question waits answers it, freely, and goes to no turn.
  const free = fetch(url, {
    method: "POST",
    headers: { "Content-Type": "application/json", Accept: "application/json, text/event-stream" },
    body: JSON.stringify({ jsonrpc: "2.0", id: 2, method: "tools/call", params: { name: "ask", arguments: { question: "Anything else?" } } }),
  }).then((r) => r.text());
  await waitFor(() => text('[data-testid="agent-question"]'), { what: "second question" });
  const before = prompts().length;
  await send("/compact please");
  const freeAnswer = await free;
  assert.match(freeAnswer, /compact please/);
  assert.match(freeAnswer, /free\\?"?:\s*true/);
  await sleep(300);
  assert.equal(prompts().length, before);
});

test("banners: a permission request with its options, refused by the agent's own option; a refused service start", async () => {
  const request = {
    sessionId: "x",
    toolCall: { toolCallId: "p1", title: "Write config.json" },
    options: [
      { optionId: "allow", name: "Allow", kind: "allow_once" },
      { optionId: "no", name: "Reject", kind: "reject_once" },
    ],
  };
  agent.setScenario({ replies: [{ match: "ask me", say: [`@call session/request_permission ${JSON.stringify(request)}`, "@chunk Done."] }] });
  await send("ask me");
  await waitFor(() => text('[data-testid="permission"]'), { what: "permission" });
  await eventually(async () => {
    assert.equal(await text('[data-testid="permission"] .at-banner-text'), "Write config.json");
    assert.deepEqual(await texts('[data-testid="permission"] button'), ["Allow", "Reject"]);
  });
  await s.execute(() => [...document.querySelectorAll('[data-testid="permission"] button')].find((b) => b.textContent === "Reject").click());
  await waitFor(async () => !(await text('[data-testid="permission"]')), { what: "denied" });
  const reply = await waitFor(() => agent.entries().filter((e) => e.reply).at(-1)?.reply, { what: "reply" });
  assert.deepEqual(reply.result, { outcome: { outcome: "selected", optionId: "no" } });

  const services = [{ id: "web", name: "Web", dir: "", command: "sleep 30", port: null, description: "", kind: "service", locks: [] }];
  assert.deepEqual(await s.invoke("services_write", { projectId: site.id, services }), { value: null });
  const start = { sessionId: "x", toolCall: { toolCallId: "p2", title: "Run", rawInput: { command: "sleep 30" } }, options: [{ optionId: "ok", name: "Allow", kind: "allow_once" }, { optionId: "no", name: "Reject", kind: "reject_once" }] };
  agent.setScenario({ replies: [{ match: "start it", say: [`@call session/request_permission ${JSON.stringify(start)}`, "@chunk Refused."] }] });
  await send("start it");
  await waitFor(() => text('[data-testid="redirect"]'), { what: "redirect" });
  await eventually(async () => {
    assert.equal(await text('[data-testid="redirect"] .at-banner-text'), "Direct start refused — “Web” starts from the services panel.");
    assert.deepEqual(await texts('[data-testid="redirect"] button'), ["Start", "Dismiss"]);
  });
  await s.execute(() => document.querySelector('[data-testid="redirect"] button').click());
  await waitFor(async () => !(await text('[data-testid="redirect"]')), { what: "redirect gone" });
  const running = () =>
    s.invoke("services_status", { projectId: site.id, services }).then((r) => r.value?.find?.((x) => x.id === "web")?.running === true);
  await waitFor(running, { what: "service started" });
  await s.invoke("service_stop", { projectId: site.id, serviceId: "web" });
  agent.setScenario({});
});

test("the outline lists the requests and jumps to one; the marker brings its top back", async () => {
  const asks = await s.execute(() => [...document.querySelectorAll("section.cs-section[data-ask]")].map((e) => e.dataset.ask));
  assert.ok(asks.length >= 3, JSON.stringify(asks));
  await s.click('[data-testid="outline"]');
  await waitFor(() => s.find(".pm-menu"), { what: "outline menu" });
  const label = (a) => {
    const whole = a.trim();
    const first = whole.split("\n")[0].trim() || whole;
    return first.slice(0, 120) + (first.slice(0, 120) === whole ? "" : "…");
  };
  await eventually(async () => assert.deepEqual(await texts(".pm-menu .pm-menu-label"), asks.map(label)));
  await s.execute(() => document.querySelectorAll(".pm-menu .pm-menu-item")[1].click());
  const offset = () =>
    s.execute(() => {
      const area = document.querySelector('[data-testid="agent-scroll"]');
      const second = document.querySelectorAll("section.cs-section[data-ask]")[1];
      return Math.round(second.getBoundingClientRect().top - area.getBoundingClientRect().top);
    });
  // The jump has ended when the section stays 10 px down (a busy machine can still be moving it).
  let still = 0;
  await waitFor(async () => ((await offset()) === 10 ? (++still >= 2 ? true : null) : ((still = 0), null)), { what: "jumped" });
  // Scrolled into the request's section, its text shows at the top and brings its top back.
  const seen = () => s.execute(() => Math.round(document.querySelectorAll("section.cs-section[data-ask]")[1].getBoundingClientRect().top));
  const read = await s.execute(() => {
    document.querySelector('[data-testid="agent-scroll"]').scrollTop += 20;
    return Math.round(document.querySelectorAll("section.cs-section[data-ask]")[1].getBoundingClientRect().top);
  });
  await waitFor(async () => (await text('[data-testid="ask-marker"] .at-marker-text')) === asks[1], {
    what: "marker",
    report: async () => ({ offset: await offset(), seen: await seen(), read }),
  });
  // The marker has a band of its own above the stream: it covers no line, and what was read
  // stays in its place on the screen.
  await eventually(async () => {
    const band = await s.execute(() => {
      const m = document.querySelector('[data-testid="ask-marker"]').getBoundingClientRect();
      const a = document.querySelector('[data-testid="agent-scroll"]').getBoundingClientRect();
      return { markerBottom: m.bottom, streamTop: a.top };
    });
    assert.ok(band.markerBottom <= band.streamTop + 0.5, JSON.stringify(band));
    const now = await seen();
    assert.ok(Math.abs(now - read) <= 1, `${now} vs ${read}`);
    assert.equal(await s.execute(() => document.querySelector('[data-testid="ask-marker"]').title), "Back to this request");
  });
  await s.click('[data-testid="ask-marker"]');
  await waitFor(async () => (await offset()) === 10, { what: "back to the request" });
});

test("Ctrl+click on a web address in the editor opens it the project's way", async () => {
  assert.deepEqual(await s.invoke("settings_write", { projectId: site.id, key: "browser", value: "external" }), { value: null });
  await clearEditor();
  await s.type(ED, "see https://example.com/docs here");
  const at = await s.execute((c) => {
    const el = document.querySelector(c);
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const i = n.textContent.indexOf("example.com");
      if (i < 0) continue;
      const r = document.createRange();
      r.setStart(n, i + 2);
      r.setEnd(n, i + 3);
      const b = r.getBoundingClientRect();
      return { x: Math.round(b.left + b.width / 2), y: Math.round(b.top + b.height / 2) };
    }
    return null;
  }, ED);
  assert.ok(at);
  await s.cmd("POST", "/actions", {
    actions: [
      { type: "key", id: "kb", actions: [{ type: "keyDown", value: KEY.ctrl }, { type: "pause" }, { type: "pause" }, { type: "pause" }, { type: "keyUp", value: KEY.ctrl }] },
      {
        type: "pointer",
        id: "mouse",
        parameters: { pointerType: "mouse" },
        actions: [{ type: "pointerMove", origin: "viewport", x: at.x, y: at.y }, { type: "pointerDown", button: 0 }, { type: "pointerUp", button: 0 }, { type: "pause" }],
      },
    ],
  });
  await s.cmd("DELETE", "/actions");
  await eventually(() => assert.match(fs.existsSync(opened) ? fs.readFileSync(opened, "utf8") : "", /https:\/\/example\.com\/docs/));
  await clearEditor();
});
