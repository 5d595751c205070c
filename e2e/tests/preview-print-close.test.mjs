// A print dialog the person opened from a previewed page goes with its preview window: closing
// the window's only tab closes the whole window, the dialog with it, and the program goes on and
// ends as it should (a dialog's loop left waiting would keep it from ending).
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import { sleep, waitFor } from "../lib/webdriver.mjs";
import { pageOnScreen, previewSite, xdotool } from "../lib/preview.mjs";

const PAGE = `<!doctype html><title>Press</title><body style="margin:0;background:#fff">
<button style="position:absolute;left:40px;top:40px;width:300px;height:80px" onclick="print()">print</button></body>`;

let env, program, s, site, server, base, label;
const hits = [];

before(async () => {
  ({ server, base, env, site, label, program, s } = await previewSite((req, res) => {
    hits.push(req.url);
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    res.end(PAGE);
  }));
});

after(async () => {
  await program?.stop();
  env.cleanup();
  server?.close();
});

const alive = (pid) => {
  try {
    return !/\) Z /.test(fs.readFileSync(`/proc/${pid}/stat`, "utf8"));
  } catch {
    return false;
  }
};
const printDialog = () => {
  try {
    return xdotool("search", "--onlyvisible", "--name", "^(Print|Imprimer)$").split("\n")[0];
  } catch {
    return "";
  }
};

test("closing a preview window closes the print dialog of its page", async () => {
  const main = await s.handle();
  assert.deepEqual(await s.invoke("open_preview", { url: base + "/press", title: "Site", projectId: site.id }), { value: null });
  const chrome = await s.switchToLabel(`${label}-chrome`);
  await waitFor(() => hits.includes("/press") || null, { what: "the page" });
  const page = await pageOnScreen(s, "Site");
  await sleep(500);
  xdotool("windowfocus", "--sync", page.id);
  xdotool("mousemove", "--sync", String(page.x + 100), String(page.y + 80), "click", "1");
  await waitFor(() => printDialog() || null, { what: "the print dialog", timeout: 60000 });

  await s.switchTo(chrome);
  const { value: tabs } = await s.invoke("preview_tabs", { label });
  assert.equal(tabs.length, 1);
  await s.execute((l, id) => void setTimeout(() => window.__PM__.invoke("preview_tab_close", { label: l, id }), 50), label, tabs[0].id);
  await waitFor(async () => (!(await s.handles()).includes(chrome) ? true : null), { what: "the preview window closed" });
  await waitFor(() => (printDialog() ? null : true), { what: "the print dialog closed" });

  // The program goes on: its main window answers, and the project's preview opens again.
  await s.switchTo(main);
  assert.ok(Array.isArray((await s.invoke("list_projects")).value));
  assert.deepEqual(await s.invoke("open_preview", { url: base + "/again", title: "Site", projectId: site.id }), { value: null });
  await waitFor(() => hits.includes("/again") || null, { what: "the page again" });

  // Its windows closed, it ends.
  const pid = await program.driver.browserPid();
  assert.ok(pid);
  for (const h of await s.handles()) {
    await s.switchTo(h);
    await s.execute(() => void setTimeout(() => window.__PM__.invoke("plugin:window|close"), 50));
  }
  await waitFor(() => !alive(pid), { what: "the program's exit" });
});
