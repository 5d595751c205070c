// The first remark of a fresh preview window, made at once with a microphone that takes 800 ms
// to open: a 1.2 s press is stored, and a press too short to be a remark says so.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { sleep, waitFor } from "../lib/webdriver.mjs";
import { makeEnv, seedProjects } from "../lib/env.mjs";
import { startKeyring } from "../lib/keyring.mjs";
import { startProgram } from "../lib/program.mjs";
import { previewWindow, xdotool } from "../lib/preview.mjs";

let env, keyring, program, s, site, web, stt, label, chrome, win;
const heard = [];

before(async () => {
  web = http.createServer((req, res) => {
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    res.end('<!doctype html><title>A</title><body style="margin:0"><button id="pay" style="position:absolute;left:100px;top:100px;width:160px;height:48px">Payer</button>');
  });
  await new Promise((r) => web.listen(0, "127.0.0.1", r));
  stt = http.createServer((req, res) => {
    req.resume();
    req.on("end", () => {
      heard.push(req.url);
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(JSON.stringify({ text: "première remarque" }));
    });
  });
  await new Promise((r) => stt.listen(0, "127.0.0.1", r));
  env = makeEnv();
  keyring = await startKeyring(env);
  env.vars = { ...env.vars, ...keyring.vars };
  [site] = seedProjects(env, ["Site"]);
  fs.writeFileSync(
    path.join(env.config, "prefs.json"),
    JSON.stringify({ personName: "Ada", "deepinfra.base": `http://127.0.0.1:${stt.address().port}` }),
  );
  program = await startProgram(env);
  s = program.s;
  label = `preview-${site.id}`;
  assert.deepEqual(await s.invoke("secret_set", { projectId: site.id, name: "deepinfra", value: "sk-test" }), { value: null });
});

after(async () => {
  if (chrome) {
    await s.switchTo(chrome).catch(() => {});
    await s.invoke("preview_tab_close", { label, id: `${label}-tab1` }).catch(() => {});
  }
  await program?.stop();
  keyring?.stop();
  web?.close();
  stt?.close();
  env?.cleanup();
});

const captures = () => {
  try {
    return fs.readFileSync(path.join(site.path, ".pellow-marsk", "captures.md"), "utf8");
  } catch {
    return "";
  }
};

// Holds Alt and the mouse on the button for `ms`.
async function press(ms) {
  const area = await s.execute(() => {
    const r = document.querySelector('[data-testid="preview-area"]').getBoundingClientRect();
    return { x: r.left, y: r.top };
  });
  const [, wx, wy] = /Position: (\d+),(\d+)/.exec(xdotool("getwindowgeometry", win)).map(Number);
  const sx = Math.round(wx + area.x + 180);
  const sy = Math.round(wy + area.y + 124);
  xdotool("mousemove", String(sx), String(sy));
  xdotool("keydown", "alt");
  await sleep(100);
  xdotool("mousemove", String(sx + 1), String(sy));
  await sleep(50);
  xdotool("mousedown", "1");
  await sleep(ms);
  xdotool("mouseup", "1");
  await sleep(100);
  xdotool("keyup", "alt");
}

test("armed in a fresh window, a 1.2 s remark made at once is stored though the microphone took 800 ms to open", async () => {
  const url = `http://127.0.0.1:${web.address().port}/a`;
  assert.deepEqual(await s.invoke("open_preview", { url, title: "web", projectId: site.id }), { value: null });
  chrome = await s.switchToLabel(`${label}-chrome`);
  win = await previewWindow("web");
  xdotool("windowfocus", "--sync", win);
  // A microphone that answers 800 ms after it is asked for: a Web Audio tone.
  await s.execute(() => {
    const md = window.MediaDevices ? MediaDevices.prototype : {};
    // The tone's context is made at the call (a context made later, away from the click that
    // armed the window, may stay suspended and give silence); the stream comes 800 ms later.
    md.getUserMedia = () => {
      const ctx = new AudioContext();
      const osc = ctx.createOscillator();
      const dest = ctx.createMediaStreamDestination();
      osc.connect(dest);
      osc.start();
      return new Promise((resolve) => setTimeout(() => resolve(dest.stream), 800));
    };
    if (!navigator.mediaDevices) Object.defineProperty(navigator, "mediaDevices", { value: { getUserMedia: md.getUserMedia }, configurable: true });
    window.__notes = [];
    window.__PM__.listen("preview://annotate", (p) => window.__notes.push(p));
  });
  await s.invoke("preview_history", { label, action: "reload" });
  await waitFor(async () => (await s.execute(() => window.__notes.some((n) => n.phase === "ready"))) || null, { what: "ready" });
  await s.click('[data-testid="annotation-mic"]');
  await press(1200);
  await waitFor(() => captures().includes("première remarque") || null, { what: "the first remark stored", timeout: 60000 }).catch(async (e) => {
    const seen = await s.execute(() => [window.__notes.map((n) => n.phase), document.querySelector('[data-testid="preview-error"]')?.textContent ?? null]);
    throw new Error(e.message + " " + JSON.stringify(seen));
  });
  assert.equal(heard.length, 1);
});

test("a press too short to be a remark says so", async () => {
  await press(250);
  const line = await waitFor(() => s.execute(() => document.querySelector('[data-testid="preview-error"] > div')?.textContent ?? null), {
    what: "error line",
  });
  assert.equal(line, "remark too short — hold the click while you speak");
  assert.equal(heard.length, 1);
});
