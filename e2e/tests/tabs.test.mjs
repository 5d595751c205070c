// Conversation tabs in the real program with the scripted test agent: a project of 100
// conversations in one frame starts only the agent of the tab it shows, and every tab can be
// reached (wheel, arrows, the list of all tabs); labels keep a readable width in a narrow frame;
// closing a frame with history asks first; thread bars fill; a right-to-left answer reads in
// order; the page's texts follow French.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { eventually, sleep, waitFor, KEY } from "../lib/webdriver.mjs";
import { makeEnv, seedProjects } from "../lib/env.mjs";
import { startProgram } from "../lib/program.mjs";
import { reply, scriptedAgent } from "../lib/agent.mjs";

let env, program, s, many, five, agent, launcher;

const exists = (css) => s.execute((c) => !!document.querySelector(c), css);
const text = (css) => s.execute((c) => document.querySelector(c)?.textContent ?? null, css);
const activeTab = () => s.execute(() => document.querySelector(".pm-tab.active")?.getAttribute("data-tab-id") ?? null);
const record = (id, title, pane) => ({ id, title, pane, pending: false, color: "", kind: "", doc: "", parent: "" });
const seedList = (p, list) => {
  fs.mkdirSync(path.join(p.path, ".pellow-marsk", "logs"), { recursive: true });
  fs.writeFileSync(path.join(p.path, ".pellow-marsk", "conversations.json"), JSON.stringify(list, null, 2));
};
// Whether the tab shows whole inside its strip.
const inSight = (id) =>
  s.execute((t) => {
    const tab = document.querySelector(`[data-tab-id="${t}"]`);
    const strip = tab?.closest(".pm-tabs");
    if (!tab || !strip) return false;
    const a = tab.getBoundingClientRect();
    const b = strip.getBoundingClientRect();
    return a.left >= b.left - 1 && a.right <= b.right + 1;
  }, id);

async function openWindow(p) {
  await s.switchTo(launcher);
  await s.execute((id) => localStorage.setItem(`mode:${id}`, "conversations"), p.id);
  assert.deepEqual(await s.invoke("open_project_in_new_window", { id: p.id, currentLabel: "launcher" }), { value: null });
  await s.switchToLabel(`project:${p.id}`);
  await s.cmd("POST", "/window/rect", { width: 1100, height: 760 });
  await waitFor(() => exists("[data-frame] [data-tab-id]"), { what: "tabs" });
}

before(async () => {
  env = makeEnv();
  agent = scriptedAgent(env.dir, { replies: [reply("Arabic", "مرحبا بالعالم، هذه جملة عربية.")] });
  Object.assign(env.vars, agent.vars);
  [many, five] = seedProjects(env, ["Many", "Five"]);
  seedList(many, Array.from({ length: 100 }, (_, i) => record(`c${i}`, `Conversation number ${i}`, "c0")));
  seedList(five, [
    ...Array.from({ length: 5 }, (_, i) => record(`f${i}`, i === 0 || i === 4 ? "Untitled" : `A rather long conversation title ${i}`, "f0")),
    record("g0", "Kept", "g0"),
  ]);
  fs.writeFileSync(path.join(five.path, ".pellow-marsk", "logs", "transcript-g0.json"), JSON.stringify([{ kind: "user", text: "hello" }]));
  fs.writeFileSync(path.join(env.config, "prefs.json"), JSON.stringify({ personName: "Ada" }));
  program = await startProgram(env, { ready: () => !!document.querySelector('[data-testid="launcher"]'), what: "launcher", program: agent.program });
  s = program.s;
  launcher = await s.handle();
});

after(async () => {
  await program?.stop();
  env?.cleanup();
});

test("a project of 100 conversations starts the shown tab's agent only, and every tab is reachable", async () => {
  await openWindow(many);
  await eventually(async () => assert.equal(await s.execute(() => document.querySelectorAll("[data-tab-id]").length), 100));
  await waitFor(() => exists('[data-testid="composer-input"]'), { what: "the shown tab" });
  await sleep(3000);
  assert.ok(agent.starts() <= 2, `${agent.starts()} agents started`);
  // The strip lays out its labels once the window has its size.
  await eventually(async () => {
    // Every label keeps a readable width.
    const narrowest = await s.execute(() => Math.min(...[...document.querySelectorAll(".pm-tab-label")].map((e) => e.getBoundingClientRect().width)));
    assert.ok(narrowest >= 60, `narrowest label ${narrowest}px`);
    // Names alike but for their end keep that end in sight: the strip shortens their start.
    const ends = await s.execute(() =>
      [...document.querySelectorAll(".pm-tab-label")].slice(0, 12).map((l) => {
        const end = l.querySelector(".pm-tab-end");
        const box = l.getBoundingClientRect();
        const r = end?.getBoundingClientRect();
        return { text: l.textContent, end: end?.textContent ?? null, whole: !!r && r.right <= box.right + 0.5 && r.width > 0 };
      }),
    );
    for (const [i, e] of ends.entries()) assert.deepEqual(e, { text: `Conversation number ${i}`, end: ` ${i}`, whole: true });
    assert.ok(!(await inSight("c99")));
  });
  // The wheel and the arrows scroll the strip.
  const left = () => s.execute(() => document.querySelector(".pm-tabs.scrolls").scrollLeft);
  await s.execute(() => document.querySelector(".pm-tabs.scrolls").dispatchEvent(new WheelEvent("wheel", { deltaY: 300, bubbles: true, cancelable: true })));
  await waitFor(async () => (await left()) >= 290, { what: "wheel scrolls" });
  const before = await left();
  await s.click('[data-testid="tabs-right"]');
  await waitFor(async () => (await left()) > before, { what: "arrow scrolls" });
  await s.click('[data-testid="tabs-left"]');
  await waitFor(async () => (await left()) < before + 1, { what: "arrow back" });
  // The list of all tabs reaches the last one.
  // The list is opened again if it closed meanwhile (a tab's agent getting ready can take the focus).
  await waitFor(
    async () => {
      if (!(await exists('[role="menuitem"]'))) await s.click('[data-testid="tabs-list"]');
      return s.execute(() => document.querySelectorAll('[role="menuitem"]').length === 100);
    },
    { what: "all tabs listed" },
  );
  // The list shows each whole name.
  await eventually(async () => {
    const cut = await s.execute(() =>
      [...document.querySelectorAll('[role="menuitem"] .pm-menu-label')].filter((l) => l.scrollWidth > l.clientWidth + 1).map((l) => l.textContent),
    );
    assert.deepEqual(cut, []);
  });
  // Picked by its label; a list that a busy machine closed meanwhile is opened again.
  await waitFor(
    async () => {
      const picked = await s.execute(() => {
        const item = [...document.querySelectorAll('[role="menuitem"]')].find(
          (e) => e.querySelector(".pm-menu-label")?.textContent === "Conversation number 99",
        );
        item?.click();
        return !!item;
      });
      if (!picked && !(await exists('[role="menuitem"]'))) await s.click('[data-testid="tabs-list"]');
      return picked;
    },
    { what: "the last tab's entry" },
  );
  await waitFor(async () => (await activeTab()) === "c99", { what: "last tab shown" });
  await waitFor(() => inSight("c99"), { what: "last tab in sight" });
  await waitFor(() => exists('[data-conversation="c99"] [data-testid="composer-input"]'), { what: "its composer" });
  await sleep(1000);
  assert.ok(agent.starts() <= 3, `${agent.starts()} agents started`);
});

test("five tabs in a narrow frame keep readable labels; closing a frame with history asks first", async () => {
  await openWindow(five);
  // The frames take their widths once the window has its size.
  await eventually(async () => {
    const frames = await s.execute(() => [...document.querySelectorAll("[data-frame]")].map((f) => Math.round(f.getBoundingClientRect().width)));
    assert.equal(frames.length, 2);
    assert.ok(frames[0] < 600, `frame of ${frames[0]}px`);
    const widths = await s.execute(() => [...document.querySelectorAll('[data-frame="f0"] .pm-tab-label')].map((e) => e.getBoundingClientRect().width));
    assert.equal(widths.length, 5);
    assert.ok(Math.min(...widths) >= 60, JSON.stringify(widths));
  });
  // The second frame holds a conversation with history.
  await s.execute(() => document.querySelectorAll('[data-testid="close-frame"]')[1].click());
  await waitFor(() => exists('[data-testid="confirm-close-frame"]'), { what: "the question" });
  await s.chord(KEY.escape);
  await waitFor(async () => !(await exists('[data-testid="confirm-close-frame"]')), { what: "cancelled" });
  assert.equal(await s.execute(() => document.querySelectorAll("[data-frame]").length), 2);
  assert.ok(fs.existsSync(path.join(five.path, ".pellow-marsk", "logs", "transcript-g0.json")));
  // The notes dock opens beside the frames, not over the second frame's buttons.
  await s.click('[data-testid="notes-trigger"]');
  await waitFor(() => exists('[data-testid="notes-dock"]'), { what: "notes dock" });
  await eventually(async () => {
    const edges = await s.execute(() => {
      const dock = document.querySelector('[data-testid="notes-dock"]').getBoundingClientRect().left;
      const frame = document.querySelectorAll("[data-frame]")[1];
      const buttons = ['[data-testid="close-frame"]', '[data-testid="send"]'].map((c) => frame.querySelector(c)).filter(Boolean);
      return { dock, rights: buttons.map((b) => Math.round(b.getBoundingClientRect().right)) };
    });
    assert.ok(edges.rights.length >= 1 && edges.rights.every((r) => r <= edges.dock), JSON.stringify(edges));
  });
  await s.chord(KEY.escape);
  await waitFor(async () => !(await exists('[data-testid="notes-dock"]')), { what: "notes dock closed" });
});

test("an Arabic answer reads right to left, and thread bars fill", async () => {
  const css = '[data-conversation="f0"] [data-testid="composer-input"]';
  await waitFor(() => exists(css), { what: "composer" });
  await s.pasteAtEnd(css, "Arabic please");
  await waitFor(async () => (await text(css)).trim() === "Arabic please", { what: "typed" });
  await s.chord(KEY.enter);
  await waitFor(() => exists('[data-conversation="f0"] .cs-agent p'), { what: "answer" });
  await eventually(async () =>
    assert.deepEqual(
      await s.execute(() => {
        const p = document.querySelector('[data-conversation="f0"] .cs-agent p');
        return [p.getAttribute("dir"), getComputedStyle(p).direction];
      }),
      ["auto", "rtl"],
    ),
  );
  // A thread whose last call was half an hour ago: half of its warm hour left.
  await s.execute((id) => localStorage.setItem(`usage:${id}:f1`, JSON.stringify({ used: 100000, size: 200000, at: Date.now() - 30 * 60_000 })), five.id);
  await s.execute(() => {
    window.__old = true;
    location.reload();
  });
  await waitFor(() => s.execute(() => !window.__old && !!document.querySelector('[data-testid="threads-trigger"]')), { what: "reloaded" });
  await s.execute(() => document.querySelector('[data-testid="threads-trigger"]').click());
  await waitFor(() => exists('[data-thread="f1"] .th-fill'), { what: "threads" });
  await eventually(async () => {
    const [fill, bar] = await s.execute(() => {
      const f = document.querySelector('[data-thread="f1"] .th-fill').getBoundingClientRect().width;
      const b = document.querySelector('[data-thread="f1"] .th-bar').getBoundingClientRect().width;
      return [f, b];
    });
    assert.ok(bar > 0 && Math.abs(fill - bar / 2) <= 2, `fill ${fill} of ${bar}`);
  });
  await s.chord(KEY.escape);
});

test("in French, new tabs, colours and the refuse button speak French", async () => {
  await s.execute(() => localStorage.setItem("locale", "fr"));
  await s.execute(() => {
    window.__old = true;
    location.reload();
  });
  await waitFor(() => s.execute(() => !window.__old && !!document.querySelector("[data-tab-id]")), { what: "reloaded" });
  // The first tab took a suggested title when it was sent a message; the last is untitled still.
  await waitFor(async () => (await text('[data-tab-id="f4"] .pm-tab-label')) === "Sans titre", { what: "Sans titre" });
  await s.execute(() => document.querySelector('[data-tab-id="f0"] [data-testid="colour-dot"]').click());
  await waitFor(() => exists('[data-testid="palette"]'), { what: "palette" });
  await eventually(async () => assert.equal(await s.execute(() => document.querySelector('[data-colour="vert"]')?.title), "Vert"));
  await s.chord(KEY.escape);
  const request = {
    sessionId: "x",
    toolCall: { toolCallId: "p1", title: "Write config.json" },
    options: [{ optionId: "allow", name: "Allow", kind: "allow_once" }],
  };
  agent.setScenario({ replies: [{ match: "ask me", say: [`@call session/request_permission ${JSON.stringify(request)}`, "@chunk Done."] }] });
  const css = '[data-conversation="f0"] [data-testid="composer-input"]';
  await waitFor(() => exists(css), { what: "composer" });
  await s.pasteAtEnd(css, "ask me");
  await waitFor(async () => (await text(css)).trim() === "ask me", { what: "typed" });
  await s.chord(KEY.enter);
  await waitFor(() => exists('[data-conversation="f0"] [data-testid="permission"]'), { what: "permission" });
  await eventually(async () =>
    assert.deepEqual(await s.execute(() => [...document.querySelectorAll('[data-conversation="f0"] [data-testid="permission"] button')].map((b) => b.textContent)), ["Autoriser", "Refuser"]),
  );
  await s.execute(() => [...document.querySelectorAll('[data-conversation="f0"] [data-testid="permission"] button')].find((b) => b.textContent === "Refuser").click());
  await waitFor(async () => !(await exists('[data-conversation="f0"] [data-testid="permission"]')), { what: "refused" });
  await s.execute(() => localStorage.setItem("locale", "en"));
});
