// What a previewed page asks for and is refused costs the program next to nothing: a page that
// clicks links to a scheme of no web (x-a:…) from its script, 40 clicks every 5 ms for 20 s,
// leaves the program's own memory and the main window's answers near their floor, and so does a
// page clicking download links as fast. The figures go to the test's output, beside their floor;
// the bounds asserted are wide, for a busy machine.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { sleep, waitFor } from "../lib/webdriver.mjs";
import { rssKb } from "../lib/program.mjs";
import { previewSite } from "../lib/preview.mjs";

const SECONDS = 20;
// Each round of the flood goes on until the page is told to stop (its address's query), or for
// SECONDS at most.
const flood = (body) => `<!doctype html><title>Flood</title><body><a id="a" href="#">a</a><script>
addEventListener("load", (e) => {
  if (!e.isTrusted) return;
  const a = document.getElementById("a");
  const end = Date.now() + ${SECONDS * 1000};
  let i = 0;
  (function go() {
    for (let k = 0; k < 40; k++) { i++; ${body} }
    if (Date.now() < end) setTimeout(go, 5);
    else fetch("/done");
  })();
});
</script></body>`;
const PAGES = {
  "/home": "<!doctype html><title>Home</title>",
  "/scheme": flood(`a.href = "x-a:" + i; a.click();`),
  // Half of them outside the document, where no listener of the page's window hears them.
  "/download": flood(`const d = i % 2 ? a : document.createElement("a"); d.href = "/file" + i; d.download = "f" + i; d.click();`),
};

let env, program, s, site, server, base, label, chrome, main, opened;
const hits = [];

before(async () => {
  ({ server, base, env, opened, site, label, program, s } = await previewSite((req, res) => {
    hits.push(req.url);
    if (req.url.startsWith("/file")) {
      res.writeHead(200, { "Content-Type": "application/octet-stream" });
      res.end("x");
      return;
    }
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    res.end(PAGES[req.url.split("?")[0]] ?? "");
  }));
  main = await s.handle();
  assert.deepEqual(await s.invoke("open_preview", { url: base + "/home", title: "Site", projectId: site.id }), { value: null });
  chrome = await s.switchToLabel(`${label}-chrome`);
  await waitFor(async () => ((await s.invoke("preview_tabs", { label })).value[0]?.title === "Home" ? true : null), { what: "the first page" });
});

after(async () => {
  await program?.stop();
  env.cleanup();
  server?.close();
});

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const mb = (kb) => (kb / 1024).toFixed(0);

// The main window's `list_projects`, timed from the test's side.
async function timed() {
  await s.switchTo(main);
  const t0 = performance.now();
  const r = await s.invoke("list_projects");
  const took = performance.now() - t0;
  assert.ok(Array.isArray(r.value), JSON.stringify(r).slice(0, 200));
  return took;
}

// Opens the flood page `path` in a tab of its own and measures while it runs: the program's
// resident memory (sampled every 100 ms) and `list_projects` (every 250 ms), beside the same
// before the page is opened.
async function measure(path) {
  const pid = await program.driver.browserPid();
  const floor = [];
  for (let i = 0; i < 10; i++) floor.push(await timed());
  const floorRss = rssKb(pid);
  await s.switchTo(chrome);
  hits.length = 0;
  const { value: id } = await s.invoke("preview_tab_open", { label, url: base + path, projectId: site.id });
  assert.ok(id, path);
  let peak = floorRss;
  const sampler = setInterval(() => (peak = Math.max(peak, rssKb(pid))), 100);
  const during = [];
  try {
    await waitFor(() => hits.includes(path) || null, { what: `${path} loaded` });
    // Until the page says it is done: the flood is the page's, whatever the machine's speed.
    while (!hits.includes("/done")) {
      during.push(await timed());
      await sleep(250);
    }
  } finally {
    clearInterval(sampler);
  }
  await s.switchTo(chrome);
  await s.invoke("preview_tab_close", { label, id });
  const load = (await import("node:fs")).readFileSync("/proc/loadavg", "utf8").split(" ")[0];
  const figures = {
    floorMs: median(floor),
    medianMs: median(during),
    worstMs: Math.max(...during),
    grownMb: (peak - floorRss) / 1024,
  };
  console.log(
    `${path} flood, ${SECONDS} s (load ${load}): list_projects median ${figures.medianMs.toFixed(0)} ms, ` +
      `worst ${figures.worstMs.toFixed(0)} ms over ${during.length} calls, floor ${figures.floorMs.toFixed(0)} ms; ` +
      `program ${mb(floorRss)} MB before (floor), peak ${mb(peak)} MB (+${figures.grownMb.toFixed(0)} MB)`,
  );
  return figures;
}

// Wide bounds: a loaded machine slows the floor and the flood alike, and the web process's own
// work competes with the program for the cores.
function assertNearFloor(path, f) {
  assert.ok(f.grownMb <= 100, `${path}: the program grew by ${f.grownMb.toFixed(0)} MB`);
  assert.ok(
    f.medianMs <= Math.max(4 * f.floorMs, f.floorMs + 100),
    `${path}: list_projects took ${f.medianMs.toFixed(0)} ms (median) under the flood, floor ${f.floorMs.toFixed(0)} ms`,
  );
}

test("a page clicking links to a scheme of no web from its script costs the program next to nothing", async () => {
  assertNearFloor("/scheme", await measure("/scheme"));
  // Nothing went to the desktop, and the log notes the refusal in a few lines, not thousands.
  const fs = await import("node:fs");
  assert.ok(!fs.existsSync(opened) || fs.readFileSync(opened, "utf8").trim() === "", "nothing opened");
  const lines = env.logText().split("\n").filter((l) => l.includes("x-a:"));
  assert.ok(lines.length >= 1 && lines.length <= 8, `${lines.length} lines:\n${lines.slice(0, 10).join("\n")}`);
  assert.match(lines[0], /adresse non ouverte : x-a:\d+/);
});

test("a page clicking download links from its script, in its document or out of it, costs the program next to nothing", async () => {
  assertNearFloor("/download", await measure("/download"));
  assert.ok(!hits.some((h) => h.startsWith("/file")), "no download was asked of the site");
  assert.match(env.logText(), /téléchargement refusé \(aucun geste\) : http:\/\/127\.0\.0\.1:\d+\/file\d+/);
});
