// An ordinary user of the test's own for the program to run as, where the tests run as root (as
// in CI): what a desktop user's program may do is what it must be tested with. Nothing is made
// otherwise, and the user goes once nothing of it is left running.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { waitFor } from "./webdriver.mjs";
import { processes } from "./leftovers.mjs";

// {uid, gid, name} of a new system user, or null where we are not root.
export function makeUser() {
  if (process.getuid() !== 0) return null;
  removeOrphans();
  const name = `pm-e2e-${process.pid}`;
  execFileSync("useradd", ["--system", "--no-create-home", "--user-group", "--shell", "/usr/sbin/nologin", name]);
  const id = (flag) => Number(execFileSync("id", [flag, name], { encoding: "utf8" }));
  return { uid: id("-u"), gid: id("-g"), name };
}

// A run that was killed leaves its user behind: one whose test process is gone and who owns no
// process is removed before a new one is made.
function removeOrphans() {
  for (const line of fs.readFileSync("/etc/passwd", "utf8").split("\n")) {
    const [name, , uid] = line.split(":");
    const m = /^pm-e2e-(\d+)$/.exec(name ?? "");
    if (!m || fs.existsSync(`/proc/${m[1]}`)) continue;
    const owns = processes().some((p) => {
      try {
        return fs.statSync(`/proc/${p.pid}`).uid === Number(uid);
      } catch {
        return false;
      }
    });
    if (!owns) execFileSync("userdel", [name]);
  }
}

export async function removeUser(user) {
  if (!user) return;
  // Whatever the program's desktop libraries started as the user has gone with its display.
  const owned = () =>
    processes().filter((p) => {
      try {
        return fs.statSync(`/proc/${p.pid}`).uid === user.uid;
      } catch {
        return false;
      }
    });
  await waitFor(() => owned().length === 0 || null, { what: "no process of the user left" }).catch(() => {});
  execFileSync("userdel", [user.name]);
}

// Gives `env`'s folders to `user` and keeps the program off our own session bus (ours is not
// theirs): none is started on its behalf either. Nothing to do without a user.
export function prepareEnvFor(env, user) {
  env.vars.DBUS_SESSION_BUS_ADDRESS = `unix:path=${path.join(env.dir, "no-bus")}`;
  env.vars.NO_AT_BRIDGE = "1";
  if (user) execFileSync("chown", ["-R", `${user.uid}:${user.gid}`, env.dir]);
}
