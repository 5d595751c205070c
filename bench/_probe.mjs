import fs from "node:fs";
import path from "node:path";
import { Driver, waitFor, sleep } from "../e2e/lib/webdriver.mjs";
import { binary, makeEnv, seedProjects } from "../e2e/lib/env.mjs";
const env = makeEnv();
const [site] = seedProjects(env, ["App"]);
fs.writeFileSync(path.join(env.config, "prefs.json"), JSON.stringify({ personName: "Ada" }));
const driver = await Driver.start(env.vars);
const s = await driver.newSession(binary);
await waitFor(() => s.execute(() => !!document.querySelector('[data-testid="launcher"]')), { what: "launcher" });
await s.execute((id) => localStorage.setItem(`mode:${id}`, "board"), site.id);
await s.click(`[data-testid="project-${site.id}"]`);
await waitFor(() => s.execute(() => !!document.querySelector(".ws-board")), { what: "workshop" });
await sleep(2000);
if (process.env.CSS) await s.execute((css) => { const st = document.createElement("style"); st.textContent = css; document.head.appendChild(st); }, process.env.CSS);
await sleep(300);
for (let i = 0; i < 2; i++) {
const { value, error } = await s.executeAsync(async () => {
  const log = [];
  const t0 = performance.now();
  const pm = window.__PM__;
  let wrapped = false;
  try {
    const orig = pm.invoke.bind(pm);
    pm.invoke = (cmd, args) => { const a = performance.now() - t0; log.push(["call", cmd, a.toFixed(0)]); const p = Promise.resolve(orig(cmd, args)); p.then(() => log.push(["done", cmd, (performance.now() - t0).toFixed(0)]), () => log.push(["fail", cmd, (performance.now() - t0).toFixed(0)])); return p; };
    wrapped = pm.invoke !== orig;
  } catch (e) { log.push(["nowrap", String(e)]); }
  document.querySelector('[data-testid="titlebar-menu"]').click();
  await new Promise((r) => requestAnimationFrame(r));
  const item = [...document.querySelectorAll('.tb-menu [role^="menuitem"]')].find((b) => b.textContent === "Usage");
  const t1 = performance.now();
  item.click();
  const seen = {};
  const mo = new MutationObserver(() => {
    const now = (performance.now() - t1).toFixed(1);
    if (!seen.modal && document.querySelector('[data-testid="consumption"]')) seen.modal = now;
    if (!seen.pmmodal && document.querySelector('.pm-modal')) seen.pmmodal = now;
    const h = [...document.querySelectorAll(".us-hint")].map((e) => e.textContent.slice(0, 12)).join("|");
    if (h !== seen.lastHints) { log.push(["hints", h, now]); seen.lastHints = h; }
  });
  mo.observe(document.body, { childList: true, subtree: true, characterData: true });
  let frames = [];
  const tick = () => { frames.push((performance.now() - t1).toFixed(0)); if (performance.now() - t1 < 1500) requestAnimationFrame(tick); };
  requestAnimationFrame(tick);
  const timeouts = [];
  const tt = () => { timeouts.push((performance.now() - t1).toFixed(0)); if (performance.now() - t1 < 900) setTimeout(tt, 20); };
  setTimeout(tt, 0);
  seen.timeouts = timeouts;
  await new Promise((r) => setTimeout(r, 2000));
  mo.disconnect();
  seen.frames = frames.slice(0, 30).join(",");
  seen.timeouts = timeouts.join(",");
  seen.fonts = [...document.fonts].map((f) => f.family + ":" + f.status).join(",");
  document.querySelector(".pm-modal-head button.icon").click();
  return { wrapped, t1: t1 - t0, seen, log };
});
console.log(JSON.stringify(value ?? error, null, 1));
}
await s.close(); await driver.stop(); env.cleanup();
