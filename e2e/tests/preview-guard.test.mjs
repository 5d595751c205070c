// What a previewed page may and may not do under real X input (xdotool): a remark on a button or
// a link never reaches the page, a tab opens only in answer to the user, a mailto: link goes to
// the desktop and leaves the page where it was, and a page that cannot load gets the program's
// own line in the chosen language instead of the web view's error page (a live server on a port
// the web view keeps closed as well).
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import { eventually, freePort, sleep, waitFor } from "../lib/webdriver.mjs";
import { pageOnScreen, previewSite, xdotool } from "../lib/preview.mjs";

const at = (top) => `position:absolute;left:40px;top:${top}px;display:block;width:200px;height:40px`;
// Every handler of the page reports to the server: a press that reached it shows there.
const PAGE = `<!doctype html><title>Card</title><body style="margin:0;background:#fff">
<button id="del" style="${at(40)}" onclick="fetch('/hit/click')">Delete</button>
<a id="away" href="/elsewhere" style="${at(120)}">away</a>
<a href="mailto:someone@example.com" style="${at(200)}">mail</a>
<button id="open" style="${at(280)}" onclick="window.open('/asked')">open</button>
<script>
for (const name of ["pointerdown", "mousedown", "pointerup", "mouseup", "auxclick", "contextmenu"])
  document.addEventListener(name, (e) => { if (e.target.id === "del" || e.target.id === "away") fetch("/hit/" + name); });
if (location.search.includes("popup")) window.open("/unasked");
</script>
</body>`;

let env, program, s, site, server, base, label, chrome, opened;
const hits = [];

before(async () => {
  ({ server, base, env, opened, site, label, program, s } = await previewSite((req, res) => {
    hits.push(req.url);
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    res.end(req.url.startsWith("/hit/") ? "" : PAGE);
  }));
});

after(async () => {
  if (chrome && (await s.handles()).includes(chrome)) {
    await s.switchTo(chrome).catch(() => {});
    const { value: tabs } = await s.invoke("preview_tabs", { label });
    for (const t of tabs ?? []) await s.invoke("preview_tab_close", { label, id: t.id }).catch(() => {});
  }
  await program?.stop();
  env.cleanup();
  server?.close();
});

const tabs = async () => (await s.invoke("preview_tabs", { label })).value.map((t) => t.url.replace(base, ""));
const remarks = () => s.execute(() => window.__notes.filter((n) => n.phase !== "ready"));
const pageHits = () => hits.filter((h) => h.startsWith("/hit/") || h === "/elsewhere" || h === "/asked" || h === "/unasked");

let page;

test("a remark on a button or a link reaches nothing of the page; a plain click still does", async () => {
  assert.deepEqual(await s.invoke("open_preview", { url: base + "/card", title: "Site", projectId: site.id }), { value: null });
  chrome = await s.switchToLabel(`${label}-chrome`);
  await s.execute(() => {
    window.__notes = [];
    window.__PM__.listen("preview://annotate", (p) => window.__notes.push(p));
  });
  await s.invoke("preview_history", { label, action: "reload" });
  await waitFor(async () => (await s.execute(() => window.__notes.some((n) => n.phase === "ready"))) || null, { what: "ready" });
  await sleep(300);
  page = await pageOnScreen(s, "Site");
  xdotool("windowfocus", "--sync", page.id);
  xdotool("mousemove", "--sync", String(page.x + 400), String(page.y + 400), "click", "1");
  await sleep(300);
  hits.length = 0;

  assert.deepEqual(await s.invoke("preview_annotate", { label, on: true }), { value: null });
  await sleep(200);
  for (const [what, top] of [["button", 60], ["link", 140]]) {
    await s.execute(() => (window.__notes = []));
    xdotool("mousemove", "--sync", String(page.x + 140), String(page.y + top));
    xdotool("keydown", "alt");
    xdotool("mousemove", "--sync", String(page.x + 141), String(page.y + top));
    xdotool("mousedown", "1");
    xdotool("sleep", "1.2", "mouseup", "1", "sleep", "0.1", "keyup", "alt");
    await waitFor(async () => (await remarks()).some((n) => n.phase === "stop") || null, { what: `${what} remark` });
    await sleep(800);  // a click, a navigation or a late handler would have come by now
    // "drawn" follows a "start" sent before the page could draw itself (a busy machine).
    assert.deepEqual((await remarks()).map((n) => n.phase).filter((p) => p !== "drawn"), ["start", "stop"], what);
    assert.deepEqual(pageHits(), [], what);
    assert.deepEqual(await tabs(), ["/card"], what);
  }
  assert.deepEqual(await s.invoke("preview_annotate", { label, on: false }), { value: null });
  await sleep(300);
  xdotool("mousemove", "--sync", String(page.x + 140), String(page.y + 60), "click", "1");
  await waitFor(() => hits.includes("/hit/click") || null, { what: "a plain click reaches the page" });
});

test("a tab opens only in answer to the user; a mailto: link goes to the desktop and the page stays", async () => {
  hits.length = 0;
  // The page opens a tab by itself as it loads: nothing.
  assert.deepEqual(await s.invoke("preview_navigate", { label, url: base + "/card?popup" }), { value: null });
  await waitFor(() => hits.includes("/card?popup") || null, { what: "the page loaded" });
  // The program says it handled the page's request: only then is "nothing opened" worth reading.
  await eventually(() => assert.match(env.logText(), /onglet non ouvert, sans geste de l'utilisateur : http:\/\/127\.0\.0\.1:\d+\/unasked/));
  await sleep(300);
  assert.deepEqual(await tabs(), ["/card?popup"]);
  assert.ok(!hits.includes("/unasked"));
  // A click on the page's own button opens it.
  xdotool("mousemove", "--sync", String(page.x + 140), String(page.y + 300), "click", "1");
  await waitFor(async () => ((await tabs()).includes("/asked") ? true : null), { what: "the asked tab" });

  assert.deepEqual(await s.invoke("preview_tab_select", { label, id: `${label}-tab1` }), { value: null });
  await sleep(300);
  xdotool("mousemove", "--sync", String(page.x + 100), String(page.y + 220), "click", "1");
  await waitFor(() => (fs.existsSync(opened) && fs.readFileSync(opened, "utf8").includes("mailto:")) || null, { what: "mailto opened" });
  await eventually(() => assert.deepEqual(fs.readFileSync(opened, "utf8").trim().split("\n").map((l) => JSON.parse(l)), [{ open: "mailto:someone@example.com" }]));
  await sleep(500);
  assert.equal((await tabs())[0], "/card?popup");
});

test("a page that cannot load shows the program's own line, in the chosen language", async () => {
  const closed = await freePort();
  const address = `http://127.0.0.1:${closed}/`;
  await s.invoke("preview_navigate", { label, url: address });
  await eventually(async () =>
    assert.equal(await s.execute(() => document.querySelector('[data-testid="preview-error"] > div')?.textContent ?? null), `${address} refused the connection — is its server running?`),
  );
  // The page view holds no error page of the web view's own.
  const shown = await s.invoke("preview_tabs", { label });
  assert.ok(shown.value.some((t) => t.url === address), JSON.stringify(shown.value));
});

test("a live server on a port the web view keeps closed is named on the error line", async () => {
  // One of the web view's closed ports that nothing holds here.
  let blocked, port;
  for (const p of [6665, 6666, 6668, 6669, 6679, 6000, 10080]) {
    const srv = http.createServer((req, res) => res.end("<title>Blocked</title>live"));
    const ok = await new Promise((r) => {
      srv.once("error", () => r(false));
      srv.listen(p, "127.0.0.1", () => r(true));
    });
    if (ok) {
      [blocked, port] = [srv, p];
      break;
    }
  }
  assert.ok(blocked, "no closed port free");
  try {
    const address = `http://127.0.0.1:${port}/`;
    await s.invoke("preview_navigate", { label, url: address });
    const line = () => s.execute(() => document.querySelector('[data-testid="preview-error"] > div')?.textContent ?? null);
    assert.equal(
      await waitFor(() => line().then((l) => (l?.includes(`${port}`) ? l : null)), { what: "blocked line" }),
      `${address}: the preview cannot open port ${port}, which web views keep closed to pages — give the server another port`,
    );
  } finally {
    blocked.close();
  }
});

