// The launcher window, the bridge and the carried page under its policy.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { eventually, waitFor } from "../lib/webdriver.mjs";
import { makeEnv, pngPixel } from "../lib/env.mjs";
import { startProgram } from "../lib/program.mjs";

let env, program, s;

before(async () => {
  // A fake agent program, found through CLAUDE_CODE_EXECUTABLE.
  const fake = path.join(process.env.TMPDIR || "/tmp", `pm-fake-claude-${process.pid}`);
  fs.writeFileSync(fake, "#!/bin/sh\nexit 0\n", { mode: 0o755 });
  env = makeEnv({ CLAUDE_CODE_EXECUTABLE: fake });
  env.fake = fake;
  program = await startProgram(env, { ready: () => document.readyState === "complete" && !!window.__PM__ });
  s = program.s;
});

after(async () => {
  await program?.stop();
  fs.rmSync(env.fake, { force: true });
  env.cleanup();
});

test("the launcher is a frameless 860×660 window titled for the projects, painted dark", async () => {
  assert.equal(await s.label(), "launcher");
  await eventually(async () => {
    const rect = await s.rect();
    assert.deepEqual([rect.width, rect.height], [860, 660]);
    // No language chosen and no French locale: the page speaks English, and the title with it.
    assert.deepEqual(await s.invoke("plugin:window|title"), { value: "pellow-marsk — projects" });
  });
  assert.deepEqual(await s.invoke("plugin:window|is_decorated"), { value: false });
  fs.mkdirSync(path.join(import.meta.dirname, "..", "out"), { recursive: true });
  // The page paints some time after its load: shots are taken until one shows it.
  await eventually(async () => {
    const png = await s.screenshot();
    fs.writeFileSync(path.join(import.meta.dirname, "..", "out", "launcher.png"), png);
    // The window's own background, below the title bar and away from the onboarding card.
    assert.deepEqual(pngPixel(png, 10, 600), [14, 14, 14]);
  });
});

test("commands answer through the bridge, unknown ones are rejected", async () => {
  assert.deepEqual(await s.invoke("list_projects"), { value: [] });
  assert.deepEqual(await s.invoke("no_such_command"), { error: "Command no_such_command not found" });
  assert.deepEqual(await s.invoke("open_project", { currentLabel: "launcher" }), {
    error: "invalid args `id` for command `open_project`: command open_project missing required key id",
  });
  // The shell's own commands: allowed and answered, allowed but not offered here, refused.
  assert.deepEqual(await s.invoke("plugin:window|is_maximized"), { value: false });
  assert.deepEqual(await s.invoke("plugin:window|set_title", { title: "Site — pellow-marsk" }), { value: null });
  assert.deepEqual(await s.invoke("plugin:window|title"), { value: "Site — pellow-marsk" });
  assert.match((await s.invoke("plugin:window|cursor_position")).error, /not supported/);
  for (const refused of ["plugin:window|set_effects", "plugin:dialog|open", "plugin:opener|open_url", "plugin:nope"])
    assert.deepEqual(await s.invoke(refused), { error: `${refused} not allowed` });
});

test("about reports the version, the agent program and the real Node", async () => {
  const r = await s.invoke("about");
  assert.equal(r.value.version, "0.4.11");
  assert.deepEqual(r.value.claude, { ok: true, detail: env.fake, fix: "" });
  assert.equal(r.value.node.ok, true);
  assert.match(r.value.node.detail, /^v\d+\.\d+\.\d+ — \/.*node$/);
  // Members in their declared order (read in the page: the driver's transport sorts keys).
  const keys = await s.executeAsync(() => window.__PM__.invoke("about").then((a) => [Object.keys(a), Object.keys(a.node)]));
  assert.deepEqual(keys.value, [["version", "claude", "node", "signin", "history"], ["ok", "detail", "fix"]]);
});

test("each HTML response has a fresh nonce and the policy lists exactly the page's script hashes", async () => {
  const r = await s.executeAsync(async () => {
    const get = async (p) => {
      const res = await fetch(p);
      return { csp: res.headers.get("content-security-policy"), type: res.headers.get("content-type"), text: await res.text() };
    };
    return [await get("/index.html"), await get("/index.html"), await get("/no/such/page"), await get("/")];
  });
  const [a, b, fallback, bare] = r.value;
  const nonce = (x) => /<style nonce="(\d+)">/.exec(x.text)?.[1];
  assert.ok(nonce(a) && nonce(b) && nonce(a) !== nonce(b));
  assert.ok(!a.text.includes("__PM_STYLE_NONCE__"));
  assert.ok(a.csp.includes(`'nonce-${nonce(a)}'`));
  const scriptSrc = a.csp.split("; ").find((d) => d.startsWith("script-src "));
  // Every script file of the built page (the launcher's and the views fetched after it) and the
  // document's one inline script.
  const dist = path.join(import.meta.dirname, "..", "..", "ui", "dist");
  const files = fs.readdirSync(path.join(dist, "assets")).filter((f) => f.endsWith(".js"));
  const expected = [
    ...files.map((f) => `'sha256-${crypto.createHash("sha256").update(fs.readFileSync(path.join(dist, "assets", f))).digest("base64")}'`),
    ...fs.readFileSync(path.join(dist, "inline-script-hashes.txt"), "utf8").split("\n").filter(Boolean).map((h) => `'${h}'`),
  ];
  assert.ok(files.length > 1);
  assert.deepEqual(scriptSrc.match(/'sha256-[A-Za-z0-9+/=]+'/g).sort(), expected.sort());
  assert.ok(scriptSrc.startsWith("script-src 'self' "));
  assert.match(a.csp, /style-src 'self' 'unsafe-inline' 'nonce-\d+'/);
  for (const doc of [fallback, bare]) {
    assert.match(doc.type, /^text\/html/);
    assert.ok(doc.text.includes('<div id="root">') && doc.csp);
  }
});

test("an inline script outside the hash table does not run", async () => {
  const r = await s.executeAsync(
    () =>
      new Promise((resolve) => {
        let violated = null;
        // The report comes as a task of its own, the later the busier the machine: answered when it
        // comes (or, without one, well past when it would have).
        const done = () => resolve({ ran: window.__injected === true, violated });
        document.addEventListener("securitypolicyviolation", (e) => {
          violated = e.violatedDirective;
          done();
        });
        const el = document.createElement("script");
        el.textContent = "window.__injected = true";
        document.head.appendChild(el);
        setTimeout(done, 20000);
      }),
  );
  assert.deepEqual(r.value, { ran: false, violated: "script-src-elem" });
});

test("a page error after start-up reaches the log and leaves the page as it is", async () => {
  await s.execute(() => setTimeout(() => { throw new Error("boom after start"); }, 0));
  await waitFor(() => /\[app_lib::windows\]\[ERROR\] \[webview launcher\] uncaught error after start-up :: .*boom after start/.test(env.logText()),
    { what: "the error in the log" });
  assert.equal(await s.execute(() => getComputedStyle(document.getElementById("boot-error")).display), "none");
  assert.ok(await s.execute(() => document.getElementById("root").childElementCount > 0));
});

test("a page served from http://127.0.0.1 in a view of the program has no bridge", async () => {
  const srv = http.createServer((q, res) => res.end("<!doctype html><title>outside</title><p>outside</p>"));
  await new Promise((r) => srv.listen(0, "127.0.0.1", r));
  try {
    await s.navigate(`http://127.0.0.1:${srv.address().port}/`);
    assert.equal(await s.execute(() => typeof window.__PM__), "undefined");
    // Even the raw message handler refuses it.
    const raw = await s.executeAsync(() =>
      window.webkit.messageHandlers.pm.postMessage(JSON.stringify({ cmd: "list_projects", args: {} })));
    assert.deepEqual(JSON.parse(raw.value), { err: "commands are not available to this page" });
  } finally {
    srv.close();
  }
  await s.navigate("pm://localhost/index.html");
  assert.deepEqual(await s.invoke("list_projects"), { value: [] });
});
