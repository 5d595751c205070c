// Files dragged from another program onto a project window, through the X server's own
// drag-and-drop protocol: a small GTK drag source (tests/helpers/pm_drag_source) offers URIs,
// xdotool presses on it, moves onto the window and releases. Drags of local files are the
// page's ("webview://drag-drop"); other drags stay WebKit's.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { eventually, sleep, waitFor } from "../lib/webdriver.mjs";
import { makeEnv, root, seedProjects } from "../lib/env.mjs";
import { startProgram } from "../lib/program.mjs";
import { scriptedAgent } from "../lib/agent.mjs";

const helper = process.env.PM_DRAG_SOURCE || path.join(root, "build", "tests", "pm_drag_source");
const ED = '[data-testid="composer-input"]';
const TAB = '[data-testid="agent-tab"]';
const CHIPS = '[data-testid="tray"] .at-chip';
const SOURCE = { x: 1800, y: 990 }; // the source window's corner, clear of the project window
let env, agent, program, s, site, win, ratio;
const sources = [];

const xdotool = (...args) => execFileSync("xdotool", args.map(String), { encoding: "utf8" }).trim();
const dropping = () => s.execute(() => !!document.querySelector(".at-root.dropping"));
const chips = () => s.execute((c) => [...document.querySelectorAll(c)].map((e) => e.getAttribute("data-path")), CHIPS);
// What the page heard since the last call: the shell's events, and the count of WebKit's own
// DOM drag events (which it sends only for drags it handles itself).
const heard = () => s.execute(() => ({ events: window.__drops.splice(0), dom: window.__dom.splice(0).length }));
// What the page hears from now until `done` holds for all of it.
async function heardUntil(done, what) {
  const all = { events: [], dom: 0 };
  await waitFor(
    async () => {
      const { events, dom } = await heard();
      all.events.push(...events);
      all.dom += dom;
      return done(all);
    },
    { what, report: () => JSON.stringify({ types: all.events.map((e) => e.type), dom: all.dom }) },
  );
  return all;
}

// Opens the project in a program started with `vars` and listens to drags in its page.
async function open(vars = {}) {
  program = await startProgram(
    { ...env, vars: { ...env.vars, ...vars } },
    { ready: () => !!document.querySelector('[data-testid="launcher"]'), what: "launcher", program: agent.program },
  );
  s = program.s;
  await s.execute((id) => localStorage.setItem(`mode:${id}`, "conversations"), site.id);
  await s.click(`[data-testid="project-${site.id}"]`);
  await waitFor(() => s.find(ED), { what: "composer" });
  win = await waitFor(() => {
    try {
      return xdotool("search", "--onlyvisible", "--name", "Demo").split("\n")[0] || null;
    } catch {
      return null;
    }
  }, { what: "project window" });
  ratio = await s.execute(() => window.devicePixelRatio);
  await s.execute(() => {
    window.__drops = [];
    window.__dom = [];
    window.__PM__.listen("webview://drag-drop", (p) => window.__drops.push(p));
    for (const t of ["dragenter", "dragover", "drop"]) document.addEventListener(t, (e) => window.__dom.push(e.type), true);
  });
}

// Starts a drag source offering `uris`; answers the lines it prints.
async function dragSource(uris) {
  const child = spawn(helper, [SOURCE.x, SOURCE.y, ...uris], { stdio: ["ignore", "pipe", "inherit"] });
  sources.push(child);
  const lines = [];
  child.stdout.setEncoding("utf8");
  child.stdout.on("data", (d) => lines.push(...d.split("\n").filter(Boolean)));
  await waitFor(() => lines.includes("ready") || null, { what: "drag source shown" });
  await sleep(200);
  return {
    lines,
    stop: () => {
      child.kill();
      return new Promise((r) => child.once("exit", r));
    },
  };
}

// A point of the page, in CSS pixels of the view.
const middleOf = (css) =>
  s.execute((c) => {
    const r = document.querySelector(c).getBoundingClientRect();
    return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };
  }, css);

// Where a point of the view is on the screen (X pixels are physical ones).
function onScreen(at) {
  const [, wx, wy] = /Position: (\d+),(\d+)/.exec(xdotool("getwindowgeometry", win)).map(Number);
  return { x: wx + at.x * ratio, y: wy + at.y * ratio };
}

// Presses on the source, moves in steps through each point of `route` (screen pixels), runs
// `held` (still dragging) and releases; answers the source's verdict ("end" or "failed N").
async function drag(source, route, held = async () => {}) {
  const seen = source.lines.length;
  let from = { x: SOURCE.x + 40, y: SOURCE.y + 30 };
  xdotool("mousemove", from.x, from.y);
  await sleep(100);
  xdotool("mousedown", 1);
  await sleep(100);
  for (const to of route) {
    for (let i = 1; i <= 8; i++) {
      xdotool("mousemove", Math.round(from.x + ((to.x - from.x) * i) / 8), Math.round(from.y + ((to.y - from.y) * i) / 8));
      await sleep(50);
    }
    from = to;
    await sleep(250);
  }
  await held();
  xdotool("mouseup", 1);
  return waitFor(() => source.lines.slice(seen).find((l) => l === "end" || l.startsWith("failed")) ?? null, { what: "drag ended" });
}

before(async () => {
  env = makeEnv();
  agent = scriptedAgent(env.dir);
  Object.assign(env.vars, agent.vars);
  [site] = seedProjects(env, ["Demo"]);
  fs.writeFileSync(path.join(env.config, "prefs.json"), JSON.stringify({ personName: "Ada" }));
  await open();
});

after(async () => {
  for (const c of sources) c.kill();
  await program?.stop();
  env?.cleanup();
});

test("a file dropped on the conversation tab joins its tray; the page hears enter, over and drop", async () => {
  const file = path.join(env.dir, "dropped notes.txt");
  fs.writeFileSync(file, "notes\n");
  const source = await dragSource([pathToFileURL(file).href, "https://example.com/page"]);
  const target = await middleOf(TAB);
  let lit;
  // Still held over the tab until the page has lit it (or given up waiting).
  const held = async () => (lit = await waitFor(dropping, { what: "the tab lit" }).catch(() => false));
  assert.equal(await drag(source, [onScreen(target)], held), "end");
  assert.equal(lit, true, "the tab is lit while a file is over it");
  await eventually(async () => {
    assert.deepEqual(await chips(), [file]);
    assert.equal(await dropping(), false);
  });

  const { events, dom } = await heard();
  const types = events.map((e) => e.type);
  assert.equal(types[0], "enter");
  assert.ok(types.includes("over"));
  assert.equal(types.at(-1), "drop");
  assert.ok(!types.includes("leave"), "no leave around a drop");
  // Only the file: the web address is no local path.
  assert.deepEqual(events[0].paths, [file]);
  assert.deepEqual(events.at(-1).paths, [file]);
  assert.deepEqual(events.at(-1).position, { x: target.x * ratio, y: target.y * ratio });
  // WebKit never saw the drag, and the view still shows the program's page.
  assert.equal(dom, 0);
  assert.match(await s.url(), /^pm:\/\/localhost\//);
  await source.stop();
});

test("a drop outside the tab's box adds nothing; a drag taken back out hears leave", async () => {
  const file = path.join(env.dir, "other.txt");
  fs.writeFileSync(file, "other\n");
  const source = await dragSource([pathToFileURL(file).href]);
  // The side column, right of the tab.
  const outside = await s.execute((c) => {
    const tab = document.querySelector(c).getBoundingClientRect();
    return { x: Math.round((tab.right + innerWidth) / 2), y: Math.round(tab.top + tab.height / 2), room: innerWidth - tab.right };
  }, TAB);
  assert.ok(outside.room > 40, "the side column beside the tab");
  assert.equal(await drag(source, [onScreen(outside)]), "end");
  let { events } = await heardUntil(({ events }) => events.some((e) => e.type === "drop"), "the drop heard");
  assert.equal(events.at(-1).type, "drop");
  assert.deepEqual(events.at(-1).paths, [file]);
  assert.equal((await chips()).length, 1);

  // Over the tab, then back onto the source and released there: nothing is dropped.
  const tab = onScreen(await middleOf(TAB));
  assert.match(await drag(source, [tab, { x: SOURCE.x + 20, y: SOURCE.y + 20 }]), /^failed/);
  ({ events } = await heardUntil(({ events }) => events.some((e) => e.type === "leave"), "the leave heard"));
  assert.equal(events[0].type, "enter");
  assert.equal(events.at(-1).type, "leave");
  assert.deepEqual(events.at(-1).paths, []);
  assert.ok(!events.some((e) => e.type === "drop"));
  assert.equal((await chips()).length, 1);
  assert.equal(await dropping(), false);
  await source.stop();
});

test("a drag with no local file is WebKit's: the page hears none of the shell's events", async () => {
  const source = await dragSource(["https://example.com/only-a-link", "file://elsewhere.example/etc/hosts"]);
  let during;
  // Released back on the source: dropped on the view, WebKit would follow the link.
  // Held until WebKit's own events have reached the page.
  const verdict = await drag(source, [onScreen(await middleOf(ED)), { x: SOURCE.x + 20, y: SOURCE.y + 20 }], async () => {
    during = await heardUntil(({ dom }) => dom > 0, "WebKit's drag events").catch(() => ({ events: [], dom: 0 }));
  });
  assert.match(verdict, /^failed/);
  assert.deepEqual(during.events, []);
  assert.ok(during.dom > 0, "WebKit handled the drag");
  assert.deepEqual((await heard()).events, []);
  await source.stop();
});

test("positions are physical pixels on a scaled display", async () => {
  await program.stop();
  await open({ GDK_SCALE: "2" });
  assert.equal(ratio, 2);
  const file = path.join(env.dir, "scaled.txt");
  fs.writeFileSync(file, "scaled\n");
  const source = await dragSource([pathToFileURL(file).href]);
  const target = await middleOf(TAB);
  assert.equal(await drag(source, [onScreen(target)]), "end");
  await waitFor(async () => (await chips()).includes(file) || null, { what: "chip" });
  const { events } = await heard();
  const over = events.filter((e) => e.type === "over").at(-1);
  assert.deepEqual(over.position, { x: target.x * 2, y: target.y * 2 });
  assert.deepEqual(events.at(-1).position, { x: target.x * 2, y: target.y * 2 });
  await source.stop();
});
