// A real Secret Service for a test: a private D-Bus session bus (no service activation) with
// gnome-keyring-daemon on it, its login keyring unlocked. `vars` go into the program's
// environment; `lock` locks its default collection; `stop` ends both by pid.
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { waitFor } from "./webdriver.mjs";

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

export async function startKeyring(env) {
  const root = path.join(env.dir, "keyring");
  const run = path.join(root, "run");
  fs.mkdirSync(run, { recursive: true, mode: 0o700 });
  const address = `unix:path=${path.join(root, "bus")}`;
  fs.writeFileSync(
    path.join(root, "bus.conf"),
    '<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"\n' +
      ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n' +
      `<busconfig><type>session</type><listen>${address}</listen><auth>EXTERNAL</auth>` +
      '<policy context="default"><allow send_destination="*" eavesdrop="true"/>' +
      '<allow eavesdrop="true"/><allow own="*"/></policy></busconfig>\n',
  );
  const vars = { ...env.vars, XDG_RUNTIME_DIR: run, DBUS_SESSION_BUS_ADDRESS: address };
  const bus = spawn("dbus-daemon", [`--config-file=${path.join(root, "bus.conf")}`, "--nofork"], { env: vars, stdio: "ignore" });
  await waitFor(() => owned(address, "org.freedesktop.DBus"), { what: "test bus" });
  const keyring = spawn("gnome-keyring-daemon", ["--foreground", "--unlock", "--components=secrets"], {
    env: vars,
    stdio: ["pipe", "ignore", "ignore"],
  });
  keyring.stdin.end("pm-test-keyring");
  await waitFor(() => owned(address, "org.freedesktop.secrets"), { what: "keyring" });
  return {
    vars: { XDG_RUNTIME_DIR: run, DBUS_SESSION_BUS_ADDRESS: address },
    lookup: (attrs) => {
      try {
        return execFileSync("secret-tool", ["search", "--all", ...attrs], { env: vars, encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] });
      } catch (e) {
        return String(e.stdout ?? "") + String(e.stderr ?? "");
      }
    },
    // Locks the default collection, as the desktop does on its lock screen; with no prompter on
    // this bus, a request to unlock it is dismissed and it stays locked.
    lock: () => {
      const send = (args) =>
        execFileSync("dbus-send", [`--bus=${address}`, "--print-reply", "--dest=org.freedesktop.secrets", "/org/freedesktop/secrets", ...args], {
          encoding: "utf8",
          stdio: ["ignore", "pipe", "ignore"],
        });
      const collection = send(["org.freedesktop.Secret.Service.ReadAlias", "string:default"]).match(/object path "([^"]+)"/)[1];
      send(["org.freedesktop.Secret.Service.Lock", `array:objpath:${collection}`]);
    },
    // Ends the keyring alone: the bus stays, with no Secret Service on it (and none to activate).
    stopService: () => {
      try {
        process.kill(keyring.pid, "SIGTERM");
      } catch {}
    },
    stop: () => {
      for (const p of [keyring, bus]) {
        try {
          process.kill(p.pid, "SIGTERM");
        } catch {}
      }
    },
  };
}
