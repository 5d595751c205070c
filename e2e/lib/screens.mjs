// Screenshots of the driven window, into e2e/out/.
import fs from "node:fs";
import path from "node:path";
import { root } from "./env.mjs";

export const out = path.join(root, "e2e", "out");

// The window as drawn once two animation frames have passed.
export async function screenshot(s, name) {
  await s.executeAsync(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  fs.mkdirSync(out, { recursive: true });
  fs.writeFileSync(path.join(out, name), await s.screenshot());
}

// Resolves once the page's CSS transitions have ended (the theme's colours among them), however
// long a busy machine makes them take; an endless animation (a spinner) does not hold it.
export function transitionsEnded(s) {
  return s.executeAsync(async () => {
    const frame = () => new Promise((r) => requestAnimationFrame(r));
    await frame();
    await frame();
    const running = () => document.getAnimations().filter((a) => a instanceof CSSTransition && a.playState === "running");
    for (let list = running(); list.length; list = running()) await Promise.all(list.map((a) => a.finished.catch(() => {})));
  });
}

// `<name>-dark.png` and `<name>-light.png`, each taken once the theme's colour transitions have
// ended, then back to the dark theme.
export async function bothThemes(s, name) {
  for (const theme of ["dark", "light"]) {
    await s.execute((t) => document.documentElement.setAttribute("data-theme", t), theme);
    await transitionsEnded(s);
    await screenshot(s, `${name}-${theme}.png`);
  }
  await s.execute(() => document.documentElement.setAttribute("data-theme", "dark"));
}
