// The metainfo's screenshots (config/desktop/screenshots/launcher-light.png and -dark.png): the
// launcher at its first size with four projects in a person's home, as they see it. Run by
// e2e/shots/metainfo.sh, which gives it a /home of its own, so that the rows show a person's paths
// and not a test's scratch folder.
import fs from "node:fs";
import path from "node:path";
import { makeEnv } from "../lib/env.mjs";
import { startProgram } from "../lib/program.mjs";
import { waitFor } from "../lib/webdriver.mjs";

const out = path.resolve(import.meta.dirname, "..", "..", "config", "desktop", "screenshots");
const home = "/home/ada";
const env = makeEnv({ HOME: home });
fs.mkdirSync(home, { recursive: true });
const projects = ["harbour-api", "kelp-ui", "lantern-docs", "tide-tables"].map((name, i) => {
  const folder = path.join(home, "code", name);
  fs.mkdirSync(folder, { recursive: true });
  return {
    id: (0x1000000000000000n + BigInt(i)).toString(16),
    path: folder,
    name,
    status: "active",
    createdAt: 1700000000000 + i,
    lastOpenedAt: null,
    missing: false,
    accent: 0,
    group: "",
  };
});
fs.writeFileSync(path.join(env.config, "projects.json"), JSON.stringify({ projects }, null, 2));
fs.writeFileSync(path.join(env.config, "prefs.json"), JSON.stringify({ personName: "Ada" }));
const run = await startProgram(env, { ready: () => !!document.querySelector(".tb") });
try {
  for (const theme of ["light", "dark"]) {
    await run.s.execute((t) => {
      window.__stale = true;
      localStorage.setItem("theme", t);
      location.reload();
    }, theme);
    await waitFor(() => run.s.execute(() => !window.__stale && document.querySelectorAll(".lch-row").length === 4), {
      what: "four rows",
    });
    await run.s.executeAsync(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    fs.writeFileSync(path.join(out, `launcher-${theme}.png`), await run.s.screenshot());
  }
} finally {
  await run.stop();
  env.cleanup();
}
