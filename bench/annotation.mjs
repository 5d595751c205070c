// Voice remarks in the real program under Xvfb: pointer released to the capture shown in the
// sidebar, the speech-to-text fake answering at once. The chrome view's microphone is a Web
// Audio tone; xdotool holds Alt and presses on a loopback page. Measured in the chrome view, from
// the arrival of the layer's "stop" to the frame after the new sidebar item, for PM_BENCH_RUNS
// remarks of 2 s and one of 60 s; beside the floor, the same three commands (preview_shot,
// voice_transcribe with as many bytes, capture_create) called in a row through the bridge.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { makeEnv, seedProjects } from "../e2e/lib/env.mjs";
import { startKeyring } from "../e2e/lib/keyring.mjs";
import { startProgram } from "../e2e/lib/program.mjs";
import { sleep, waitFor } from "../e2e/lib/webdriver.mjs";

const RUNS = Number(process.env.PM_BENCH_RUNS || 20);
const quantile = (xs, q) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * q))];
const fmt = (xs) => `median ${quantile(xs, 0.5).toFixed(1)} ms, p90 ${quantile(xs, 0.9).toFixed(1)} ms`;
const xdotool = (...args) => execFileSync("xdotool", args, { encoding: "utf8" }).trim();

const web = http.createServer((req, res) => {
  res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
  res.end('<!doctype html><title>A</title><body style="margin:0"><button id="pay" style="position:absolute;left:100px;top:100px;width:160px;height:48px">Payer</button></body>');
});
await new Promise((r) => web.listen(0, "127.0.0.1", r));
const page = `http://127.0.0.1:${web.address().port}/a`;
const sizes = [];
const stt = http.createServer((req, res) => {
  let n = 0;
  req.on("data", (c) => (n += c.length));
  req.on("end", () => {
    sizes.push(n);
    res.writeHead(200, { "Content-Type": "application/json" });
    res.end(JSON.stringify({ text: "le bouton est décalé" }));
  });
});
await new Promise((r) => stt.listen(0, "127.0.0.1", r));

const env = makeEnv();
const keyring = await startKeyring(env);
env.vars = { ...env.vars, ...keyring.vars };
const [site] = seedProjects(env, ["Site"]);
fs.writeFileSync(path.join(env.config, "prefs.json"), JSON.stringify({ personName: "Ada", "deepinfra.base": `http://127.0.0.1:${stt.address().port}` }));
const program = await startProgram(env);
const { s } = program;
const label = `preview-${site.id}`;

try {
  await s.invoke("secret_set", { projectId: site.id, name: "deepinfra", value: "sk-bench" });
  await s.invoke("open_preview", { url: page, title: "web", projectId: site.id });
  await s.switchToLabel(`${label}-chrome`);
  const win = await waitFor(() => {
    try {
      return xdotool("search", "--name", "^web — preview$").split("\n")[0] || null;
    } catch {
      return null;
    }
  }, { what: "preview window" });
  xdotool("windowfocus", "--sync", win);
  await s.execute(() => {
    MediaDevices.prototype.getUserMedia = async () => {
      const ctx = new AudioContext();
      const osc = ctx.createOscillator();
      const dest = ctx.createMediaStreamDestination();
      osc.connect(dest);
      osc.start();
      return dest.stream;
    };
    window.__ready = false;
    window.__PM__.listen("preview://annotate", (p) => {
      if (p.phase === "ready") window.__ready = true;
      if (p.phase === "stop") window.__stop = performance.now();
    });
  });
  await s.invoke("preview_history", { label, action: "reload" });
  await waitFor(() => s.execute(() => window.__ready), { what: "ready" });
  await s.click('[data-testid="annotation-mic"]');
  await sleep(300);

  const area = await s.execute(() => {
    const r = document.querySelector('[data-testid="preview-area"]').getBoundingClientRect();
    return { x: r.left, y: r.top };
  });
  const [, wx, wy] = /Position: (\d+),(\d+)/.exec(xdotool("getwindowgeometry", win)).map(Number);
  const sx = String(Math.round(wx + area.x + 180));
  const sy = String(Math.round(wy + area.y + 124));

  // One remark: the time from "stop" to the frame after the sidebar's item count grew.
  async function remark(ms) {
    const before = await s.execute(() => {
      window.__stop = null;
      window.__shown = null;
      const count = () => document.querySelectorAll('[data-testid="capture-item"]').length;
      const n = count();
      const watch = new MutationObserver(() => {
        if (count() > n && window.__stop !== null && window.__shown === null) {
          window.__shown = -1;
          watch.disconnect();
          requestAnimationFrame(() => (window.__shown = performance.now()));
        }
      });
      watch.observe(document.body, { childList: true, subtree: true });
      return n;
    });
    xdotool("mousemove", sx, sy);
    await sleep(100);
    xdotool("keydown", "alt");
    await sleep(100);
    xdotool("mousedown", "1");
    await sleep(ms);
    xdotool("mouseup", "1");
    await sleep(50);
    xdotool("keyup", "alt");
    const took = await waitFor(() => s.execute(() => (window.__shown > 0 ? window.__shown - window.__stop : null)), {
      what: "capture shown",
      timeout: 60000,
    });
    void before;
    await sleep(200);
    return took;
  }

  // The floor: the same commands in a row through the bridge, with the audio size of the remarks.
  async function floor(bytes) {
    const r = await s.executeAsync(
      async (label, projectId, size, i) => {
        const t0 = performance.now();
        const stamp = `2031-01-01T00:00:${String(i).padStart(2, "0")}`;
        const shot = await window.__PM__.invoke("preview_shot", { label, projectId, stamp, x: 100, y: 100, width: 160, height: 48 });
        const text = await window.__PM__.invoke("voice_transcribe", { projectId, audio: Array.from(new Uint8Array(size)), mime: "audio/mp4" });
        await window.__PM__.invoke("capture_create", {
          projectId,
          capture: { text, url: "http://floor/", service: "web", spot: "#pay", data: "", shot, task: "" },
          stamp: "floor-" + stamp,
        });
        return performance.now() - t0;
      },
      label,
      site.id,
      bytes,
      0,
    );
    if (r.error) throw new Error(r.error);
    return r.value;
  }

  await remark(2000); // warm-up
  const short = [];
  const shortSizes = [];
  for (let i = 0; i < RUNS; i++) {
    short.push(await remark(2000));
    shortSizes.push(sizes.at(-1));
  }
  const long = await remark(60000);
  const longSize = sizes.at(-1);
  const floorShort = [];
  for (let i = 0; i < RUNS; i++) floorShort.push(await floor(quantile(shortSizes, 0.5)));
  const floorLong = await floor(longSize);

  console.log(`voice remark, 2 s (${RUNS} runs, ~${Math.round(quantile(shortSizes, 0.5) / 1024)} KiB posted): released to shown ${fmt(short)}`);
  console.log(`  floor (the three commands in a row):                 ${fmt(floorShort)}`);
  console.log(`voice remark, 60 s (~${Math.round(longSize / 1024)} KiB posted): released to shown ${long.toFixed(1)} ms; floor ${floorLong.toFixed(1)} ms`);
} finally {
  await program.stop();
  keyring.stop();
  web.close();
  stt.close();
  env.cleanup();
}
