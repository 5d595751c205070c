// Services, the bottom bar and the environment editor in the real program, with real
// children: a development server that answers late, a failing build printing coloured
// output, Ctrl+ù, an env file saved byte for byte with a running service to restart, two
// services sharing a lock, a missing node_modules installed by a stand-in npm, and a folder
// of its own under git for the env editor's masking and its tracked-file notice.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { KEY, eventually, freePort, sleep, waitFor } from "../lib/webdriver.mjs";
import { makeEnv, seedProjects } from "../lib/env.mjs";
import { startProgram } from "../lib/program.mjs";
import * as shots from "../lib/screens.mjs";

const out = path.join(import.meta.dirname, "..", "out");
let env, program, s, site, port, slowPort, opened;

const text = (css) => s.execute((c) => document.querySelector(c)?.textContent ?? null, css);
const attr = (css, name) => s.execute((c, n) => document.querySelector(c)?.getAttribute(n) ?? null, css, name);
// Row buttons show on hover only: pressed through the page, as a pointer over the row would.
const press = (css) => s.execute((c) => document.querySelector(c).click(), css);
const row = (id) => `[data-testid="sv-row-${id}"]`;
// A kind's tab of the panel, clicked once it is there (a theme change or a reload draws it anew).
const kindTab = (name) =>
  waitFor(
    () =>
      s.execute((n) => {
        const tab = [...document.querySelectorAll('[role="tab"]')].find((b) => b.textContent === n);
        tab?.click();
        return tab ? true : null;
      }, name),
    { what: `the ${name} tab` },
  );
const status = async (id) => {
  const list = (await s.invoke("services_read", { projectId: site.id })).value;
  const answer = await s.invoke("services_status", { projectId: site.id, services: list.filter((x) => x.id === id) });
  return answer.value[0];
};

const screenshot = (name) => shots.screenshot(s, name);

const bothThemes = (name) => shots.bothThemes(s, name);

const BUILD = [
  "printf '\\033[1;32mCompiled\\033[0m 3 files in 1.2 s\\n'",
  "printf '\\033[31merror\\033[0m: red from the program\\n'",
  "printf 'error: plain, see https://x.test/a).\\n'",
  "printf 'at src/main.rs:12:5 \\033[38;5;196mwrong\\033[0m\\n'",
  "exit 2",
].join("; ");

// The folder "app": a Node project whose dependencies are not installed yet, in a repository of
// its own where the example env file is committed and the real one is not.
function makeApp() {
  const app = path.join(site.path, "app");
  fs.mkdirSync(app);
  fs.writeFileSync(path.join(app, "package.json"), '{ "name": "app", "version": "1.0.0", "dependencies": { "left-pad": "1.3.0" } }\n');
  fs.writeFileSync(path.join(app, "package-lock.json"), '{ "name": "app", "lockfileVersion": 3, "packages": {} }\n');
  fs.writeFileSync(path.join(app, ".env.example"), "SECRET=\n");
  fs.writeFileSync(path.join(app, ".env"), "SECRET=hunter2\n");
  const git = (...args) => execFileSync("git", ["-c", "user.name=Ada", "-c", "user.email=ada@example.com", ...args], { cwd: app, stdio: "ignore" });
  git("init", "-q");
  git("add", ".env.example", "package.json");
  git("commit", "-q", "-m", "start");
  // A stand-in for npm, first on the program's PATH: installs nothing but the folder npm would leave.
  const bin = path.join(env.dir, "bin");
  fs.mkdirSync(bin);
  fs.writeFileSync(path.join(bin, "npm"), "#!/bin/sh\nsleep 3\nmkdir -p node_modules\nexit 0\n", { mode: 0o755 });
  env.vars.PATH = `${bin}:${process.env.PATH}`;
}

before(async () => {
  env = makeEnv();
  [site] = seedProjects(env, ["Demo"]);
  fs.writeFileSync(path.join(env.config, "prefs.json"), JSON.stringify({ personName: "Ada" }));
  makeApp();
  opened = path.join(env.dir, "opened.jsonl");
  env.vars.PM_TEST_OPENER = opened;
  port = await freePort();
  slowPort = await freePort();
  program = await startProgram(env, { ready: () => !!document.querySelector('[data-testid="launcher"]'), what: "launcher" });
  s = program.s;
  const services = [
    { id: "web", name: "Web", dir: "", command: `sleep 2; exec python3 -u -m http.server ${port} --bind 127.0.0.1`, port, description: "", kind: "service", locks: [] },
    { id: "build", name: "Build", dir: "", command: BUILD, port: null, description: "", kind: "build", locks: [] },
    // For the screenshot of every row state: never started, never answering, crashed.
    { id: "idle", name: "Idle", dir: "", command: "sleep 100", port: null, description: "", kind: "service", locks: [] },
    { id: "slow", name: "Slow", dir: "", command: "exec sleep 100", port: slowPort, description: "", kind: "service", locks: [] },
    { id: "crash", name: "Crash", dir: "", command: "echo boom; exit 3", port: null, description: "", kind: "service", locks: [] },
    { id: "a", name: "A", dir: "", command: "exec sleep 100", port: null, description: "", kind: "service", locks: ["target"] },
    { id: "b", name: "B", dir: "", command: "exec sleep 100", port: null, description: "", kind: "service", locks: ["target"] },
    { id: "app", name: "App", dir: "app", command: "exec sleep 100", port: null, description: "", kind: "service", locks: [] },
  ];
  assert.deepEqual(await s.invoke("services_write", { projectId: site.id, services }), { value: null });
  await s.execute((id) => localStorage.setItem(`mode:${id}`, "board"), site.id);
  await s.click(`[data-testid="project-${site.id}"]`);
  await waitFor(() => s.execute(() => !!document.querySelector(".ws-board")), { what: "workshop" });
  fs.mkdirSync(out, { recursive: true });
});

after(async () => {
  if (s && site) {
    for (const id of ["web", "build", "slow", "a", "b"]) await s.invoke("service_stop", { projectId: site.id, serviceId: id }).catch(() => {});
  }
  await program?.stop();
  env?.cleanup();
});

test("a development server waits for its port, then offers to open it", async () => {
  await waitFor(() => s.execute((c) => !!document.querySelector(c), row("web")), { what: "Web row" });
  assert.equal(await attr(row("web"), "data-state"), "off");
  await s.click(`${row("web")} [data-testid="sv-power"]`);
  await waitFor(async () => (await attr(row("web"), "data-state")) === "wait", { what: "wait" });
  assert.equal(await attr(`${row("web")} [data-testid="sv-open"]`, "title"), "The server hasn't answered yet");
  // A service's start grows with the machine's load.
  await waitFor(async () => (await attr(row("web"), "data-state")) === "on", { what: "on", timeout: 60000 });
  assert.equal(await text(`${row("web")} [data-testid="sv-port"]`), `:${port}`);
  assert.equal(await attr(`${row("web")} [data-testid="sv-open"]`, "title"), `Open localhost:${port}`);
});

test("a failing build shows its verdict, and its output keeps the program's colours", async () => {
  await kindTab("Build");
  await waitFor(() => s.execute((c) => !!document.querySelector(c), row("build")), { what: "Build row" });
  await s.click(`${row("build")} [data-testid="sv-power"]`);
  await waitFor(async () => (await text(`${row("build")} [data-testid="sv-verdict"]`)) === "Failed · code 2", { what: "verdict" });
  assert.equal(await attr(row("build"), "data-state"), "err");

  await press(`${row("build")} [data-testid="sv-output"]`);
  await waitFor(() => s.execute(() => document.querySelectorAll('[data-testid="log-body"] .log-line').length >= 4), { what: "output" });
  // Read and highlighted by JavaScriptCore in the real web view, the lines as they are drawn.
  await eventually(async () => {
    const drawn = await s.execute(() => {
      const lines = [...document.querySelectorAll('[data-testid="log-body"] .log-line')];
      const find = (t) => lines.find((l) => l.textContent.includes(t));
      const red = find("red from the program").firstElementChild;
      return {
        compiled: find("Compiled").querySelector("span").style.fontWeight,
        num: find("Compiled").querySelector(".lm-num")?.textContent,
        redColour: red.style.color,
        redMarked: !!red.querySelector(".lm-bad"),
        plainMarked: find("plain").querySelector(".lm-bad")?.textContent,
        link: find("plain").querySelector("a.log-link")?.textContent,
        path: find("main.rs").querySelector(".lm-path")?.textContent,
        rgb: getComputedStyle(find("main.rs").querySelectorAll(":scope > span")[1]).color,
      };
    });
    assert.deepEqual(drawn, {
      compiled: "600",
      num: "1.2 s",
      redColour: "var(--ansi-red)",
      redMarked: false,
      plainMarked: "error",
      link: "https://x.test/a",
      path: "src/main.rs:12:5",
      rgb: "rgb(255, 0, 0)",
    });
  });
  await bothThemes("services-bar");
});

test("View output on the shown tab hides the bar; Ctrl+ù shows it again", async () => {
  const shown = () => s.execute(() => !!document.querySelector('[data-testid="bottom-bar"]'));
  assert.equal(await shown(), true);
  await press(`${row("build")} [data-testid="sv-output"]`);
  await waitFor(async () => !(await shown()), { what: "bar hidden" });
  // The key beside Enter on a French keyboard ("ù"), here its physical code, Quote.
  await s.chord(KEY.ctrl, "'");
  await waitFor(shown, { what: "bar shown by Ctrl+ù" });
  await s.chord(KEY.ctrl, "'");
  await waitFor(async () => !(await shown()), { what: "bar hidden by Ctrl+ù" });
});

test("a run started through the bridge shows under Commands, and its output in a tab of its own", async () => {
  await s.chord(KEY.ctrl, "'");
  const run = (await s.invoke("run_start", { projectId: site.id, name: "say hi", command: "echo hi from the run", wait: true })).value;
  assert.match(run.id, /^run-/);
  const entry = `[data-testid="bb-entry-${run.id}"]`;
  await waitFor(() => s.execute((c) => !!document.querySelector(c), entry), { what: "run entry" });
  assert.equal(
    await s.execute((c) => document.querySelector(c).closest(".bb-group").querySelector(".bb-group-title").textContent, entry),
    "Commands",
  );
  // Below the services in the side list: WebKitWebDriver does not scroll a nested list for a click.
  await s.execute((c) => document.querySelector(c).scrollIntoView({ block: "nearest" }), entry);
  await s.click(entry);
  await waitFor(async () => (await text('[data-testid="log-body"]'))?.includes("hi from the run"), { what: "run output" });
  await s.chord(KEY.ctrl, "'");
});

test("the environment editor saves byte for byte and offers to restart the running service", async () => {
  const file = path.join(site.path, ".env");
  fs.writeFileSync(file, "FOO=bar\r\n# BAZ=1\r\nexport KEY='a b'\r\n");
  await kindTab("Dev");
  await s.contextClick(`${row("web")} .sv-name`);
  await s.click('[data-testid="sv-menu-env"]');
  await waitFor(() => s.execute(() => document.querySelectorAll('[data-testid="env-row"]').length === 3), { what: "rows" });
  const types = await s.execute(() => [...document.querySelectorAll('[data-testid="env-value"]')].map((i) => i.type));
  assert.deepEqual(types, ["password", "password", "password"]);
  await bothThemes("env-editor");
  // The value field is React's: set it the way typing does.
  await s.execute(() => {
    const input = document.querySelector('[data-testid="env-value"]');
    const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
    set.call(input, "x y");
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
  await s.click('[data-testid="env-save"]');
  await waitFor(() => s.execute(() => !!document.querySelector('[data-testid="env-stale"]')), { what: "stale line" });
  await eventually(() => assert.equal(fs.readFileSync(file, "utf8"), "FOO=\"x y\"\n# BAZ=1\nexport KEY='a b'\n"));
  assert.match(await text('[data-testid="env-stale"]'), /^Web won't pick this up until restarted\./);
  const before = (await status("web")).pid;
  await s.execute(() => [...document.querySelectorAll('[data-testid="env-stale"] button')].find((b) => b.textContent === "Restart Web").click());
  await waitFor(async () => {
    const st = await status("web");
    return st.running && st.pid !== before;
  }, { what: "new pid", timeout: 60000 });
  await s.execute(() => document.querySelector('.pm-modal [aria-label="Close"]').click());
});

test("the environment editor keeps quotes, backslashes and unicode, refuses keys it cannot write, and renames", async () => {
  const file = path.join(site.path, ".env");
  fs.writeFileSync(file, 'GREETING="say \\"hi\\""\r\nSINGLE=\'one\'\r\n# OFF=1\r\nURL=http://x/?a=b#frag\r\nUNI=héllo ✓\r\nPATHS="C:\\\\tmp"\r\n');
  const values = () => s.execute(() => [...document.querySelectorAll('[data-testid="env-value"]')].map((i) => i.value));
  const keys = () => s.execute(() => [...document.querySelectorAll('[data-testid="env-row"] .env-key')].map((i) => i.value));
  const chip = () => text('.env-file.on [data-testid="env-count"]');
  // React's inputs: set the way typing does.
  const type = (css, index, value) =>
    s.execute((c, i, v) => {
      const input = document.querySelectorAll(c)[i];
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(input, v);
      input.dispatchEvent(new Event("input", { bubbles: true }));
    }, css, index, value);
  const saveDisabled = () => s.execute(() => document.querySelector('[data-testid="env-save"]').disabled);
  const open = async (rows) => {
    await s.contextClick(`${row("idle")} .sv-name`);
    await s.click('[data-testid="sv-menu-env"]');
    await waitFor(() => s.execute((n) => document.querySelectorAll('[data-testid="env-row"]').length === n, rows), { what: "rows" });
  };
  await kindTab("Dev");
  await open(6);
  assert.deepEqual(await values(), ['say "hi"', "one", "1", "http://x/?a=b#frag", "héllo ✓", "C:\\tmp"]);
  assert.equal(await chip(), "6");

  // Keys the file cannot hold are refused beside their row, and nothing is written meanwhile.
  await type(".env-key", 1, "SINGLE-RENAMED");
  await type('[data-testid="env-value"]', 1, "two");
  await s.execute(() => [...document.querySelectorAll(".env-rows > button")].at(-1).click());
  await type(".env-key", 6, "CLÉ");
  await type('[data-testid="env-value"]', 6, "x");
  await eventually(async () => {
    const refused = await s.execute(() => [...document.querySelectorAll('[data-testid="env-refused"]')].map((e) => e.textContent));
    assert.deepEqual(refused, [
      "“SINGLE-RENAMED” can't be written: a name is letters, digits and _ (ASCII), not starting with a digit.",
      "“CLÉ” can't be written: a name is letters, digits and _ (ASCII), not starting with a digit.",
    ]);
    assert.equal(await saveDisabled(), true);
    assert.equal(await chip(), "7");
  });

  // Mended: the rename keeps its edited value; the values go through byte for byte.
  await type(".env-key", 1, "SINGLE_RENAMED");
  await type(".env-key", 6, "CLE");
  await type('[data-testid="env-value"]', 0, 'say "hi" again');
  await eventually(async () => assert.equal(await saveDisabled(), false));
  await s.click('[data-testid="env-save"]');
  await waitFor(() => s.execute(() => !!document.querySelector(".env-saved")), { what: "saved" });
  await eventually(async () => {
    assert.equal(
      fs.readFileSync(file, "utf8"),
      'GREETING="say \\"hi\\" again"\nSINGLE_RENAMED="two"\n# OFF=1\nURL=http://x/?a=b#frag\nUNI=héllo ✓\nPATHS="C:\\\\tmp"\n\nCLE=x\n',
    );
    assert.deepEqual(await keys(), ["GREETING", "SINGLE_RENAMED", "OFF", "URL", "UNI", "PATHS", "CLE"]);
    assert.equal(await chip(), "7");
  });

  // Saved again and read again: no backslash grows.
  await type('[data-testid="env-value"]', 5, "C:\\tmp\\new");
  await s.click('[data-testid="env-save"]');
  await waitFor(() => fs.readFileSync(file, "utf8").includes("new") || null, { what: "second save" });
  await s.execute(() => document.querySelector('.pm-modal [aria-label="Close"]').click());
  await open(7);
  await eventually(async () => assert.deepEqual(await values(), ['say "hi" again', "two", "1", "http://x/?a=b#frag", "héllo ✓", "C:\\tmp\\new", "x"]));
  await s.execute(() => document.querySelector('.pm-modal [aria-label="Close"]').click());
});

test("the environment editor reads values over several lines, escapes and comments as dotenv readers do", async () => {
  const file = path.join(site.path, ".env");
  fs.writeFileSync(file, 'MULTI="line1\nline2"\nNL="line1\\nline2"\nTRAIL="x" # note\n');
  await kindTab("Dev");
  await s.contextClick(`${row("idle")} .sv-name`);
  await s.click('[data-testid="sv-menu-env"]');
  await waitFor(() => s.execute(() => document.querySelectorAll('[data-testid="env-row"]').length === 3), { what: "rows" });
  const fields = () =>
    s.execute(() => [...document.querySelectorAll('[data-testid="env-value"]')].map((i) => [i.tagName.toLowerCase(), i.value]));
  // The value over two lines is in a field of several lines: its line break stays.
  assert.deepEqual(await fields(), [
    ["textarea", "line1\nline2"],
    ["textarea", "line1\nline2"],
    ["input", "x"],
  ]);
  await s.execute(() => {
    const set = (el, v) => {
      const proto = el.tagName === "TEXTAREA" ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
      Object.getOwnPropertyDescriptor(proto, "value").set.call(el, v);
      el.dispatchEvent(new Event("input", { bubbles: true }));
    };
    const [multi, nl, trail] = document.querySelectorAll('[data-testid="env-value"]');
    set(multi, multi.value + "!");
    set(nl, nl.value + "!");
    set(trail, "y");
  });
  await s.click('[data-testid="env-save"]');
  await waitFor(() => s.execute(() => !!document.querySelector(".env-saved")), { what: "saved" });
  await eventually(() => assert.equal(fs.readFileSync(file, "utf8"), 'MULTI="line1\nline2!"\nNL="line1\\nline2!"\nTRAIL="y" # note\n'));
  await s.execute(() => document.querySelector('.pm-modal [aria-label="Close"]').click());
});

test("a service waits while another holds its lock, and starts once the holder stops", async () => {
  const notice = () => text(`${row("b")} [data-testid="sv-notice"]`);
  await s.click(`${row("a")} [data-testid="sv-power"]`);
  await waitFor(async () => (await status("a")).running, { what: "A running" });
  await s.click(`${row("b")} [data-testid="sv-power"]`);
  await waitFor(async () => (await notice()) === "Waiting: “A” holds target.", { what: "blocked notice" });
  assert.equal((await status("b")).running, false);
  await s.click(`${row("a")} [data-testid="sv-power"]`);
  await waitFor(async () => !(await status("a")).running, { what: "A stopped" });
  // B starts by itself, as its notice promised.
  await waitFor(async () => (await status("b")).running, { what: "B running" });
  await waitFor(async () => (await notice()) === null, { what: "notice gone" });
  await s.click(`${row("b")} [data-testid="sv-power"]`);
  await waitFor(async () => !(await status("b")).running, { what: "B stopped" });
});

test("missing dependencies: Install runs the package manager and the notice goes once it succeeds", async () => {
  const install = `${row("app")} [data-testid="sv-install"]`;
  await waitFor(async () => (await text(install))?.includes("missing dependencies"), { what: "missing dependencies" });
  assert.equal(await text(`${install} .pill`), "npm install");
  await s.execute((c) => [...document.querySelectorAll(`${c} button`)].find((b) => b.textContent === "Install").click(), install);
  await waitFor(async () => (await text(install))?.includes("installing…"), { what: "installing" });
  assert.equal(await s.execute((c) => [...document.querySelectorAll(`${c} button`)].length, install), 0);
  await waitFor(async () => (await text(install)) === null, { what: "notice gone", timeout: 60000 });
  assert.ok(fs.existsSync(path.join(site.path, "app", "node_modules")));
});

test("the environment editor masks values until revealed, and says when a file is tracked by git", async () => {
  await s.contextClick(`${row("app")} .sv-name`);
  await s.click('[data-testid="sv-menu-env"]');
  await waitFor(() => s.execute(() => document.querySelectorAll('[data-testid="env-row"]').length === 1), { what: ".env rows" });
  const value = () => s.execute(() => {
    const input = document.querySelector('[data-testid="env-value"]');
    return { type: input.type, value: input.value };
  });
  assert.deepEqual(await value(), { type: "password", value: "hunter2" });
  assert.equal(await s.execute(() => !!document.querySelector('[data-testid="env-tracked"]')), false);
  await s.click('[data-testid="env-row"] button[aria-label="Reveal"]');
  await waitFor(async () => (await value()).type === "text", { what: "revealed" });
  assert.deepEqual(await value(), { type: "text", value: "hunter2" });
  assert.ok(await s.execute(() => !!document.querySelector('[data-testid="env-row"] button[aria-label="Hide"]')));
  await s.execute(() => [...document.querySelectorAll(".env-file")].find((b) => b.textContent.startsWith(".env.example")).click());
  await waitFor(async () => (await text('[data-testid="env-tracked"]')) === ".env.example is tracked by git.", { what: "tracked notice" });
  await s.execute(() => document.querySelector('.pm-modal [aria-label="Close"]').click());
});

test("a stopped server double-clicked with the external browser: started, then opened once", async () => {
  assert.deepEqual(await s.invoke("settings_write", { projectId: site.id, key: "browser", value: "external" }), { value: null });
  await s.invoke("service_stop", { projectId: site.id, serviceId: "web" });
  await waitFor(async () => (await attr(row("web"), "data-state")) === "off", { what: "Web off" });
  await s.execute((c) => document.querySelector(c).scrollIntoView({ block: "nearest" }), `${row("web")} .sv-body`);
  const body = await s.find(`${row("web")} .sv-body`);
  const click = [{ type: "pointerDown", button: 0 }, { type: "pointerUp", button: 0 }];
  await s.cmd("POST", "/actions", {
    actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: [{ type: "pointerMove", origin: { "element-6066-11e4-a52e-4f735466cecf": body }, x: 0, y: 0 }, ...click, ...click] }],
  });
  await s.cmd("DELETE", "/actions");
  const lines = () => (fs.existsSync(opened) ? fs.readFileSync(opened, "utf8").trim().split("\n").map((l) => JSON.parse(l)) : []);
  await waitFor(() => lines().length > 0, { what: "opened", timeout: 60000 });
  assert.equal((await status("web")).running, true);
  await sleep(1500); // a second opening would come within the next poll
  assert.deepEqual(lines(), [{ open: `http://localhost:${port}` }]);
});

test("a services.json turned into a folder: saving an edit shows the error and keeps the editor", async () => {
  const json = path.join(site.path, ".pellow-marsk", "services.json");
  fs.rmSync(json);
  fs.mkdirSync(json);
  await s.contextClick(`${row("web")} .sv-name`);
  await s.click('[data-testid="sv-menu-edit"]');
  await waitFor(() => s.execute(() => !!document.querySelector('[data-testid="se-description"]')), { what: "the service editor" });
  await s.execute(() => {
    const input = document.querySelector('[data-testid="se-description"]');
    const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
    set.call(input, "the site");
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
  await s.click('[data-testid="se-save"]');
  await waitFor(() => text('[data-testid="sv-error"]'), { what: "write error" });
  assert.ok(await s.execute(() => !!document.querySelector('[data-testid="service-edit"]')));
  await screenshot("services-write-error-dark.png");
  await s.execute(() => document.querySelector('.pm-modal [aria-label="Close"]').click());
  fs.rmdirSync(json);
});

test("screenshots: rows in every state, and the bar split in two with coloured output", async () => {
  await kindTab("Dev");
  for (const id of ["slow", "crash"]) await s.click(`${row(id)} [data-testid="sv-power"]`);
  await waitFor(async () => (await attr(row("crash"), "data-state")) === "err", { what: "crashed" });
  await waitFor(async () => (await attr(row("slow"), "data-state")) === "wait", { what: "waiting" });
  await waitFor(async () => (await attr(row("web"), "data-state")) === "on", { what: "Web on", timeout: 60000 });
  const states = await s.execute(() => [...document.querySelectorAll('[data-testid^="sv-row-"]')].map((r) => r.getAttribute("data-state")));
  for (const st of ["off", "wait", "on", "err"]) assert.ok(states.includes(st), `${st} in ${states}`);
  // The pointer away from the rows: a hovered row shows its buttons in place of its dot.
  await s.cmd("POST", "/actions", { actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: [{ type: "pointerMove", origin: "viewport", x: 5, y: 300 }] }] });
  await bothThemes("services-panel");
  // Build's coloured output in the bar, split in two.
  await kindTab("Build");
  // View output shows the bar, or hides it when it already shows that output: pressed with the
  // bar hidden, it shows it.
  const bar = () => s.execute(() => !!document.querySelector('[data-testid="bottom-bar"]'));
  if (await bar()) {
    await s.chord(KEY.ctrl, "'");
    await waitFor(async () => !(await bar()), { what: "bar hidden" });
  }
  await press(`${row("build")} [data-testid="sv-output"]`);
  await waitFor(() => s.execute(() => !!document.querySelector('[data-testid="log-body"]')), { what: "Build output" });
  await s.execute(() => document.querySelector('.bb-tools button[aria-label="Split in two"]').click());
  await waitFor(() => s.execute(() => document.querySelectorAll('[data-testid="log-body"]').length === 2), { what: "two panes" });
  await waitFor(() => s.execute(() => [...document.querySelectorAll('[data-testid="log-body"]')].every((b) => b.textContent.includes("Compiled"))), { what: "output in both" });
  await bothThemes("bar-split");
});
