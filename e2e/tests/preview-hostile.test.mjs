// A previewed page that works against the program, in the real program with a page of the test's
// own on loopback: a flood of huge titles and fake load events leaves the program answering and
// its memory in bounds, a flood of refused tabs cannot wash the log away, a page's script-made
// clicks open no tab, and a remark on a button inside a frame (of the page's origin or another)
// is a remark, not a click.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import { eventually, sleep, waitFor } from "../lib/webdriver.mjs";
import { makeEnv, seedProjects } from "../lib/env.mjs";
import { rssKb, startProgram } from "../lib/program.mjs";
import { pageOnScreen, xdotool } from "../lib/preview.mjs";

const box = (left, top, width, height) => `position:absolute;left:${left}px;top:${top}px;width:${width}px;height:${height}px`;
// Each handler of a framed page reports to its server: a press that reached it shows there.
const INNER = `<!doctype html><title>Inner</title><body style="margin:0;background:#eee">
<button id="b" style="${box(0, 0, 300, 120)}" onclick="fetch('/hit/click' + location.search)">Press</button>
<script>
for (const name of ["pointerdown", "mousedown", "pointerup", "mouseup", "click", "auxclick"])
  document.addEventListener(name, () => fetch("/hit/" + name + location.search));
</script></body>`;
const frames = (other) => `<!doctype html><title>Frames</title><body style="margin:0;background:#fff">
<iframe src="/inner?same" style="${box(40, 40, 300, 120)};border:0"></iframe>
<iframe src="${other}/inner?cross" style="${box(40, 220, 300, 120)};border:0"></iframe>
<a id="blank" href="/t/asked" target="_blank" style="${box(400, 40, 200, 40)};display:block">blank</a>
</body>`;
// Once loaded for real, the page sets a 900 KB title and fakes load and page-show events, for 8 s.
const FLOOD = `<!doctype html><title>Flood</title><script>
addEventListener("load", (e) => {
  if (!e.isTrusted) return;
  const big = "t".repeat(900 * 1024);
  const end = Date.now() + 8000;
  let i = 0;
  (function go() {
    for (let k = 0; k < 4; k++) {
      document.title = big + i++;
      dispatchEvent(new Event("load"));
      dispatchEvent(new PageTransitionEvent("pageshow", { persisted: true }));
    }
    if (Date.now() < end) setTimeout(go, 5);
  })();
});
</script>`;
// Tabs asked for without the person, each at a new address: the layer's event and window.open.
const LOGFLOOD = `<!doctype html><title>Log</title><script>
addEventListener("load", (e) => {
  if (!e.isTrusted) return;
  const end = Date.now() + 6000;
  let i = 0;
  (function go() {
    for (let k = 0; k < 20; k++) {
      i++;
      document.dispatchEvent(new CustomEvent("__pellowMarskOpen", { detail: location.origin + "/fake/" + i + "?" + "q".repeat(150) }));
      window.open("/opened/" + i);
    }
    if (Date.now() < end) setTimeout(go, 10);
  })();
});
</script>`;
// Links clicked by the page's own script: a target=_blank anchor, a made-up ctrl-click and a
// made-up middle click.
const TABS = `<!doctype html><title>Tabs</title><body>
<a id="blank" href="/t/blank" target="_blank">blank</a> <a id="plain" href="/t/plain">plain</a>
<script>
addEventListener("load", (e) => {
  if (!e.isTrusted) return;
  const end = Date.now() + 4000;
  let i = 0;
  const blank = document.getElementById("blank"), plain = document.getElementById("plain");
  (function go() {
    i++;
    blank.href = "/t/blank" + i;
    blank.click();
    plain.href = "/t/ctrl" + i;
    plain.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, ctrlKey: true }));
    plain.href = "/t/aux" + i;
    plain.dispatchEvent(new MouseEvent("auxclick", { bubbles: true, cancelable: true, button: 1 }));
    if (Date.now() < end) setTimeout(go, 100);
  })();
});
</script></body>`;

let env, program, s, site, label, chrome, main, base, other, page;
const servers = [];
const hits = [];

function serve(pages) {
  const server = http.createServer((req, res) => {
    hits.push(req.url);
    const path = req.url.split("?")[0];
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    res.end(pages[path] ?? "");
  });
  servers.push(server);
  return new Promise((r) => server.listen(0, "127.0.0.1", () => r(`http://127.0.0.1:${server.address().port}`)));
}

before(async () => {
  // The second server is another origin: another port.
  other = await serve({ "/inner": INNER });
  base = await serve({ "/inner": INNER, "/frames": frames(other), "/flood": FLOOD, "/log": LOGFLOOD, "/tabs": TABS });
  env = makeEnv();
  [site] = seedProjects(env, ["Site"]);
  label = `preview-${site.id}`;
  program = await startProgram(env);
  s = program.s;
  main = await s.handle();
});

after(async () => {
  if (chrome && (await s.handles()).includes(chrome)) {
    await s.switchTo(chrome).catch(() => {});
    const { value: tabs } = await s.invoke("preview_tabs", { label });
    for (const t of tabs ?? []) await s.invoke("preview_tab_close", { label, id: t.id }).catch(() => {});
  }
  await program?.stop();
  env.cleanup();
  for (const server of servers) server.close();
});

const tabs = async () => (await s.invoke("preview_tabs", { label })).value;
const notes = () => s.execute(() => window.__notes.filter((n) => n.phase !== "ready"));
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
// Opens `path` in a tab of its own: what the page makes the program log is counted per tab.
async function openTab(path) {
  const { value: id } = await s.invoke("preview_tab_open", { label, url: base + path, projectId: site.id });
  assert.ok(id, path);
  await waitFor(() => hits.includes(path) || null, { what: `${path} loaded` });
  return id;
}

test("a remark on a button inside a frame, of the page's origin or another, is a remark and not a click", async () => {
  assert.deepEqual(await s.invoke("open_preview", { url: base + "/frames", title: "Site", projectId: site.id }), { value: null });
  chrome = await s.switchToLabel(`${label}-chrome`);
  await s.execute(() => {
    window.__notes = [];
    window.__PM__.listen("preview://annotate", (p) => window.__notes.push(p));
  });
  await waitFor(() => (hits.includes("/inner?same") && hits.includes("/inner?cross")) || null, { what: "both frames" });
  await sleep(500);
  page = await pageOnScreen(s, "Site");
  xdotool("windowfocus", "--sync", page.id);
  xdotool("mousemove", "--sync", String(page.x + 700), String(page.y + 400), "click", "1");
  await sleep(300);

  assert.deepEqual(await s.invoke("preview_annotate", { label, on: true }), { value: null });
  await sleep(200);
  for (const [which, top] of [["same", 100], ["cross", 280]]) {
    hits.length = 0;
    await s.execute(() => (window.__notes = []));
    xdotool("mousemove", "--sync", String(page.x + 190), String(page.y + top));
    xdotool("keydown", "alt");
    xdotool("mousemove", "--sync", String(page.x + 191), String(page.y + top));
    xdotool("mousedown", "1");
    xdotool("sleep", "1.2", "mouseup", "1", "sleep", "0.1", "keyup", "alt");
    await waitFor(async () => (await notes()).some((n) => n.phase === "stop") || null, { what: `${which} remark` });
    await sleep(800); // a click or a late handler would have come by now
    const got = await notes();
    // A page that could not draw itself before its "start" (a busy machine) says "drawn" after it.
    const phases = got.map((n) => n.phase);
    assert.deepEqual(phases.length === 3 && phases[1] === "drawn" ? [phases[0], phases[2]] : phases, ["start", "stop"], which);
    assert.deepEqual(hits.filter((h) => h.startsWith("/hit/")), [], which);
    const start = got[0];
    // A frame of another origin knows the page by its referrer: its origin only.
    assert.ok(start.url.startsWith(base + "/"), `${which}: ${start.url}`);
    assert.equal(start.element?.tag, "button", which);
    assert.match(start.frame, new RegExp(`/inner\\?${which}$`), which);
    if (which === "same") {
      // Where the frame lies is known: the button's place in the page, the frame's offset added.
      assert.deepEqual(start.element.rect, { x: 40, y: 40, w: 300, h: 120 });
      assert.ok(Math.abs(start.y - 100) <= 2, `${start.y}`);
    }
  }
  assert.deepEqual(await s.invoke("preview_annotate", { label, on: false }), { value: null });
  await sleep(300);
  // A plain click in a frame still reaches it.
  hits.length = 0;
  xdotool("mousemove", "--sync", String(page.x + 190), String(page.y + 100), "click", "1");
  await waitFor(() => hits.includes("/hit/click?same") || null, { what: "a plain click reaches the frame" });
});

test("a flood of 900 KB titles and fake load events leaves the program answering and its memory in bounds", async () => {
  const pid = await program.driver.browserPid();
  const timed = async () => {
    await s.switchTo(main);
    const t0 = performance.now();
    const r = await s.invoke("list_projects");
    const took = performance.now() - t0;
    assert.ok(Array.isArray(r.value), JSON.stringify(r).slice(0, 200));
    return took;
  };
  const floor = [];
  for (let i = 0; i < 3; i++) floor.push(await timed());
  const startRss = rssKb(pid);
  await s.switchTo(chrome);
  const id = await openTab("/flood");
  let peak = startRss;
  const sampler = setInterval(() => (peak = Math.max(peak, rssKb(pid))), 100);
  const during = [];
  try {
    for (let i = 0; i < 6; i++) {
      await sleep(700);
      during.push(await timed());
    }
  } finally {
    clearInterval(sampler);
  }
  const grown = (peak - startRss) / 1024;
  // How long the answers took is printed, not asserted: it follows the machine's load.
  console.log(`# list_projects: floor ${median(floor).toFixed(0)} ms, under the flood ${during.map((t) => t.toFixed(0)).join(", ")} ms; ` +
    `memory ${(startRss / 1024).toFixed(0)} MB, peak +${grown.toFixed(0)} MB`);
  assert.ok(grown <= 300, `the program grew by ${grown.toFixed(0)} MB`);
  // The tab keeps the title of the real load, not the page's made-up ones.
  await s.switchTo(chrome);
  const tab = (await tabs()).find((t) => t.id === id);
  assert.equal(tab.title, "Flood");
  await s.invoke("preview_tab_close", { label, id });
});

test("a page asking for tabs at new addresses without end adds at most 2 KB to the log in 6 s", async () => {
  await s.switchTo(chrome);
  const count = (await tabs()).length;
  const before = Buffer.byteLength(env.logText());
  const id = await openTab("/log");
  await sleep(6000);
  const text = env.logText();
  const added = Buffer.byteLength(text) - before;
  console.log(`the page added ${added} bytes to the log in 6 s`);
  assert.ok(added <= 2048, `${added} bytes:\n${text.slice(-3000)}`);
  // The refusals are noted, within the cap (the log is written behind the program's work).
  await eventually(() => assert.match(env.logText(), /onglet non ouvert, sans geste de l'utilisateur : http:\/\/127\.0\.0\.1:\d+\/(fake|opened)\//));
  assert.equal((await tabs()).length, count + 1);
  assert.ok(!hits.some((h) => h.startsWith("/fake/") || h.startsWith("/opened/")));
  await s.invoke("preview_tab_close", { label, id });
});

test("links clicked by the page's script, made-up ctrl-clicks and middle clicks open no tab; the person's click does", async () => {
  await s.switchTo(chrome);
  const count = (await tabs()).length;
  const id = await openTab("/tabs");
  await sleep(4500);
  assert.equal((await tabs()).length, count + 1, (await tabs()).map((t) => t.url).join(" "));
  assert.ok(!hits.some((h) => h.startsWith("/t/")), JSON.stringify(hits.filter((h) => h.startsWith("/t/"))));
  await eventually(() => assert.match(env.logText(), /onglet non ouvert, sans geste de l'utilisateur : http:\/\/127\.0\.0\.1:\d+\/t\/(blank|ctrl|aux)\d+/));
  await s.invoke("preview_tab_close", { label, id });

  // The person's own click on a target=_blank link of the first page opens its tab.
  await waitFor(async () => ((await tabs()).length === count ? true : null), { what: "the tab closed" });
  const first = (await tabs())[0];
  assert.deepEqual(await s.invoke("preview_tab_select", { label, id: first.id }), { value: null });
  await sleep(300);
  xdotool("mousemove", "--sync", String(page.x + 450), String(page.y + 60), "click", "1");
  await waitFor(async () => ((await tabs()).some((t) => t.url.endsWith("/t/asked")) ? true : null), { what: "the asked tab" });
});
