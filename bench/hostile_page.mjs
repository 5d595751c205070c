// A previewed page working against the program, under Xvfb:
//   title flood: for PM_BENCH_SECONDS (default 20) the page sets a 900 KB title and fakes load
//                and page-show events as fast as it can; `list_projects` from the launcher's page
//                every 250 ms, median, p90 and worst, beside the same call before the flood
//                (floor, 20 calls); the program's resident memory before (floor), at its peak and
//                5 s after the page is closed.
//   log flood:   for the same time the page asks for tabs at new addresses (its layer's event and
//                window.open), 20 every 10 ms; the bytes it adds to the log (floor: none).
//   scheme flood: for the same time the page's script clicks links to a scheme of no web (x-a:…),
//                40 every 5 ms; `list_projects` and the program's memory as for the title flood,
//                beside the same floor.
import http from "node:http";
import { sleep, waitFor } from "../e2e/lib/webdriver.mjs";
import { makeEnv, seedProjects } from "../e2e/lib/env.mjs";
import { rssKb, startProgram } from "../e2e/lib/program.mjs";

const SECONDS = Number(process.env.PM_BENCH_SECONDS || 20);
const pct = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * p))];
const fmt = (xs) => `median ${pct(xs, 0.5).toFixed(0)} ms, p90 ${pct(xs, 0.9).toFixed(0)} ms, worst ${Math.max(...xs).toFixed(0)} ms`;

const FLOOD = `<!doctype html><title>Flood</title><script>
addEventListener("load", (e) => {
  if (!e.isTrusted) return;
  const big = "t".repeat(900 * 1024);
  let i = 0;
  (function go() {
    for (let k = 0; k < 4; k++) {
      document.title = big + i++;
      dispatchEvent(new Event("load"));
      dispatchEvent(new PageTransitionEvent("pageshow", { persisted: true }));
    }
    setTimeout(go, 5);
  })();
});
</script>`;
const LOG = `<!doctype html><title>Log</title><script>
addEventListener("load", (e) => {
  if (!e.isTrusted) return;
  let i = 0;
  (function go() {
    for (let k = 0; k < 20; k++) {
      i++;
      document.dispatchEvent(new CustomEvent("__pellowMarskOpen", { detail: location.origin + "/fake/" + i }));
      window.open("/opened/" + i);
    }
    setTimeout(go, 10);
  })();
});
</script>`;
const SCHEME = `<!doctype html><title>Scheme</title><body><a id="a" href="#">a</a><script>
addEventListener("load", (e) => {
  if (!e.isTrusted) return;
  const a = document.getElementById("a");
  let i = 0;
  (function go() {
    for (let k = 0; k < 40; k++) {
      a.href = "x-a:" + i++;
      a.click();
    }
    setTimeout(go, 5);
  })();
});
</script></body>`;
const server = http.createServer((req, res) => {
  res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
  const page = { "/flood": FLOOD, "/log": LOG, "/scheme": SCHEME }[req.url];
  res.end(page ?? "<!doctype html><title>Home</title>");
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const base = `http://127.0.0.1:${server.address().port}`;

const env = makeEnv();
const [site] = seedProjects(env, ["Site"]);
const label = `preview-${site.id}`;
const program = await startProgram(env);
const s = program.s;
try {
  const main = await s.handle();
  const pid = await program.driver.browserPid();
  await s.invoke("open_preview", { url: base + "/home", title: "Site", projectId: site.id });
  const chrome = await s.switchToLabel(`${label}-chrome`);
  const timed = async () => {
    await s.switchTo(main);
    const t0 = performance.now();
    await s.invoke("list_projects");
    return performance.now() - t0;
  };
  const floor = [];
  for (let i = 0; i < 20; i++) floor.push(await timed());
  await sleep(1000);
  const before = rssKb(pid);

  await s.switchTo(chrome);
  const { value: flood } = await s.invoke("preview_tab_open", { label, url: base + "/flood", projectId: site.id });
  let peak = before;
  const sampler = setInterval(() => (peak = Math.max(peak, rssKb(pid))), 100);
  const during = [];
  const end = Date.now() + SECONDS * 1000;
  while (Date.now() < end) {
    during.push(await timed());
    await sleep(250);
  }
  clearInterval(sampler);
  await s.switchTo(chrome);
  await s.invoke("preview_tab_close", { label, id: flood });
  await sleep(5000);
  const afterRss = rssKb(pid);
  console.log(`title flood, ${SECONDS} s: list_projects ${fmt(during)}; floor ${fmt(floor)}`);
  console.log(`  memory: ${(before / 1024).toFixed(0)} MB before (floor), peak ${(peak / 1024).toFixed(0)} MB, ` +
    `${(afterRss / 1024).toFixed(0)} MB 5 s after the page closed`);

  const logBefore = Buffer.byteLength(env.logText());
  const { value: log } = await s.invoke("preview_tab_open", { label, url: base + "/log", projectId: site.id });
  await waitFor(async () => ((await s.invoke("preview_tabs", { label })).value.some((t) => t.title === "Log") ? true : null), { what: "log page" });
  await sleep(SECONDS * 1000);
  const added = Buffer.byteLength(env.logText()) - logBefore;
  await s.invoke("preview_tab_close", { label, id: log });
  console.log(`log flood, ${SECONDS} s: ${added} bytes added to the log (floor: 0)`);

  await sleep(1000);
  const schemeBefore = rssKb(pid);
  const { value: scheme } = await s.invoke("preview_tab_open", { label, url: base + "/scheme", projectId: site.id });
  let schemePeak = schemeBefore;
  const schemeSampler = setInterval(() => (schemePeak = Math.max(schemePeak, rssKb(pid))), 100);
  const clicking = [];
  const schemeEnd = Date.now() + SECONDS * 1000;
  while (Date.now() < schemeEnd) {
    clicking.push(await timed());
    await sleep(250);
  }
  clearInterval(schemeSampler);
  await s.switchTo(chrome);
  await s.invoke("preview_tab_close", { label, id: scheme });
  console.log(`scheme flood, ${SECONDS} s: list_projects ${fmt(clicking)}; floor ${fmt(floor)}`);
  console.log(`  memory: ${(schemeBefore / 1024).toFixed(0)} MB before (floor), peak ${(schemePeak / 1024).toFixed(0)} MB`);
} finally {
  await program.stop();
  env.cleanup();
  server.close();
}
