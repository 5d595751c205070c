// The preview window in the real program: its title and size, the tab list reaching its chrome
// view only, the page laid where the chrome says, and a shot of a pointed spot read back.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import { isDeepStrictEqual } from "node:util";
import http from "node:http";
import path from "node:path";
import { eventually, waitFor } from "../lib/webdriver.mjs";
import { makeEnv, seedProjects, pngPixel } from "../lib/env.mjs";
import { startProgram } from "../lib/program.mjs";
import { previewWindow, xdotool } from "../lib/preview.mjs";

const GREEN = [10, 200, 30];
let env, program, s, site, server, pageUrl, label, chrome, launcher;

before(async () => {
  server = http.createServer((req, res) => {
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    res.end(`<!doctype html><title>Green</title><body style="margin:0;background:rgb(${GREEN})"></body>`);
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  pageUrl = `http://127.0.0.1:${server.address().port}/green`;
  env = makeEnv();
  [site] = seedProjects(env, ["Site"]);
  program = await startProgram(env);
  s = program.s;
  label = `preview-${site.id}`;
});

after(async () => {
  // The preview window would keep the program running past its session.
  if (chrome) {
    await s.switchTo(chrome).catch(() => {});
    await s.invoke("preview_tab_close", { label, id: `${label}-tab1` }).catch(() => {});
  }
  await program?.stop();
  env.cleanup();
  server?.close();
});


test("open_preview makes a frameless 1180 × 860 window titled after the page", async () => {
  launcher = await s.handle();
  await s.execute(() => {
    window.__tabs = [];
    window.__PM__.listen("preview://tabs", (p) => window.__tabs.push(p));
  });
  assert.deepEqual(await s.invoke("open_preview", { url: pageUrl, title: "Café & co", projectId: site.id }), {
    value: null,
  });
  chrome = await s.switchToLabel(`${label}-chrome`);
  const search = await s.execute(() => location.search);
  assert.ok(search.includes("&title=Caf%C3%A9%20%26%20co"), search);
  const win = await previewWindow("Café & co");
  await eventually(() => assert.match(xdotool("getwindowgeometry", win), /Geometry: 1180x860/));
});

test("the tab list reaches the chrome view, not the launcher", async () => {
  await s.switchTo(chrome);
  // The loaded page has titled its tab.
  await waitFor(async () => ((await s.invoke("preview_tabs", { label })).value?.[0]?.title === "Green" ? true : null), {
    what: "the page's title",
  });
  await s.execute(() => {
    window.__tabs = [];
    window.__PM__.listen("preview://tabs", (p) => window.__tabs.push(JSON.stringify(p)));
  });
  assert.deepEqual(await s.invoke("preview_tab_rename", { label, id: `${label}-tab1`, name: "Vert" }), { value: null });
  // Keys in byte order, as the program wrote them.
  await eventually(async () =>
    assert.equal(
      (await s.execute(() => window.__tabs)).at(-1),
      `{"active":0,"tabs":[{"id":"${label}-tab1","url":"${pageUrl}","title":"Green","name":"Vert","home":false}]}`,
    ),
  );
  await s.switchTo(launcher);
  assert.deepEqual(await s.execute(() => window.__tabs), []);
});

test("the page fills the area the chrome gives it, and a shot frames the pointed spot", async () => {
  await s.switchTo(chrome);
  await s.execute(() => {
    window.__notes = [];
    window.__PM__.listen("preview://annotate", (p) => window.__notes.push(p));
  });
  assert.deepEqual(await s.invoke("preview_bounds", { label, x: 300, y: 78, width: 880, height: 782 }), { value: null });
  // The page says it is there once loaded; reloading makes it say so again now that we listen.
  await s.invoke("preview_history", { label, action: "reload" });
  await waitFor(async () => (await s.execute(() => window.__notes.some((n) => n.phase === "ready"))) || null, {
    what: "ready",
  });
  // The page paints some time after its load, the later the busier the machine, and a shot shows
  // what is on screen: shots are taken (and put away) until one shows the page.
  await waitFor(
    async () => {
      const probe = await s.invoke("preview_shot", { label, projectId: site.id, stamp: "2026-12-16T18:30:04", x: 0, y: 0, width: 100, height: 50 });
      if (!probe.value) return null;
      const at = path.join(site.path, ".pellow-marsk", probe.value);
      const drawn = fs.readFileSync(at);
      fs.rmSync(at);
      return (isDeepStrictEqual(pngPixel(drawn, 30, 30), GREEN) && isDeepStrictEqual(pngPixel(drawn, 147, 97), GREEN)) || null;
    },
    { what: "the page painted in a shot", timeout: 30000 },
  );
  const shot = await s.invoke("preview_shot", {
    label,
    projectId: site.id,
    stamp: "2026-12-16T18:30:05",
    x: 0,
    y: 0,
    width: 100,
    height: 50,
  });
  assert.deepEqual(shot, { value: "captures/2026-12-16T18-30-05.png" });
  const file = path.join(site.path, ".pellow-marsk", shot.value);
  const png = fs.readFileSync(file);
  assert.equal(png.readUInt32BE(16), 148); // 100 + 2 × 24
  assert.equal(png.readUInt32BE(20), 98); // 50 + 2 × 24
  assert.deepEqual(pngPixel(png, 30, 30), GREEN);
  assert.deepEqual(pngPixel(png, 147, 97), GREEN);
  assert.notDeepEqual(pngPixel(png, 10, 30), GREEN); // left of the page area: the chrome
  assert.notDeepEqual(pngPixel(png, 30, 10), GREEN); // above it
  // The same stamp again: a second file, the first untouched.
  const again = await s.invoke("preview_shot", {
    label,
    projectId: site.id,
    stamp: "2026-12-16T18:30:05",
    x: 0,
    y: 0,
    width: 100,
    height: 50,
  });
  assert.deepEqual(again, { value: "captures/2026-12-16T18-30-05-2.png" });
  assert.deepEqual(fs.readFileSync(file), png);
  assert.deepEqual(fs.readdirSync(path.dirname(file)).sort(), [
    "2026-12-16T18-30-05-2.png",
    "2026-12-16T18-30-05.png",
  ]);
});
