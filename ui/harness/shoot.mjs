// Development harness only: drives headless Chromium over the DevTools protocol to take the
// screenshots of e2e/screenshots and to time filter keystrokes on 500 projects.
// node --experimental-websocket harness/shoot.mjs   (after npm run build)
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

const here = fileURLToPath(new URL(".", import.meta.url));
const out = join(here, "..", "..", "e2e", "screenshots");
const HARNESS = 1432;
const DEBUG = 9333;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const server = spawn(process.execPath, [join(here, "serve.mjs"), String(HARNESS)], { stdio: "ignore" });
const profile = mkdtempSync(join(tmpdir(), "pm-chromium-"));
const chrome = spawn(
  "/usr/bin/chromium",
  [
    "--no-sandbox",
    "--headless",
    "--disable-gpu",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    `--user-data-dir=${profile}`,
    `--remote-debugging-port=${DEBUG}`,
    "--window-size=860,660",
    "about:blank",
  ],
  { stdio: "ignore" },
);

async function target() {
  for (let i = 0; i < 100; i++) {
    try {
      const list = await (await fetch(`http://127.0.0.1:${DEBUG}/json/list`)).json();
      const page = list.find((t) => t.type === "page");
      if (page) return page.webSocketDebuggerUrl;
    } catch {}
    await sleep(100);
  }
  throw new Error("no chromium page");
}

const ws = new WebSocket(await target());
await new Promise((r) => ws.addEventListener("open", r, { once: true }));
let seq = 0;
const waiting = new Map();
ws.addEventListener("message", (m) => {
  const msg = JSON.parse(m.data);
  if (msg.id && waiting.has(msg.id)) {
    const { resolve, reject } = waiting.get(msg.id);
    waiting.delete(msg.id);
    if (msg.error) reject(new Error(msg.error.message));
    else resolve(msg.result);
  }
});
const send = (method, params = {}) =>
  new Promise((resolve, reject) => {
    const id = ++seq;
    waiting.set(id, { resolve, reject });
    ws.send(JSON.stringify({ id, method, params }));
  });
async function evaluate(expression) {
  const r = await send("Runtime.evaluate", { expression, awaitPromise: true, returnByValue: true });
  if (r.exceptionDetails) throw new Error(r.exceptionDetails.exception?.description ?? r.exceptionDetails.text);
  return r.result.value;
}
async function until(expression) {
  for (let i = 0; i < 100; i++) {
    if (await evaluate(`!!(${expression})`)) return;
    await sleep(50);
  }
  throw new Error(`timed out: ${expression}`);
}
async function go(query) {
  await send("Page.navigate", { url: `http://127.0.0.1:${HARNESS}/?${query}` });
  await sleep(300);
}
async function shot(name) {
  await sleep(250);
  const { data } = await send("Page.captureScreenshot", { format: "png" });
  writeFileSync(join(out, `${name}.png`), Buffer.from(data, "base64"));
  console.log("saved", name);
}
const type = (selector, text) =>
  evaluate(`(() => {
    const el = document.querySelector(${JSON.stringify(selector)});
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(el, ${JSON.stringify(text)});
    el.dispatchEvent(new Event("input", { bubbles: true }));
  })()`);

try {
  mkdirSync(out, { recursive: true });
  await send("Page.enable");
  await send("Runtime.enable");
  await send("Emulation.setDeviceMetricsOverride", { width: 860, height: 660, deviceScaleFactor: 1, mobile: false });
  const only = process.argv[2];

  if (!only || only === "shots") {
    for (const theme of ["dark", "light"]) {
      await go(`fx=onboarding&theme=${theme}`);
      await until(`document.querySelector('[data-testid=tool-node]')`);
      await shot(`onboarding-checks-${theme}`);
      await evaluate(`[...document.querySelectorAll('button')].find(b => b.textContent === 'Continue').click()`);
      await until(`document.querySelector('.onb-name')`);
      await type(".onb-name", "Ada Lovelace");
      await shot(`onboarding-you-${theme}`);

      await go(`fx=twenty&theme=${theme}`);
      await until(`document.querySelectorAll('.lch-row').length >= 17`);
      await shot(`launcher-${theme}`);
    }
    // A row's menu, the archived section open, and the French interface.
    await go(`fx=twenty&theme=dark&lang=fr`);
    await until(`document.querySelectorAll('.lch-row').length >= 17`);
    await evaluate(`document.querySelector('.lch-archived-toggle').click()`);
    await evaluate(`document.querySelector('.lch').scrollTop = 10000`);
    await sleep(300);
    await evaluate(`(() => { const r = document.querySelectorAll('.lch-row')[16].getBoundingClientRect();
      document.querySelectorAll('.lch-row')[16].dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, clientX: r.left + 40, clientY: r.top + 10 })); })()`);
    await shot(`launcher-menu-fr-dark`);
    await go(`fx=twenty&theme=light`);
    await until(`document.querySelectorAll('.lch-row').length >= 17`);
    await evaluate(`document.querySelector('[data-testid=titlebar-menu]').click()`);
    await evaluate(`[...document.querySelectorAll('[role=menuitem]')].find(b => b.textContent.includes('Preferences')).click()`);
    await until(`document.querySelector('[role=dialog]')`);
    await shot(`preferences-light`);
  }

  if (!only || only === "bench") {
    await go(`fx=many&theme=dark`);
    await until(`document.querySelectorAll('.lch-row').length === 500`);
    const result = await evaluate(`(async () => {
      const input = document.querySelector('.lch-filter');
      const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
      const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
      const afterPaint = () => new Promise((r) => requestAnimationFrame(() => { const c = new MessageChannel(); c.port1.onmessage = () => r(); c.port2.postMessage(0); }));
      const work = [], layout = [], toFrame = [], toPaint = [], worst = [];
      const word = 'harbor-kepler';
      const steps = [];
      for (let i = 1; i <= word.length; i++) steps.push(word.slice(0, i));
      for (let i = word.length - 1; i >= 0; i--) steps.push(word.slice(0, i));
      for (let round = 0; round < 5; round++) {
        for (const value of steps) {
          await frame(); await frame();
          const t0 = performance.now();
          set.call(input, value);
          input.dispatchEvent(new Event('input', { bubbles: true }));
          await Promise.resolve();
          work.push(performance.now() - t0);
          void document.querySelector('.lch').scrollHeight;
          layout.push(performance.now() - t0);
          worst.push([value, +(performance.now() - t0).toFixed(1)]);
          await frame();
          toFrame.push(performance.now() - t0);
          await afterPaint();
          toPaint.push(performance.now() - t0);
        }
      }
      const stats = (a) => { const s = [...a].sort((x, y) => x - y); const q = (p) => s[Math.min(s.length - 1, Math.floor(p * s.length))];
        return { n: s.length, median: +q(0.5).toFixed(2), p90: +q(0.9).toFixed(2), max: +s[s.length - 1].toFixed(2) }; };
      worst.sort((a, b) => b[1] - a[1]);
      return { worst: worst.slice(0, 6), work: stats(work), layout: stats(layout), toFrame: stats(toFrame), toPaint: stats(toPaint), rows: document.querySelectorAll('.lch-row:not([hidden])').length };
    })()`);
    console.log("filter keystroke on 500 projects (ms):", JSON.stringify(result));
  }
} finally {
  ws.close();
  chrome.kill();
  server.kill();
  await sleep(300);
  rmSync(profile, { recursive: true, force: true });
}
