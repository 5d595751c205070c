// Where a preview window's page sits on the screen, for real X input (xdotool).
import { execFileSync } from "node:child_process";
import http from "node:http";
import path from "node:path";
import { makeEnv, seedProjects } from "./env.mjs";
import { startProgram } from "./program.mjs";
import { waitFor } from "./webdriver.mjs";

export const xdotool = (...args) => execFileSync("xdotool", args, { encoding: "utf8" }).trim();

// The X id of the preview window titled `title` (its page's title), once it is mapped.
export const previewWindow = (title) =>
  waitFor(() => {
    try {
      return xdotool("search", "--name", `^${title} — preview$`).split("\n")[0] || null;
    } catch {
      return null;
    }
  }, { what: "preview window" });

// The top left corner of the page of the preview window titled `title` (scale 1), with the
// window's X id. `s` is on the window's chrome view. The chrome view lays out its page area once
// it has drawn, and on a busy machine that can come after the page itself is ready.
export async function pageOnScreen(s, title) {
  const id = await previewWindow(title);
  const [, x, y] = /Position: (\d+),(\d+)/.exec(xdotool("getwindowgeometry", id));
  const { top } = await waitFor(
    () =>
      s.execute(() => {
        const r = document.querySelector("[data-testid=preview-area]")?.getBoundingClientRect();
        return r && r.height > 0 ? { top: r.top } : null;
      }),
    { what: "the page area" },
  );
  return { id, x: Number(x), y: Number(y) + top };
}

// A loopback site served by `handler` and the program started to preview it: the site's `base`
// URL, a project "Site" (`site`, its preview window's `label`), and the file `opened` where the
// program writes what it would have handed to the desktop's opener.
export async function previewSite(handler) {
  const server = http.createServer(handler);
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const base = `http://127.0.0.1:${server.address().port}`;
  const env = makeEnv();
  const opened = path.join(env.dir, "opened.jsonl");
  env.vars.PM_TEST_OPENER = opened;
  const [site] = seedProjects(env, ["Site"]);
  const program = await startProgram(env);
  return { server, base, env, opened, site, label: `preview-${site.id}`, program, s: program.s };
}
