// Previewed pages under real X input (xdotool): Alt and a press make a remark only when armed,
// and links open tabs as a browser's would. Then a restart under GDK_SCALE=2: the project's
// lasting cookie comes back, and a shot still frames the page in physical pixels.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { eventually, sleep, waitFor } from "../lib/webdriver.mjs";
import { makeEnv, pngPixel, seedProjects } from "../lib/env.mjs";
import { startProgram } from "../lib/program.mjs";
import { pageOnScreen, xdotool } from "../lib/preview.mjs";

const GREEN = [10, 200, 30];
// Fixed places in the page, in CSS pixels from its top left corner.
const at = (top) => `position:absolute;left:40px;top:${top}px;display:block;width:200px;height:40px`;
const PAGE = `<!doctype html><title>Card</title><body style="margin:0;background:rgb(${GREEN})">
<div class="card" style="${at(40)}"><button class="btn primary large" style="width:200px;height:40px">Go</button></div>
<a href="/ctrl" style="${at(120)}">ctrl</a>
<a href="/middle" style="${at(180)}">middle</a>
<a href="mailto:someone@example.com" style="${at(240)}">mail</a>
<a href="HTTP://127.0.0.1:PORT/blank" target="_BLANK" style="${at(300)}">blank</a>
</body>`;

let env, program, s, site, server, base, label, chrome;
const cookies = [];  // [path, Cookie header] of each page request

before(async () => {
  server = http.createServer((req, res) => {
    cookies.push([req.url, req.headers.cookie ?? ""]);
    res.writeHead(200, {
      "Content-Type": "text/html; charset=utf-8",
      ...(req.url === "/card" ? { "Set-Cookie": "lasting=1; Max-Age=86400; Path=/" } : {}),
    });
    res.end(PAGE.replace("PORT", server.address().port));
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  base = `http://127.0.0.1:${server.address().port}`;
  env = makeEnv();
  [site] = seedProjects(env, ["Site"]);
  label = `preview-${site.id}`;
  program = await startProgram(env);
  s = program.s;
});

async function closeWindow() {
  if (!chrome || !(await s.handles()).includes(chrome)) return;
  await s.switchTo(chrome).catch(() => {});
  const { value: tabs } = await s.invoke("preview_tabs", { label });
  for (const t of tabs ?? []) await s.invoke("preview_tab_close", { label, id: t.id }).catch(() => {});
}

after(async () => {
  await closeWindow().catch(() => {});
  await program?.stop();
  env.cleanup();
  server?.close();
});


// Opens the preview on `path` and waits for its "ready" in the chrome view; answers the screen
// position of the page's top left corner at scale 1.
async function openCard(path) {
  const launcher = await s.handle();
  assert.deepEqual(await s.invoke("open_preview", { url: base + path, title: "Site", projectId: site.id }), { value: null });
  chrome = await s.switchToLabel(`${label}-chrome`);
  await s.execute(() => {
    window.__notes = [];
    window.__PM__.listen("preview://annotate", (p) => window.__notes.push(p));
  });
  await s.invoke("preview_history", { label, action: "reload" });
  await waitFor(async () => (await s.execute(() => window.__notes.some((n) => n.phase === "ready"))) || null, {
    what: "ready",
  });
  await sleep(300);
  return { launcher, ...(await pageOnScreen(s, "Site")) };
}

const tabs = async () => (await s.invoke("preview_tabs", { label })).value.map((t) => t.url.replace(base, ""));
const active = () => s.execute(() => [...document.querySelectorAll(".pm-tab")].findIndex((t) => t.classList.contains("active")));
const remarks = () => s.execute(() => window.__notes.filter((n) => n.phase !== "ready" && n.phase !== "drawn"));

let page;

test("Alt and a real press on the button make a remark only when armed", async () => {
  page = await openCard("/card");
  xdotool("windowfocus", "--sync", page.id);
  // A plain click first gives the page view the keyboard.
  xdotool("mousemove", "--sync", String(page.x + 400), String(page.y + 400), "click", "1");
  const press = () => {
    xdotool("mousemove", "--sync", String(page.x + 140), String(page.y + 60));
    xdotool("keydown", "alt");
    xdotool("mousemove", "--sync", String(page.x + 141), String(page.y + 60));
    xdotool("mousedown", "1");
    // Held long enough for "start", which waits until the page shows without the layer's marks.
    xdotool("sleep", "0.7", "keyup", "alt", "sleep", "0.1", "mouseup", "1");
  };
  press();
  await sleep(500);
  assert.deepEqual(await remarks(), []);

  assert.deepEqual(await s.invoke("preview_annotate", { label, on: true }), { value: null });
  await sleep(200);
  press();
  const got = await waitFor(async () => ((await remarks()).some((n) => n.phase === "stop") ? remarks() : null), {
    what: "stop",
  });
  await sleep(400);  // a second "stop" would have come by now
  const all = await remarks();
  assert.deepEqual(all.map((n) => n.phase), ["start", "stop"], JSON.stringify(all));
  assert.equal(got[0].element.selector, "html > body > div.card > button.btn.primary");
  assert.equal(got[0].url, `${base}/card`);
  assert.deepEqual(await s.invoke("preview_annotate", { label, on: false }), { value: null });
});

test("Ctrl+click and middle click open a tab after the page's, a _BLANK link one that is active, mailto: none", async () => {
  const ctrlClick = ["keydown", "ctrl", "click", "1", "keyup", "ctrl"];
  // A scheme in capitals is still a web address. (http: here: WebKit loads no loopback https
  // page whose certificate no system authority signed, and the program overrides no TLS error.)
  const blank = "/blank";
  // The tabs after each click, the posting page's own first. A mailto: link is no tab's
  // business: the page's own navigation handles it, so only the other tabs are compared.
  const cases = [
    { what: "Ctrl+click", top: 120, click: ctrlClick, tabs: ["/card", "/ctrl"], active: 0 },
    { what: "middle click", top: 180, click: ["click", "2"], tabs: ["/card", "/middle", "/ctrl"], active: 0 },
    { what: "target=_BLANK on HTTPS:", top: 300, click: ["click", "1"], tabs: ["/card", blank, "/middle", "/ctrl"], active: 1 },
  ];
  for (const c of cases) {
    xdotool("mousemove", "--sync", String(page.x + 100), String(page.y + c.top + 20), ...c.click);
    await eventually(async () => {
      assert.deepEqual(await tabs(), c.tabs, c.what);
      assert.equal(await active(), c.active, c.what);
    });
    await sleep(300);  // nothing more comes
    assert.deepEqual(await tabs(), c.tabs, c.what);
    assert.equal(await active(), c.active, c.what);
  }
  // Back on the first page, Ctrl+click and a plain click on mailto: open nothing.
  assert.deepEqual(await s.invoke("preview_tab_select", { label, id: `${label}-tab1` }), { value: null });
  await waitFor(async () => (await active()) === 0, { what: "the first tab selected" });
  await sleep(300);
  for (const [i, click] of [ctrlClick, ["click", "1"]].entries()) {
    // Elsewhere on the link each time: --sync waits for the pointer to move.
    xdotool("mousemove", "--sync", String(page.x + 60 + 40 * i), String(page.y + 260), ...click);
    await sleep(700);
    assert.deepEqual((await tabs()).slice(1), [blank, "/middle", "/ctrl"], click.join(" "));
  }
});

test("after a restart under GDK_SCALE=2 the cookie is sent again and a shot frames the page", async () => {
  await closeWindow();
  await s.switchTo(page.launcher);
  await program.stop();
  program = null;
  assert.ok(cookies.some(([p]) => p === "/card"));
  env.vars.GDK_SCALE = "2";
  program = await startProgram(env);
  s = program.s;
  await openCard("/again");
  const again = cookies.filter(([p]) => p === "/again");
  assert.ok(again.length > 0);
  assert.ok(again.every(([, c]) => c === "lasting=1"), JSON.stringify(again));

  // The page's first paint at twice the size takes a moment after its load.
  const shoot = (stamp) => s.invoke("preview_shot", { label, projectId: site.id, stamp, x: 300, y: 0, width: 100, height: 50 });
  const read = (shot) => fs.readFileSync(path.join(site.path, ".pellow-marsk", shot.value));
  await waitFor(async () => GREEN.join() === pngPixel(read(await shoot("painted")), 30, 30).join() || null, {
    what: "the page painted",
    timeout: 60000,
  });
  const shot = await shoot("2026-12-16T18:30:05");
  assert.deepEqual(shot, { value: "captures/2026-12-16T18-30-05.png" });
  const png = read(shot);
  // 100 × 50 CSS pixels right of the button are 200 × 100 physical ones, with the 24-pixel
  // margin around.
  assert.equal(png.readUInt32BE(16), 248);
  assert.equal(png.readUInt32BE(20), 148);
  assert.deepEqual(pngPixel(png, 30, 30), GREEN);
  assert.deepEqual(pngPixel(png, 247, 147), GREEN);
  assert.notDeepEqual(pngPixel(png, 30, 10), GREEN); // the chrome's band above the page
});
