// mailto: addresses a previewed page opens in a new window go to the desktop's mail handler,
// through the program's opener, like a plain mailto: link: a link with target=_blank and a
// window.open from a click both do; a window.open the page makes by itself does not.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import { sleep, waitFor } from "../lib/webdriver.mjs";
import { pageOnScreen, previewSite, xdotool } from "../lib/preview.mjs";

const at = (top) => `position:absolute;left:40px;top:${top}px;display:block;width:200px;height:40px`;
const PAGE = `<!doctype html><title>Mail</title><body style="margin:0;background:#fff">
<a href="mailto:blank@example.com" target="_blank" style="${at(40)}">write</a>
<button style="${at(120)}" onclick="window.open('mailto:asked@example.com')">write too</button>
<script>if (location.search.includes("popup")) window.open("mailto:unasked@example.com");</script>
</body>`;

let env, program, s, site, server, base, label, chrome, opened, page;

before(async () => {
  ({ server, base, env, opened, site, label, program, s } = await previewSite((req, res) => {
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    res.end(PAGE);
  }));
});

after(async () => {
  if (chrome && (await s.handles()).includes(chrome)) {
    await s.switchTo(chrome).catch(() => {});
    const { value: tabs } = await s.invoke("preview_tabs", { label });
    for (const t of tabs ?? []) await s.invoke("preview_tab_close", { label, id: t.id }).catch(() => {});
  }
  await program?.stop();
  env.cleanup();
  server?.close();
});

const openedNow = () => (fs.existsSync(opened) ? fs.readFileSync(opened, "utf8").trim().split("\n").filter(Boolean).map((l) => JSON.parse(l).open) : []);
const tabs = async () => (await s.invoke("preview_tabs", { label })).value.map((t) => t.url.replace(base, ""));

test("a page's own window.open of a mailto: opens nothing", async () => {
  assert.deepEqual(await s.invoke("open_preview", { url: base + "/mail?popup", title: "Site", projectId: site.id }), { value: null });
  chrome = await s.switchToLabel(`${label}-chrome`);
  await waitFor(async () => ((await tabs())[0] === "/mail?popup" ? true : null), { what: "the page" });
  await sleep(1500);
  assert.deepEqual(openedNow(), []);
});

test("a mailto: link with target=_blank, and a window.open of one from a click, open the mail handler", async () => {
  assert.deepEqual(await s.invoke("preview_navigate", { label, url: base + "/mail" }), { value: null });
  await waitFor(async () => ((await tabs())[0] === "/mail" ? true : null), { what: "the page" });
  page = await pageOnScreen(s, "Site");
  await sleep(500);
  xdotool("windowfocus", "--sync", page.id);
  xdotool("mousemove", "--sync", String(page.x + 100), String(page.y + 60), "click", "1");
  await waitFor(() => (openedNow().length === 1 ? true : null), { what: "the link's address opened" });
  xdotool("mousemove", "--sync", String(page.x + 100), String(page.y + 140), "click", "1");
  await waitFor(() => (openedNow().length === 2 ? true : null), { what: "window.open's address opened" });
  assert.deepEqual(openedNow(), ["mailto:blank@example.com", "mailto:asked@example.com"]);
  // No tab for either, and the page stays where it was.
  assert.deepEqual(await tabs(), ["/mail"]);
});
