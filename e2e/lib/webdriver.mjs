// A small WebDriver client over HTTP (fetch), enough to drive pellow-marsk through
// WebKitWebDriver: sessions, windows, scripts, navigation and screenshots.
import { spawn } from "node:child_process";
import net from "node:net";

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
    srv.on("error", reject);
  });
}

const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";
export const KEY = { ctrl: "\uE009", shift: "\uE008", alt: "\uE00A", enter: "\uE007", escape: "\uE00C" };

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// How long a wait on the page's state lasts by default (PM_E2E_WAIT_MS). A wait ends as soon as
// the state is there, so this only bounds how long a fault takes to show: on a machine busy with
// other work the program's answers come seconds late, and a short limit would read as a fault.
export const WAIT_MS = Number(process.env.PM_E2E_WAIT_MS) || 30000;

// Polls `fn` until it answers something true. An attempt still under way at the deadline does not
// hold the wait past it: the wait fails then, naming what it waited for.
// `report`, when given, describes the state seen when the wait ran out (what a page showed
// instead), so a failure under load says more than its name.
export async function waitFor(fn, { timeout = WAIT_MS, interval = 100, what = "condition", report } = {}) {
  const end = Date.now() + timeout;
  let last;
  const late = Symbol("late");
  while (Date.now() < end) {
    let timer;
    const deadline = new Promise((r) => (timer = setTimeout(() => r(late), Math.max(0, end - Date.now()))));
    try {
      const v = await Promise.race([Promise.resolve().then(fn), deadline]);
      if (v === late) {
        last = new Error(`its last check was still waiting for an answer after ${timeout} ms`);
        break;
      }
      if (v) return v;
    } catch (e) {
      last = e;
    } finally {
      clearTimeout(timer);
    }
    await sleep(interval);
  }
  let seen = "";
  if (report) {
    let timer;
    const silent = new Promise((r) => (timer = setTimeout(() => r("no answer"), 5000)));
    seen = await Promise.race([Promise.resolve().then(report), silent]).catch((e) => `unreadable: ${e.message}`);
    clearTimeout(timer);
    seen = ` (seen instead: ${typeof seen === "string" ? seen : JSON.stringify(seen)})`;
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ""}${seen}`);
}

// Runs `check` (reads and assertions) until it passes, and answers what it returned: the form for
// asserting on something that arrives after whatever the test waited on before. Past the limit
// the last failure is thrown as it was, so the message is the assertion's own.
export async function eventually(check, { timeout = WAIT_MS, interval = 100 } = {}) {
  const end = Date.now() + timeout;
  let failed = null; // the last attempt's failure, for when the limit cuts the next one short
  for (;;) {
    let timer;
    const late = new Promise((_, reject) => {
      timer = setTimeout(() => {
        const before = failed ? `; the attempt before failed with: ${failed.message}` : "";
        reject(Object.assign(new Error(`a check was still waiting for an answer after ${timeout} ms${before}`), { cause: failed }));
      }, Math.max(0, end - Date.now()));
    });
    try {
      return await Promise.race([Promise.resolve().then(check), late]);
    } catch (e) {
      if (Date.now() >= end) throw e;
      failed = e;
    } finally {
      clearTimeout(timer);
    }
    await sleep(interval);
  }
}

// The longest a single WebDriver command may take before it fails (PM_E2E_COMMAND_MS): a stuck
// command fails its test with its name instead of holding the whole run.
const COMMAND_MS = Number(process.env.PM_E2E_COMMAND_MS) || 120000;

const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};

// SIGTERM, then SIGKILL after 5 s; true when the process was still there.
async function endProcess(pid) {
  await sleep(200);
  if (!alive(pid)) return false;
  process.kill(pid, "SIGTERM");
  for (let i = 0; i < 50 && alive(pid); i++) await sleep(100);
  if (alive(pid)) process.kill(pid, "SIGKILL");
  return true;
}

export class Driver {
  // Starts WebKitWebDriver with the environment the program will inherit; `user` ({uid, gid}):
  // as that user, the program too.
  static async start(env, user = {}) {
    const port = await freePort();
    const proc = spawn("WebKitWebDriver", [`--port=${port}`], { env, stdio: ["ignore", "pipe", "pipe"], ...user });
    let output = "";
    proc.stdout.on("data", (d) => (output += d));
    proc.stderr.on("data", (d) => (output += d));
    const d = new Driver(`http://127.0.0.1:${port}`, proc);
    d.output = () => output;
    await waitFor(() => d.http("GET", "/status").then((r) => r.value && r.value.ready), { what: "WebKitWebDriver" });
    return d;
  }

  constructor(base, proc) {
    this.base = base;
    this.proc = proc;
  }

  async http(method, path, body) {
    let res;
    try {
      res = await fetch(this.base + path, {
        method,
        headers: body ? { "content-type": "application/json" } : {},
        body: body ? JSON.stringify(body) : undefined,
        signal: AbortSignal.timeout(COMMAND_MS),
      });
    } catch (e) {
      if (e.name === "TimeoutError") throw new Error(`${method} ${path}: no answer from WebKitWebDriver within ${COMMAND_MS} ms`);
      throw e;
    }
    const json = await res.json();
    if (!res.ok) {
      const err = new Error(`${method} ${path}: ${json.value?.error}: ${json.value?.message}`);
      err.webdriver = json.value;
      throw err;
    }
    return json;
  }

  async newSession(binary, args = ["--automation"]) {
    const r = await this.http("POST", "/session", {
      capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary, args } } },
    });
    return new Session(this, r.value.sessionId);
  }

  // The program's pid: WebKitWebDriver's child.
  async browserPid() {
    const fs = await import("node:fs");
    for (const name of fs.readdirSync("/proc")) {
      if (!/^\d+$/.test(name)) continue;
      try {
        const stat = fs.readFileSync(`/proc/${name}/stat`, "utf8");
        const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
        const comm = fs.readFileSync(`/proc/${name}/comm`, "utf8").trim();
        if (ppid === this.proc.pid && comm.startsWith("pellow-marsk")) return Number(name);
      } catch {}
    }
    return null;
  }

  // Ends the driver, then the program if the driver left it behind: an orphaned program keeps
  // the driver's output pipes open, and with them this test file's process.
  async stop() {
    const pid = await this.browserPid();
    if (this.proc.exitCode === null) {
      this.proc.kill("SIGTERM");
      await new Promise((r) => this.proc.once("exit", r));
    }
    if (pid && (await endProcess(pid))) console.error(`e2e: the program (pid ${pid}) outlived its session; ended it`);
    this.proc.stdout?.destroy();
    this.proc.stderr?.destroy();
  }
}

export class Session {
  constructor(driver, id) {
    this.driver = driver;
    this.id = id;
  }
  cmd(method, path, body) {
    return this.driver.http(method, `/session/${this.id}${path}`, body).then((r) => r.value);
  }
  execute(fn, ...args) {
    return this.cmd("POST", "/execute/sync", { script: `return (${fn}).apply(null, arguments)`, args });
  }
  // Runs an async function in the page and answers what it resolves with.
  executeAsync(fn, ...args) {
    const script = `const done = arguments[arguments.length - 1];
      Promise.resolve((${fn}).apply(null, Array.prototype.slice.call(arguments, 0, -1)))
        .then((value) => done({ value }), (error) => done({ error: typeof error === "string" ? error : String(error && error.message || error) }));`;
    return this.cmd("POST", "/execute/async", { script, args });
  }
  // Calls a command through the page's bridge: { value } or { error }.
  invoke(command, args = {}) {
    return this.executeAsync((c, a) => window.__PM__.invoke(c, a), command, args);
  }
  handles() {
    return this.cmd("GET", "/window/handles");
  }
  handle() {
    return this.cmd("GET", "/window");
  }
  switchTo(handle) {
    return this.cmd("POST", "/window", { handle });
  }
  rect() {
    return this.cmd("GET", "/window/rect");
  }
  navigate(url) {
    return this.cmd("POST", "/url", { url });
  }
  url() {
    return this.cmd("GET", "/url");
  }
  async screenshot() {
    return Buffer.from(await this.cmd("GET", "/screenshot"), "base64");
  }
  close() {
    return this.driver.http("DELETE", `/session/${this.id}`).catch(() => {});
  }
  // Elements: found by CSS selector, clicked and typed into as a user would.
  async find(css) {
    const r = await this.cmd("POST", "/element", { using: "css selector", value: css });
    return r[ELEMENT];
  }
  // A node the page replaced between the find and the press (a re-render) is found again, as a
  // user's second look would find it.
  async click(css) {
    for (let tries = 1; ; tries++) {
      const id = await waitFor(() => this.find(css), { what: css });
      try {
        return await this.cmd("POST", `/element/${id}/click`, {});
      } catch (e) {
        if (tries >= 3 || e.webdriver?.error !== "stale element reference") throw e;
      }
    }
  }
  async type(css, text) {
    const id = await waitFor(() => this.find(css), { what: css });
    await this.cmd("POST", `/element/${id}/value`, { text });
  }
  // Pastes a text at the end of an editor, as the clipboard would (the keyboard under Xvfb
  // types no shifted characters).
  pasteAtEnd(css, text) {
    return this.execute(
      (c, t) => {
        const el = document.querySelector(c);
        el.focus();
        const r = document.createRange();
        r.selectNodeContents(el);
        r.collapse(false);
        getSelection().removeAllRanges();
        getSelection().addRange(r);
        const data = new DataTransfer();
        data.setData("text/plain", t);
        el.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
      },
      css,
      text,
    );
  }
  // A real right-click in the middle of the element. WebKitWebDriver reports the release of
  // the right button as a left one and follows it with a click, so the button is released
  // away from the element, at the window's left edge, where that click lands on nothing.
  async contextClick(css) {
    const id = await waitFor(() => this.find(css), { what: css });
    // Scrolled into view first, and the scroll let pass: a menu closes when the page scrolls.
    const { value: height } = await this.executeAsync((c) => {
      document.querySelector(c).scrollIntoView({ block: "center" });
      return new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(window.innerHeight))));
    }, css);
    const pointer = [
      { type: "pointerMove", origin: { [ELEMENT]: id }, x: 0, y: 0 },
      { type: "pointerDown", button: 2 },
      { type: "pointerMove", origin: "viewport", x: 1, y: Math.round(height * 0.9) },
      { type: "pointerUp", button: 2 },
    ];
    await this.cmd("POST", "/actions", { actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: pointer }] });
    await this.cmd("DELETE", "/actions");
  }
  // Real key events through the actions API: a chord presses keys in order and releases
  // them in reverse (KEY.ctrl, KEY.shift, "n").
  async chord(...keys) {
    const actions = [...keys.map((value) => ({ type: "keyDown", value })), ...keys.reverse().map((value) => ({ type: "keyUp", value }))];
    await this.cmd("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions }] });
    await this.cmd("DELETE", "/actions");
  }
  // The label of the window the session is on.
  label() {
    return this.execute(() => (window.__PM__ ? window.__PM__.label : null));
  }
  // Switches to the window whose page has that label.
  async switchToLabel(label) {
    return waitFor(async () => {
      for (const h of await this.handles()) {
        await this.switchTo(h);
        if ((await this.label()) === label) return h;
      }
      return null;
    }, { what: `window ${label}` });
  }
}
