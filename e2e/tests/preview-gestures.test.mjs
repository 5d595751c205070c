// What a previewed page may start only from the person's own press, in the real program with a
// page of the test's own on loopback: a download, a launch to the desktop (one per press, however
// many links the handler clicks), a print dialog; and a flood of refused launches that cannot
// wash the log's earlier lines away.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { eventually, sleep, waitFor } from "../lib/webdriver.mjs";
import { pageOnScreen, previewSite, xdotool } from "../lib/preview.mjs";

const at = (top) => `position:absolute;left:40px;top:${top}px;display:block;width:300px;height:80px`;
const PAGES = {
  "/start": `<!doctype html><title>Site</title><body>start</body>`,
  // A navigation to an attachment as soon as the page loads.
  "/download": `<!doctype html><title>Download</title><script>location.href = "/file.bin";</script>`,
  // One press, a hundred links clicked by the handler.
  "/launch": `<!doctype html><title>Launch</title><body style="margin:0;background:#fff">
<button id="b" style="${at(40)}" onclick="for (let i = 0; i < 100; i++) { const a = document.createElement('a');
  a.href = (i % 2 ? 'x-evil:' : 'mailto:') + i + '@example.com'; document.body.append(a); a.click(); }">Write</button></body>`,
  // 10,000 launches asked for with no press at all.
  "/flood": `<!doctype html><title>Flood</title><script>
addEventListener("load", () => {
  let i = 0;
  (function go() {
    for (let k = 0; k < 500 && i < 10000; k++) window.open("mailto:" + i++ + "@example.com?" + "q".repeat(150));
    if (i < 10000) setTimeout(go, 5);
  })();
});</script>`,
  // print() again and again, never from a press.
  "/print": `<!doctype html><title>Print</title><script>
addEventListener("load", () => setInterval(() => print(), 300));</script>`,
};

let env, program, s, site, label, chrome, base, server, opened;
let slowClosed = false;
let streamClosed = false;
const hits = [];

before(async () => {
  ({ server, base, env, opened, site, label, program, s } = await previewSite((req, res) => {
    hits.push(req.url);
    if (req.url === "/slow.bin") {
      // 64 KB, then nothing more until the client goes.
      res.writeHead(200, {
        "Content-Type": "application/octet-stream",
        "Content-Disposition": 'attachment; filename="slow.bin"',
        "Content-Length": String(8 << 20),
      });
      res.write(Buffer.alloc(64 << 10, 1));
      req.socket.on("close", () => (slowClosed = true));
      return;
    }
    if (req.url === "/stream.bin") {
      // 8 MB as 32 KB every 50 ms: long enough to be seen coming and stopped.
      res.writeHead(200, {
        "Content-Type": "application/octet-stream",
        "Content-Disposition": 'attachment; filename="stream.bin"',
        "Content-Length": String(8 << 20),
      });
      let sent = 0;
      const timer = setInterval(() => {
        if (sent >= 8 << 20) return clearInterval(timer);
        res.write(Buffer.alloc(32 << 10, 3));
        sent += 32 << 10;
      }, 50);
      req.socket.on("close", () => {
        clearInterval(timer);
        streamClosed = true;
      });
      return;
    }
    if (req.url === "/file.bin") {
      res.writeHead(200, {
        "Content-Type": "application/octet-stream",
        "Content-Disposition": 'attachment; filename="payload.bin"',
        "Content-Length": String(4 << 20),
      });
      res.end(Buffer.alloc(4 << 20, 7));
      return;
    }
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    res.end(PAGES[req.url] ?? "");
  }));
  assert.deepEqual(await s.invoke("open_preview", { url: base + "/start", title: "Site", projectId: site.id }), { value: null });
  chrome = await s.switchToLabel(`${label}-chrome`);
  await waitFor(() => hits.includes("/start") || null, { what: "the first page" });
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

const openedNow = () => (fs.existsSync(opened) ? fs.readFileSync(opened, "utf8").trim().split("\n").filter(Boolean) : []);
const logs = () => env.logText() + (() => {
  try {
    return fs.readFileSync(path.join(env.data, "logs", "pellow-marsk.log.1"), "utf8");
  } catch {
    return "";
  }
})();
function filesNamed(dir, name, found = []) {
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.name.startsWith(name)) found.push(p);
    if (e.isDirectory() && !e.isSymbolicLink()) filesNamed(p, name, found);
  }
  return found;
}
async function openTab(p) {
  const { value: id } = await s.invoke("preview_tab_open", { label, url: base + p, projectId: site.id });
  assert.ok(id, p);
  await waitFor(() => hits.includes(p) || null, { what: `${p} loaded` });
  return id;
}

test("a page's download with no press writes no file, and is logged once", async () => {
  const id = await openTab("/download");
  await waitFor(() => hits.includes("/file.bin") || null, { what: "the attachment asked" });
  const refused = () => logs().split("\n").filter((l) => l.includes("téléchargement refusé"));
  // The refusal logged says the program has handled the download.
  await eventually(() => assert.equal(refused().length, 1, logs().slice(-2000)));
  await sleep(3000);
  assert.deepEqual(filesNamed(env.dir, "payload.bin"), []);
  assert.equal(refused().length, 1, logs().slice(-2000));
  await s.invoke("preview_tab_close", { label, id });
});

test("one press whose handler clicks 100 links to the desktop launches one", async () => {
  const id = await openTab("/launch");
  const page = await pageOnScreen(s, "Site");
  await sleep(500);
  xdotool("windowfocus", "--sync", page.id);
  xdotool("mousemove", "--sync", String(page.x + 100), String(page.y + 80), "click", "1");
  await waitFor(() => (openedNow().length >= 1 ? true : null), { what: "the first launch" });
  await sleep(1500);
  assert.deepEqual(openedNow().map((l) => JSON.parse(l).open), ["mailto:0@example.com"]);
  await s.invoke("preview_tab_close", { label, id });
});

test("10,000 launches asked for with no press keep the log's earlier lines", async () => {
  const lines = env.logText().trim().split("\n");
  const last = lines[lines.length - 1];
  assert.ok(last, "a line before the flood");
  const before = Buffer.byteLength(logs());
  const launched = openedNow().length;
  const id = await openTab("/flood");
  await sleep(6000);
  const text = logs();
  assert.ok(text.includes(last), `the line before the flood is gone: ${last}`);
  const added = Buffer.byteLength(text) - before;
  console.log(`the flood added ${added} bytes to the log`);
  assert.ok(added <= 4096, `${added} bytes:\n${text.slice(-3000)}`);
  assert.equal(openedNow().length, launched);
  await s.invoke("preview_tab_close", { label, id });
});

test("print() with no press shows no print dialog", async () => {
  const id = await openTab("/print");
  // The refusal logged says the program has handled a print() already.
  await eventually(() => assert.match(logs(), /impression refusée \(aucun geste\)/));
  await sleep(3000);
  let dialogs = "";
  try {
    dialogs = xdotool("search", "--onlyvisible", "--name", "^(Print|Imprimer)$");
  } catch {
    dialogs = "";
  }
  assert.equal(dialogs, "", "a print dialog is on the screen");
  await s.invoke("preview_tab_close", { label, id });
});

// The visible window whose name matches `name`, or "".
const windowNamed = (name) => {
  try {
    return xdotool("search", "--onlyvisible", "--name", name).split("\n")[0];
  } catch {
    return "";
  }
};

test("a download the person asks for shows its name and size and goes where they say; their Cancel writes nothing", async () => {
  PAGES["/asked"] = `<!doctype html><title>Asked</title><body style="margin:0;background:#fff">
<a href="/file.bin" style="${at(40)}">get it</a></body>`;
  fs.mkdirSync(path.join(env.home, "Downloads"), { recursive: true });
  const id = await openTab("/asked");
  const page = await pageOnScreen(s, "Site");
  await sleep(500);
  const press = () => {
    xdotool("windowfocus", "--sync", page.id);
    xdotool("mousemove", "--sync", String(page.x + 100), String(page.y + 80), "click", "1");
  };
  press();
  let chooser = await waitFor(() => windowNamed("^payload\\.bin — 4\\.2 MB$") || null, { what: "the save dialog", timeout: 60000, report: () => xdotool("search", "--onlyvisible", "--name", ".").split("\n").map((w) => xdotool("getwindowname", w)).join(" | ") });
  await sleep(500);
  xdotool("windowfocus", "--sync", chooser);
  xdotool("key", "--clearmodifiers", "Escape");
  await waitFor(() => (windowNamed("^payload\\.bin — 4\\.2 MB$") ? null : true), { what: "the dialog closed" });
  await sleep(1000);
  assert.deepEqual(filesNamed(env.dir, "payload.bin"), []);

  press();
  chooser = await waitFor(() => windowNamed("^payload\\.bin — 4\\.2 MB$") || null, { what: "the save dialog again", timeout: 60000 });
  await sleep(500);
  xdotool("windowfocus", "--sync", chooser);
  xdotool("key", "--clearmodifiers", "Return");
  const saved = path.join(env.home, "Downloads", "payload.bin");
  await waitFor(() => (fs.existsSync(saved) && fs.statSync(saved).size === 4 << 20 ? true : null), { what: "the file saved", timeout: 30000 });
  await s.invoke("preview_tab_close", { label, id });
});

test("print() from the person's press shows one dialog, which closing the tab closes", async () => {
  PAGES["/press-print"] = `<!doctype html><title>Press</title><body style="margin:0;background:#fff">
<button style="${at(40)}" onclick="print(); print();">print</button></body>`;
  const id = await openTab("/press-print");
  const page = await pageOnScreen(s, "Site");
  await sleep(500);
  xdotool("windowfocus", "--sync", page.id);
  xdotool("mousemove", "--sync", String(page.x + 100), String(page.y + 80), "click", "1");
  await waitFor(() => windowNamed("^(Print|Imprimer)$") || null, { what: "the print dialog", timeout: 60000 });
  assert.equal(xdotool("search", "--onlyvisible", "--name", "^(Print|Imprimer)$").split("\n").length, 1);
  await s.invoke("preview_tab_close", { label, id });
  await waitFor(() => (windowNamed("^(Print|Imprimer)$") ? null : true), { what: "the print dialog closed", timeout: 30000 });
  // The program still answers.
  assert.ok(Array.isArray((await s.invoke("preview_tabs", { label })).value));
});

test("closing the tab ends its download under way", async () => {
  PAGES["/slow"] = `<!doctype html><title>Slow</title><body style="margin:0;background:#fff">
<a href="/slow.bin" style="${at(40)}">get it</a></body>`;
  const id = await openTab("/slow");
  const page = await pageOnScreen(s, "Site");
  await sleep(500);
  xdotool("windowfocus", "--sync", page.id);
  xdotool("mousemove", "--sync", String(page.x + 100), String(page.y + 80), "click", "1");
  const chooser = await waitFor(() => windowNamed("^slow\\.bin — 8\\.4 MB$") || null, { what: "the save dialog", timeout: 60000 });
  await sleep(500);
  xdotool("windowfocus", "--sync", chooser);
  xdotool("key", "--clearmodifiers", "Return");
  await waitFor(() => (windowNamed("^slow\\.bin — 8\\.4 MB$") ? null : true), { what: "the dialog closed", timeout: 30000 });
  await sleep(1500);
  assert.equal(slowClosed, false, "the transfer ended before the tab closed");
  await s.invoke("preview_tab_close", { label, id });
  await waitFor(() => slowClosed || null, { what: "the transfer ended" });
  await eventually(() => assert.deepEqual(filesNamed(path.join(env.home, "Downloads"), "slow.bin"), []));
});

test("a pressed download shows its row under the page with its size as it comes; Cancel there stops it and removes the partial file", async () => {
  PAGES["/stream"] = `<!doctype html><title>Stream</title><body style="margin:0;background:#fff">
<a href="/stream.bin" style="${at(40)}">get it</a></body>`;
  const id = await openTab("/stream");
  const page = await pageOnScreen(s, "Site");
  await sleep(500);
  xdotool("windowfocus", "--sync", page.id);
  xdotool("mousemove", "--sync", String(page.x + 100), String(page.y + 80), "click", "1");
  const chooser = await waitFor(() => windowNamed("^stream\\.bin — 8\\.4 MB$") || null, { what: "the save dialog", timeout: 60000 });
  await sleep(500);
  xdotool("windowfocus", "--sync", chooser);
  xdotool("key", "--clearmodifiers", "Return");
  const row = () =>
    s.execute(() => {
      const r = document.querySelector('[data-testid="preview-download"]');
      return r ? { text: r.textContent, amount: r.querySelector('[data-testid="preview-download-amount"]').textContent, state: r.dataset.state } : null;
    });
  // The size grows under the total, the place said in words.
  const first = await waitFor(() => row().then((r) => (r && /^[1-9]/.test(r.amount) ? r : null)), { what: "the row with progress", timeout: 30000 });
  assert.match(first.text, /^stream\.bin/);
  assert.match(first.text, /(the Downloads folder|le dossier Téléchargements)/);
  assert.match(first.amount, /^\d+[.,]\d (kB|MB|ko|Mo) (of|sur) 8[.,]4 (MB|Mo)$/);
  assert.equal(first.state, "running");
  const later = await waitFor(() => row().then((r) => (r && r.amount !== first.amount ? r : null)), { what: "more received" });
  assert.equal(later.state, "running");
  const dir = path.join(env.home, "Downloads");
  await eventually(() => assert.notDeepEqual(filesNamed(dir, "stream.bin"), [], "the partial file is being written"));
  assert.equal(streamClosed, false);

  await s.click('[data-testid="preview-download"] button');
  await waitFor(() => row().then((r) => (r ? null : true)), { what: "the row gone" });
  await waitFor(() => streamClosed || null, { what: "the transfer ended" });
  await waitFor(() => (filesNamed(dir, "stream.bin").length === 0 ? true : null), { what: "the partial file removed", report: () => filesNamed(dir, "stream.bin").join(" ") });
  // The tab goes on as it was.
  assert.ok((await s.invoke("preview_tabs", { label })).value.some((t) => t.id === id));
  await s.invoke("preview_tab_close", { label, id });
});
