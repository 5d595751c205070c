// Starting and stopping the program for a test: WebKitWebDriver with the run's environment
// (see makeEnv), one session on the program, and a wait for its page.
import fs from "node:fs";
import { binary } from "./env.mjs";
import { Driver, KEY, waitFor } from "./webdriver.mjs";

// Starts the program with `env` (its own copy of the program when `env.binary` is set; as `user`,
// {uid, gid}, when given) and waits until `ready` holds in its page. A start that fails
// half-way stops what it started. `stop` ends the session and the driver; the folders stay
// for the caller's clean-up, so that a later run can start over the same ones.
export async function startProgram(env, { ready = () => !!window.__PM__, what = "page", program = env.binary ?? binary, user } = {}) {
  const driver = await Driver.start(env.vars, user);
  let s;
  try {
    s = await driver.newSession(program);
    // A start's length grows with the machine's load (the program, its web process, the page):
    // two minutes only bounds a start that never comes.
    await waitFor(() => s.execute(ready), { what, timeout: 120000 });
  } catch (err) {
    await s?.close();
    await driver.stop();
    throw err;
  }
  return {
    driver,
    s,
    stop: async () => {
      await s.close();
      await driver.stop();
    },
  };
}

// SIGKILL, as an out-of-memory kill or a power cut would end it: no exit path runs. The session
// and the driver are ended after it.
export async function killProgram(program) {
  const pid = await program.driver.browserPid();
  if (!pid) throw new Error("the program is not running");
  process.kill(pid, "SIGKILL");
  await program.stop().catch(() => {});
}

// From a launcher, opens the project's window on its board and waits for the workshop.
export async function openBoard(s, projectId) {
  await s.execute((id) => localStorage.setItem(`mode:${id}`, "board"), projectId);
  await s.click(`[data-testid="project-${projectId}"]`);
  await waitFor(() => s.execute(() => !!document.querySelector(".ws-board")), { what: "workshop" });
}

// Puts the text in the message box as typing would (line breaks included) and sends it.
export async function sendMessage(s, message, input = '[data-testid="conversation-input"]') {
  await s.execute(
    (t, css) => {
      const el = document.querySelector(css);
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(el, t);
      el.dispatchEvent(new Event("input", { bubbles: true }));
    },
    message,
    input,
  );
  await s.type(input, KEY.enter);
}

// The board's own view of the main conversation: its footer button shows it in place of the board.
export async function showConversation(s) {
  await waitFor(
    () =>
      s.execute(() => {
        if (document.querySelector('[data-testid="main-conversation"]')) return true;
        [...document.querySelectorAll(".ws-footer button")].find((b) => b.textContent === "Conversation")?.click();
        return false;
      }),
    { what: "conversation" },
  );
}

// The resident memory of a process in KiB (0 once it is gone).
export function rssKb(pid) {
  try {
    return Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, "utf8"))[1]);
  } catch {
    return 0;
  }
}

// The web processes a browser process (the driver's `browserPid()`) started, by pid.
export function webProcesses(pid) {
  const out = [];
  for (const n of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(n)) continue;
    try {
      const st = fs.readFileSync(`/proc/${n}/stat`, "utf8");
      const ppid = Number(st.slice(st.lastIndexOf(")") + 2).split(" ")[1]);
      if (ppid === pid && fs.readFileSync(`/proc/${n}/comm`, "utf8").startsWith("WebKitWebProces")) out.push(Number(n));
    } catch {}
  }
  return out.sort((a, b) => a - b);
}

// Sets the window's inner width by adjusting for the frame the window manager adds; answers the
// width it got (a width under the window's minimum stays at the minimum).
export async function setInnerWidth(s, width) {
  for (let i = 0; i < 6; i++) {
    const now = await s.execute(() => window.innerWidth);
    if (now === width) return now;
    const rect = await s.rect();
    await s.cmd("POST", "/window/rect", { width: Math.max(1, rect.width + (width - now)), height: rect.height });
    // The window manager's resize reaches the page later on a busy machine: wait until the page
    // sees another width (a resize it refuses leaves the width as it was, and the next round asks again).
    await waitFor(async () => (await s.execute(() => window.innerWidth)) !== now, { what: "the page's new width", timeout: 5000 }).catch(() => {});
  }
  return s.execute(() => window.innerWidth);
}

// The microphone: a tone from Web Audio in place of the device, for the page on `s`. Set on the
// prototype, as the page may make its MediaDevices object anew.
export function fakeMicrophone(s) {
  return s.execute(() => {
    const md = window.MediaDevices ? MediaDevices.prototype : {};
    md.getUserMedia = async () => {
      const ctx = new AudioContext();
      const osc = ctx.createOscillator();
      const dest = ctx.createMediaStreamDestination();
      osc.connect(dest);
      osc.start();
      window.__tone = ctx;
      return dest.stream;
    };
    if (!navigator.mediaDevices) Object.defineProperty(navigator, "mediaDevices", { value: { getUserMedia: md.getUserMedia }, configurable: true });
  });
}
