// A new user's desktop: a keyring service that takes its bus name and never answers (a daemon
// activated with nothing to unlock it) ends the settings' save and dictation at the keyring's
// time-out with one clear error; a start with no session bus says so at once; the launcher and a preview saved on a larger screen open inside a
// 1024×700 one.
import { after, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { eventually, waitFor } from "../lib/webdriver.mjs";
import { makeEnv, seedProjects } from "../lib/env.mjs";
import { openBoard, startProgram } from "../lib/program.mjs";

const stops = [];
after(async () => {
  for (const stop of stops.reverse()) await stop();
});

function owned(address, name) {
  try {
    const out = execFileSync(
      "dbus-send",
      [`--bus=${address}`, "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", `string:${name}`],
      { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] },
    );
    return out.includes("boolean true");
  } catch {
    return false;
  }
}

// A private session bus on which the Secret Service's name is activatable, by a program that
// starts and never claims it: every call to the service waits on the activation.
async function silentKeyringBus(env) {
  const root = path.join(env.dir, "silent-bus");
  const services = path.join(root, "services");
  const run = path.join(root, "run");
  fs.mkdirSync(services, { recursive: true });
  fs.mkdirSync(run, { recursive: true, mode: 0o700 });
  const pids = path.join(root, "pids");
  const hang = path.join(root, "hang.sh");
  fs.writeFileSync(hang, `#!/bin/sh\necho $$ >> '${pids}'\nexec sleep 600\n`, { mode: 0o755 });
  fs.writeFileSync(path.join(services, "org.freedesktop.secrets.service"), `[D-BUS Service]\nName=org.freedesktop.secrets\nExec=${hang}\n`);
  const address = `unix:path=${path.join(root, "bus")}`;
  fs.writeFileSync(
    path.join(root, "bus.conf"),
    '<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"\n' +
      ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n' +
      `<busconfig><type>session</type><listen>${address}</listen><auth>EXTERNAL</auth>` +
      `<servicedir>${services}</servicedir><limit name="service_start_timeout">120000</limit>` +
      '<policy context="default"><allow send_destination="*" eavesdrop="true"/>' +
      '<allow eavesdrop="true"/><allow own="*"/></policy></busconfig>\n',
  );
  const bus = spawn("dbus-daemon", [`--config-file=${path.join(root, "bus.conf")}`, "--nofork"], { stdio: "ignore" });
  await waitFor(() => owned(address, "org.freedesktop.DBus"), { what: "test bus" });
  return {
    vars: { XDG_RUNTIME_DIR: run, DBUS_SESSION_BUS_ADDRESS: address },
    stop: () => {
      const list = fs.existsSync(pids) ? fs.readFileSync(pids, "utf8").split("\n").filter(Boolean) : [];
      for (const pid of [...list.map(Number), bus.pid]) {
        try {
          process.kill(pid, "SIGTERM");
        } catch {}
      }
    },
  };
}

test("a keyring that never answers ends the save and dictation at its time-out, with the same error", async () => {
  const env = makeEnv();
  const bus = await silentKeyringBus(env);
  // Undone in reverse: the program, then the bus and what it started (their pids are in the
  // run's folder), then the folder.
  stops.push(async () => env.cleanup(), async () => bus.stop());
  env.vars = { ...env.vars, ...bus.vars };
  const [site] = seedProjects(env, ["Site"]);
  fs.writeFileSync(path.join(env.config, "prefs.json"), JSON.stringify({ personName: "Ada" }));
  const program = await startProgram(env, { ready: () => !!document.querySelector('[data-testid="launcher"]'), what: "launcher" });
  stops.push(() => program.stop());
  const s = program.s;
  const text = (css) => s.execute((c) => document.querySelector(c)?.textContent ?? null, css);
  await openBoard(s, site.id);
  await s.click('[data-testid="titlebar-menu"]');
  await waitFor(() => s.execute(() => !!document.querySelector(".tb-menu")), { what: "menu" });
  await waitFor(
    () =>
      s.execute(() => {
        const item = [...document.querySelectorAll('.tb-menu [role^="menuitem"]')].find((b) => b.textContent.includes("Project settings"));
        item?.click();
        return !!item;
      }),
    { what: "the Project settings item" },
  );
  await waitFor(() => s.execute(() => !!document.querySelector('[data-testid="project-settings"]')), { what: "settings" });
  await s.type('[data-testid="key-field"]', "sk-deepinfra-test");
  const start = Date.now();
  await s.click('[data-testid="key-save"]');
  // The field's focus asked whether a key is stored, and the save followed: both end at the time-out.
  // Two waits of the keyring's 10 s, stretched by a busy machine.
  await waitFor(async () => (await text('[data-testid="key-save"]')) === "Save", { what: "the save ended", timeout: 90000 });
  console.log(`# the save ended after ${Date.now() - start} ms`);
  await eventually(async () =>
    assert.equal(
      await text('[data-testid="settings-error"]'),
      "The system keyring did not answer within 10 s: is its service running, and is nothing waiting on its prompt?",
    ),
  );
  // Dictation meets the same keyring and says the same of it, not that the key is missing.
  const voice = await s.invoke("voice_transcribe", { projectId: site.id, audio: [65, 66], mime: "audio/webm" });
  assert.equal(voice.error, "coffre indisponible : the system keyring did not answer within 10 s");
  await eventually(() => assert.match(env.logText(), /secret_set failed: coffre indisponible : the system keyring did not answer within 10 s/));
});

test("with no session bus named, the save says so at once, starting no bus of its own", async () => {
  const env = makeEnv();
  stops.push(async () => env.cleanup());
  // A start outside a desktop session: no bus address, no runtime folder, yet an X screen (through
  // which GIO would start a bus with dbus-launch).
  delete env.vars.DBUS_SESSION_BUS_ADDRESS;
  delete env.vars.XDG_RUNTIME_DIR;
  const [site] = seedProjects(env, ["Site"]);
  fs.writeFileSync(path.join(env.config, "prefs.json"), JSON.stringify({ personName: "Ada" }));
  const program = await startProgram(env, { ready: () => !!document.querySelector('[data-testid="launcher"]'), what: "launcher" });
  stops.push(() => program.stop());
  const s = program.s;
  const text = (css) => s.execute((c) => document.querySelector(c)?.textContent ?? null, css);
  await openBoard(s, site.id);
  await s.click('[data-testid="titlebar-menu"]');
  await waitFor(
    () =>
      s.execute(() => {
        const item = [...document.querySelectorAll('.tb-menu [role^="menuitem"]')].find((b) => b.textContent.includes("Project settings"));
        item?.click();
        return !!item;
      }),
    { what: "the Project settings item" },
  );
  await waitFor(() => s.execute(() => !!document.querySelector('[data-testid="project-settings"]')), { what: "settings" });
  await s.type('[data-testid="key-field"]', "sk-deepinfra-test");
  const start = Date.now();
  await s.click('[data-testid="key-save"]');
  await eventually(async () =>
    assert.equal(
      await text('[data-testid="settings-error"]'),
      "The system keyring cannot be reached: this program was started outside a desktop session, with no session bus (DBUS_SESSION_BUS_ADDRESS is not set). Start it from the desktop.",
    ),
  );
  console.log(`# the save's error shown after ${Date.now() - start} ms`);
  await eventually(() => assert.match(env.logText(), /secret_set failed: coffre indisponible : no session bus/));
});

// Its own X screen, 1024×700, for the second start.
async function smallScreen() {
  const fifo = path.join(fs.mkdtempSync("/tmp/pm-xvfb-"), "fd");
  execFileSync("mkfifo", [fifo]);
  const x = spawn("sh", ["-c", `exec Xvfb -displayfd 4 -screen 0 1024x700x24 -nolisten tcp 4>'${fifo}'`], { stdio: "ignore" });
  const display = fs.readFileSync(fifo, "utf8").trim();
  fs.rmSync(path.dirname(fifo), { recursive: true, force: true });
  return { display: `:${display}`, stop: () => x.kill("SIGTERM") };
}

test("windows saved on a larger screen open inside a 1024×700 one", async () => {
  const env = makeEnv();
  stops.push(async () => env.cleanup());
  const screen = await smallScreen();
  stops.push(async () => screen.stop());
  const server = http.createServer((req, res) => {
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    res.end("<!doctype html><title>Fit</title><body>Fit</body>");
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  stops.push(async () => server.close());
  const [site] = seedProjects(env, ["Site"]);
  fs.writeFileSync(path.join(env.config, "prefs.json"), JSON.stringify({ personName: "Ada" }));
  fs.writeFileSync(
    path.join(env.config, ".window-state.json"),
    JSON.stringify(
      {
        launcher: { width: 1600, height: 1000, x: 200, y: 150, maximized: false },
        [`preview-${site.id}`]: { width: 1180, height: 860, x: 300, y: 120, maximized: false },
      },
      null,
      2,
    ),
  );
  env.vars.DISPLAY = screen.display;
  const program = await startProgram(env, { ready: () => !!document.querySelector('[data-testid="launcher"]'), what: "launcher" });
  stops.push(() => program.stop());
  await eventually(async () => {
    const rect = await program.s.rect();
    assert.ok(rect.width <= 1024 && rect.height <= 700, JSON.stringify(rect));
    assert.ok(rect.x >= 0 && rect.y >= 0 && rect.x + rect.width <= 1024 && rect.y + rect.height <= 700, JSON.stringify(rect));
    assert.deepEqual([rect.width, rect.height], [1024, 700]);
  });

  // The preview window, as the X server has it: inside the screen, its buttons within reach.
  await program.s.invoke("open_preview", { url: `http://127.0.0.1:${server.address().port}/`, title: "Site", projectId: site.id });
  const xdo = (...args) => execFileSync("xdotool", args, { encoding: "utf8", env: { ...process.env, DISPLAY: screen.display } }).trim();
  const geometry = await waitFor(() => {
    try {
      const id = xdo("search", "--name", " — preview$").split("\n")[0];
      const out = id && xdo("getwindowgeometry", id);
      const m = out && /Position: (-?\d+),(-?\d+)[\s\S]*Geometry: (\d+)x(\d+)/.exec(out);
      return m ? m.slice(1).map(Number) : null;
    } catch {
      return null;
    }
  }, {
    what: "the preview window",
    report: () => {
      try {
        return xdo("search", "--name", ".").split("\n").map((id) => xdo("getwindowname", id)).join(" | ");
      } catch (e) {
        return e.message;
      }
    },
  });
  // The window manager's placement may still be on its way: its last geometry is the one to read.
  await eventually(() => {
    const id = xdo("search", "--name", " — preview$").split("\n")[0];
    const m = /Position: (-?\d+),(-?\d+)[\s\S]*Geometry: (\d+)x(\d+)/.exec(xdo("getwindowgeometry", id));
    const [x, y, width, height] = m ? m.slice(1).map(Number) : geometry;
    assert.ok(width <= 1024 && height <= 700, JSON.stringify([x, y, width, height]));
    assert.ok(x >= 0 && y >= 0 && x + width <= 1024 && y + height <= 700, JSON.stringify([x, y, width, height]));
  });
});
