// The preview's error lines in the real program: a service on a port web views keep closed,
// opened as the services' Open button opens it (a new preview window), says so at once; each
// tab keeps its own line, which goes once a later load of that tab works; an address of a scheme
// the preview does not open has its line.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import { KEY, freePort, waitFor } from "../lib/webdriver.mjs";
import { previewSite } from "../lib/preview.mjs";

let env, program, s, site, server, base, label, closed, port;

before(async () => {
  ({ server, base, env, site, label, program, s } = await previewSite((req, res) => {
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    res.end("<!doctype html><title>Good</title><p>fine</p>");
  }));
  // A live server on one of the web view's closed ports that nothing holds here.
  for (const p of [6000, 6665, 6666, 6668, 6669, 6679, 10080]) {
    const srv = http.createServer((req, res) => res.end("<title>Closed</title>live"));
    const ok = await new Promise((r) => {
      srv.once("error", () => r(false));
      srv.listen(p, "127.0.0.1", () => r(true));
    });
    if (ok) {
      [closed, port] = [srv, p];
      break;
    }
  }
  assert.ok(closed, "no closed port free");
});

after(async () => {
  await program?.stop();
  env?.cleanup();
  server?.close();
  closed?.close();
});

const line = () => s.execute(() => document.querySelector('[data-testid="preview-error"] > div')?.textContent ?? null);
const tabs = async () => (await s.invoke("preview_tabs", { label })).value;
// The line once it holds `part` (null: once there is none).
const lineWith = (part, what) =>
  waitFor(async () => {
    const l = await line();
    if (part === null) return l === null || null;
    return l?.includes(part) ? l : null;
  }, { what });

test("a service on a closed port, opened in a new preview window, says so at once", async () => {
  const address = `http://localhost:${port}`;
  assert.deepEqual(await s.invoke("open_preview", { url: address, title: "Site", projectId: site.id }), { value: null });
  await s.switchToLabel(`${label}-chrome`);
  assert.equal(
    await lineWith(`port ${port}`, "closed-port line"),
    `${address}: the preview cannot open port ${port}, which web views keep closed to pages — give the server another port`,
  );
  // The tab names the address asked for, not the blank page the view shows.
  assert.deepEqual((await tabs()).map((t) => t.url), [address]);
});

test("each tab keeps its own line, and a later load that works takes it away", async () => {
  const first = (await tabs())[0].id;
  await s.invoke("preview_navigate", { label, url: "http://nowhere.invalid/" });
  await lineWith("no such host", "host line");
  await s.invoke("preview_navigate", { label, url: base + "/" });
  await lineWith(null, "the line gone with the good page");

  const refused = `http://127.0.0.1:${await freePort()}/`;
  const { value: second } = await s.invoke("preview_tab_open", { label, url: refused, projectId: site.id });
  assert.equal(await lineWith("refused the connection", "refused line"), `${refused} refused the connection — is its server running?`);
  await s.invoke("preview_tab_select", { label, id: first });
  await lineWith(null, "no line on the first tab");
  await s.invoke("preview_tab_select", { label, id: second });
  await lineWith("refused the connection", "the second tab's line again");
});

test("an address of a scheme the preview does not open has its line", async () => {
  await s.execute(() => {
    const el = document.querySelector('[data-testid="preview-address"]');
    el.focus();
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(el, "ftp://files.example/x");
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
  await s.type('[data-testid="preview-address"]', KEY.enter);
  assert.equal(await lineWith("ftp://", "scheme line"), "ftp://files.example/x: the preview opens only http:// and https:// addresses");
});
