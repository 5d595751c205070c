// Start and exit: the running marker, the exit sequence on the last window's close, the warning
// after a killed run, and the window state kept across runs.
import { after, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { eventually, waitFor } from "../lib/webdriver.mjs";
import { makeEnv } from "../lib/env.mjs";
import { startProgram } from "../lib/program.mjs";

const env = makeEnv();
after(() => env.cleanup());

const alive = (pid) => fs.existsSync(`/proc/${pid}`) && !/\) Z /.test(fs.readFileSync(`/proc/${pid}/stat`, "utf8"));

// Every run starts over the same folders.
async function start() {
  const program = await startProgram(env);
  const pid = await waitFor(() => program.driver.browserPid(), { what: "program pid" });
  return { ...program, pid };
}

test("closing the last window runs the exit sequence and keeps the window state", async () => {
  const { s, pid, stop } = await start();
  try {
    await eventually(() => assert.match(fs.readFileSync(env.mark, "utf8"), /^\d{10}$/));
    await s.cmd("POST", "/window/rect", { width: 1000, height: 700 });
    // The window manager's resize reaches the program later on a busy machine: closed once it did.
    await eventually(async () => assert.deepEqual(((r) => [r.width, r.height])(await s.rect()), [1000, 700]));
    await s.execute(() => void setTimeout(() => window.__PM__.invoke("plugin:window|close"), 50));
    await waitFor(() => !alive(pid), { what: "program exit" });
    assert.equal(fs.existsSync(env.mark), false);
    const state = JSON.parse(fs.readFileSync(path.join(env.config, ".window-state.json"), "utf8"));
    assert.equal(state.launcher.width, 1000);
    assert.equal(state.launcher.height, 700);
    assert.equal(state.launcher.maximized, false);
    assert.doesNotMatch(env.logText(), /session précédente/);
  } finally {
    await stop();
  }
});

test("the launcher comes back with its remembered size", async () => {
  const { s, pid, stop } = await start();
  try {
    await eventually(async () => {
      const rect = await s.rect();
      assert.deepEqual([rect.width, rect.height], [1000, 700]);
    });
    process.kill(pid, "SIGKILL");
    await waitFor(() => !alive(pid), { what: "killed" });
  } finally {
    await stop();
  }
});

test("after a SIGKILL the next start logs the warning with the previous start time", async () => {
  const previous = fs.readFileSync(env.mark, "utf8");
  assert.match(previous, /^\d+$/);
  const { s, stop } = await start();
  try {
    const expected =
      `[app_lib][WARN] [vigil] la session précédente (démarrée à ${previous}) ne s'est pas arrêtée normalement : ` +
      "plantage, arrêt forcé, ou mémoire épuisée. Ce qui suit est un nouveau départ.";
    // The log is written behind the program's start.
    await eventually(() => {
      const log = env.logText();
      assert.ok(log.includes(expected), log);
    });
    assert.match(fs.readFileSync(env.mark, "utf8"), /^\d{10}$/);
  } finally {
    await stop();
  }
});
