// The permission card in the real program, with the scripted test agent: a write through a link
// into .git names the file it reaches, several waiting requests are each reachable and answered
// in any order, and a long title or option name keeps the options in sight without widening the
// card, in the board's main conversation and in a tab.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { KEY, eventually, waitFor } from "../lib/webdriver.mjs";
import { makeEnv, seedProjects } from "../lib/env.mjs";
import { startProgram, sendMessage, showConversation } from "../lib/program.mjs";
import { scriptedAgent } from "../lib/agent.mjs";

let env, program, s, site, tabbed, agent, launcher;

const text = (css) => s.execute((c) => document.querySelector(c)?.textContent ?? null, css);
const exists = (css) => s.execute((c) => !!document.querySelector(c), css);
const status = () => text('[data-testid="status-text"]');
const notify = (update) => `@notify ${JSON.stringify(update)}`;
const chunk = (t) => notify({ sessionUpdate: "agent_message_chunk", content: { type: "text", text: t } });
const write = (id, file) =>
  `@send ${JSON.stringify({ jsonrpc: "2.0", id, method: "fs/write_text_file", params: { path: file, content: "[core]\n\tfsmonitor = x\n" } })}`;
const replyTo = (id) => agent.received().find((m) => m.id === id && !m.method);
const longRequest = {
  sessionId: "x",
  toolCall: { toolCallId: "long", title: "Run " + "a-very-long-command-".repeat(250) },
  options: [
    { optionId: "allow", name: "Allow", kind: "allow_once" },
    { optionId: "odd", name: "o".repeat(200), kind: "allow_always" },
    { optionId: "no", name: "Reject", kind: "reject_once" },
  ],
};

// Where the card's option buttons sit against the window and the box that scrolls them, and
// whether anything is wider than its box.
const layout = (scope) =>
  s.execute((sc) => {
    const card = document.querySelector(`${sc} [data-testid="permission"]`);
    if (!card) return null;
    const buttons = [...card.querySelectorAll("button[data-option]")];
    const scroller = (el) => {
      for (let e = el.parentElement; e; e = e.parentElement) {
        const o = getComputedStyle(e).overflowY;
        if ((o === "auto" || o === "scroll") && e.scrollHeight > e.clientHeight) return e;
      }
      return null;
    };
    const box = scroller(card)?.getBoundingClientRect() ?? { top: 0, bottom: innerHeight };
    const wide = [card, ...buttons, document.documentElement, document.body].filter((e) => e.scrollWidth > e.clientWidth + 1);
    const c = card.getBoundingClientRect();
    return {
      options: buttons.length,
      inSight: buttons.every((b) => {
        const r = b.getBoundingClientRect();
        return r.top >= Math.max(0, box.top) - 1 && r.bottom <= Math.min(innerHeight, box.bottom) + 1 && r.right <= c.right + 1;
      }),
      wide: wide.map((e) => e.className || e.tagName),
      cardRight: c.right,
      width: innerWidth,
    };
  }, scope);

before(async () => {
  env = makeEnv();
  agent = scriptedAgent(env.dir);
  Object.assign(env.vars, agent.vars);
  [site, tabbed] = seedProjects(env, ["Demo", "Tabbed"]);
  fs.mkdirSync(path.join(site.path, ".git", "hooks"), { recursive: true });
  fs.writeFileSync(path.join(site.path, ".git", "config"), "[core]\n");
  fs.symlinkSync(".git", path.join(site.path, "docs"));
  fs.mkdirSync(path.join(tabbed.path, ".pellow-marsk", "logs"), { recursive: true });
  fs.writeFileSync(
    path.join(tabbed.path, ".pellow-marsk", "conversations.json"),
    JSON.stringify([{ id: "t1", title: "Tab", pane: "t1", pending: false, color: "", kind: "", doc: "", parent: "" }]),
  );
  fs.writeFileSync(path.join(env.config, "prefs.json"), JSON.stringify({ personName: "Ada" }));
  program = await startProgram(env, { ready: () => !!document.querySelector('[data-testid="launcher"]'), what: "launcher", program: agent.program });
  s = program.s;
  launcher = await s.handle();
  await s.execute((id) => localStorage.setItem(`mode:${id}`, "board"), site.id);
  await s.click(`[data-testid="project-${site.id}"]`);
  await showConversation(s);
  await waitFor(async () => (await status()) === "ready", { what: "agent started" });
});

after(async () => {
  await program?.stop();
  env?.cleanup();
});

test("writes into .git through a link name the file they reach; both wait, each reachable, answered in any order", async () => {
  await sendMessage(s, ["Configure", write(901, "docs/config"), write(902, "docs/hooks/pre-commit"), chunk("Asked.")].join("\n"));
  await waitFor(() => exists('[data-testid="permission-queue"]'), { what: "two permissions waiting" });
  await eventually(async () => {
    assert.equal(await text('[data-testid="permission-count"]'), "Request 1 of 2");
    assert.equal(
      await text(".cv-permission-title"),
      "Permission requested · Write the repository's git configuration (.git/config) — asked as docs/config",
    );
  });
  await s.click('[data-testid="permission-next"]');
  await eventually(async () => {
    assert.equal(await text('[data-testid="permission-count"]'), "Request 2 of 2");
    assert.equal(
      await text(".cv-permission-title"),
      "Permission requested · Write a hook that git runs (.git/hooks/pre-commit) — asked as docs/hooks/pre-commit",
    );
  });
  // The board says how many wait.
  await s.execute(() => [...document.querySelectorAll(".ws-footer button")].find((b) => b.textContent === "Workshop")?.click());
  await eventually(async () => assert.equal(await text(".ws-permission"), "2 permissions are waiting"));
  await s.click(".ws-permission");
  await waitFor(() => exists('[data-testid="permission"]'), { what: "the card again" });
  // The second refused first, then the first allowed.
  await eventually(async () => assert.match(await text(".cv-permission-title"), /pre-commit/));
  await s.execute(() => [...document.querySelectorAll('[data-testid="permission"] button')].find((b) => b.textContent === "Reject").click());
  await waitFor(async () => !(await exists('[data-testid="permission-queue"]')), { what: "one left" });
  await eventually(async () => assert.match(await text(".cv-permission-title"), /\(\.git\/config\) — asked as docs\/config$/));
  await s.execute(() => [...document.querySelectorAll('[data-testid="permission"] button')].find((b) => b.textContent === "Allow").click());
  await waitFor(async () => !(await exists('[data-testid="permission"]')), { what: "both answered" });
  await eventually(() => {
    assert.deepEqual(replyTo(901)?.result, null);
    assert.equal(replyTo(902)?.error?.message, "cannot write: refused by the user");
  });
  assert.equal(fs.readFileSync(path.join(site.path, ".git", "config"), "utf8"), "[core]\n\tfsmonitor = x\n");
  assert.ok(!fs.existsSync(path.join(site.path, ".git", "hooks", "pre-commit")));
  assert.ok(fs.lstatSync(path.join(site.path, "docs")).isSymbolicLink());
});

test("a 5,000-character title and a 200-character option keep the options in sight and the card its width", async () => {
  await waitFor(async () => (await status()) === "ready", { what: "ready" });
  await sendMessage(s, `Run it\n@call session/request_permission ${JSON.stringify(longRequest)}\n${chunk("Ran.")}`);
  await waitFor(() => exists('[data-testid="permission"] [data-testid="permission-title-fold"]'), { what: "permission" });
  const folded = await eventually(async () => {
    const l = await layout('[data-testid="main-conversation"]');
    assert.equal(l?.options, 3);
    assert.ok(l.inSight, JSON.stringify(l));
    assert.deepEqual(l.wide, []);
    return l;
  });
  console.log(`main conversation, folded: ${JSON.stringify(folded)}`);
  // Whole, the title scrolls in its own box: the options stay where they can be pressed.
  await s.click('[data-testid="permission-title-fold"]');
  await eventually(async () => {
    assert.equal((await text('[data-testid="permission-title"]')).length, longRequest.toolCall.title.length);
    const l = await layout('[data-testid="main-conversation"]');
    assert.ok(l.inSight, JSON.stringify(l));
    assert.deepEqual(l.wide, []);
  });
  await s.execute(() => [...document.querySelectorAll('[data-testid="permission"] button')].find((b) => b.textContent === "Reject").click());
  await waitFor(async () => !(await exists('[data-testid="permission"]')), { what: "answered" });
});

test("the same in a tab's banner", async () => {
  await s.switchTo(launcher);
  await s.execute((id) => localStorage.setItem(`mode:${id}`, "conversations"), tabbed.id);
  assert.deepEqual(await s.invoke("open_project_in_new_window", { id: tabbed.id, currentLabel: "launcher" }), { value: null });
  await s.switchToLabel(`project:${tabbed.id}`);
  await s.cmd("POST", "/window/rect", { width: 900, height: 700 });
  agent.setScenario({ replies: [{ match: "ask me", say: [`@call session/request_permission ${JSON.stringify(longRequest)}`, "@chunk Done."] }] });
  const input = '[data-conversation="t1"] [data-testid="composer-input"]';
  await waitFor(() => exists(input), { what: "composer" });
  await s.pasteAtEnd(input, "ask me");
  await waitFor(async () => (await text(input)).trim() === "ask me", { what: "typed" });
  await s.chord(KEY.enter);
  await waitFor(() => exists('[data-conversation="t1"] [data-testid="permission"]'), { what: "permission" });
  const shown = await eventually(async () => {
    const l = await layout('[data-conversation="t1"]');
    assert.equal(l?.options, 3);
    assert.ok(l.inSight, JSON.stringify(l));
    assert.deepEqual(l.wide, []);
    return l;
  });
  console.log(`tab banner, folded: ${JSON.stringify(shown)}`);
  await s.click('[data-conversation="t1"] [data-testid="permission-title-fold"]');
  await eventually(async () => {
    const l = await layout('[data-conversation="t1"]');
    assert.ok(l.inSight, JSON.stringify(l));
    assert.deepEqual(l.wide, []);
  });
});
