import fs from "node:fs";
import path from "node:path";
import { Driver, waitFor, sleep } from "../e2e/lib/webdriver.mjs";
import { binary, makeEnv, seedProjects } from "../e2e/lib/env.mjs";
const env = makeEnv();
const [site] = seedProjects(env, ["App"]);
if (process.env.EXTRA) for (const kv of process.env.EXTRA.split(",")) { const [k, v] = kv.split("="); env.vars[k] = v; }
console.log("home", env.home);
fs.writeFileSync(path.join(env.config, "prefs.json"), JSON.stringify({ personName: "Ada" }));
for (let round = 0; round < 2; round++) {
const driver = await Driver.start(env.vars);
const s = await driver.newSession(binary);
await waitFor(() => s.execute(() => !!document.querySelector('[data-testid="launcher"]')), { what: "launcher" });
await s.execute((id) => localStorage.setItem(`mode:${id}`, "board"), site.id);
await s.click(`[data-testid="project-${site.id}"]`);
await waitFor(() => s.execute(() => !!document.querySelector(".ws-board")), { what: "workshop" });
await sleep(2000);
if (process.env.CSS) await s.execute((css) => { const st = document.createElement("style"); st.textContent = css; document.head.appendChild(st); }, process.env.CSS);
await sleep(500);
const kinds = (process.env.KINDS || "div,usage,div,usage,div,about,about").split("|");
for (const kind of kinds) {
  const { value, error } = await s.executeAsync(async (kind) => {
    const frame = () => new Promise((r) => requestAnimationFrame(r));
    await frame(); await frame();
    let close = () => {};
    const t1 = performance.now();
    if (kind === "div") {
      const d = document.createElement("div");
      d.style.cssText = "position:fixed;left:10px;top:40px;width:300px;height:200px;background:#fff;z-index:999";
      d.textContent = "hello";
      document.body.appendChild(d);
      close = () => d.remove();
    } else if (kind.startsWith("css:")) {
      const d = document.createElement("div");
      d.style.cssText = "position:fixed;left:100px;top:100px;width:500px;height:300px;z-index:300;background:var(--surface-1);" + kind.slice(4).replaceAll(";;", ",");
      d.textContent = "Usage of the project 0123";
      document.body.appendChild(d);
      close = () => d.remove();
    } else if (kind.startsWith("big")) {
      const d = document.createElement("div");
      const pos = kind === "bigabs" ? "absolute" : "fixed";
      const bg = kind === "bigopaque" ? "#333" : "rgba(0,0,0,0.4)";
      d.style.cssText = `position:${pos};inset:40px 0 0 0;background:${bg};z-index:200`;
      document.body.appendChild(d);
      close = () => d.remove();
    } else if (kind.startsWith("fake")) {
      const b = document.createElement("div");
      b.className = "pm-modal-backdrop";
      b.innerHTML = '<div class="pm-modal wide fill" role="dialog" aria-modal="true" tabindex="-1"><div class="pm-modal-head"><div class="pm-modal-titles"><div class="pm-modal-title">Usage</div><div class="pm-modal-subtitle">sub</div></div></div><div class="pm-modal-body">hello</div></div>';
      document.body.appendChild(b);
      if (kind === "fakefocus") b.firstChild.focus();
      if (kind === "fakebutton") { const x = document.createElement("button"); x.textContent = "ok"; b.firstChild.appendChild(x); x.focus(); }
      close = () => b.remove();
    } else if (kind === "focusbtn") {
      const x = document.createElement("div"); x.tabIndex = -1; x.textContent = "f"; document.body.appendChild(x); x.focus(); close = () => x.remove();
    } else {
      document.querySelector('[data-testid="titlebar-menu"]').click();
      await frame();
      const label = kind === "usage" ? "Usage" : "About";
      const item = [...document.querySelectorAll('.tb-menu [role^="menuitem"]')].find((b) => b.textContent.startsWith(label));
      item.click();
      close = () => document.querySelector(".pm-modal-head button.icon").click();
    }
    const t2 = performance.now();
    await frame();
    const f1 = performance.now() - t1;
    await frame();
    const f2 = performance.now() - t1;
    close();
    await new Promise((r) => setTimeout(r, 500));
    return `${kind}: first frame ${f1.toFixed(0)} ms, second ${f2.toFixed(0)} ms`;
  }, kind);
  console.log(value ?? error);
}
await s.close(); await driver.stop();
}
env.cleanup();
