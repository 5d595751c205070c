// Where a preview window's page sits on the screen, for real X input (xdotool).
import { execFileSync } from "node:child_process";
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
