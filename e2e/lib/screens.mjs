// Screenshots of the driven window, into e2e/out/.
import fs from "node:fs";
import path from "node:path";
import { root } from "./env.mjs";
import { sleep } from "./webdriver.mjs";

export const out = path.join(root, "e2e", "out");

// The window as drawn once two animation frames have passed.
export async function screenshot(s, name) {
  await s.executeAsync(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  fs.mkdirSync(out, { recursive: true });
  fs.writeFileSync(path.join(out, name), await s.screenshot());
}

// `<name>-dark.png` and `<name>-light.png`, each taken past the theme's colour transitions
// (150 ms), then back to the dark theme.
export async function bothThemes(s, name) {
  for (const theme of ["dark", "light"]) {
    await s.execute((t) => document.documentElement.setAttribute("data-theme", t), theme);
    await sleep(400);
    await screenshot(s, `${name}-${theme}.png`);
  }
  await s.execute(() => document.documentElement.setAttribute("data-theme", "dark"));
}
