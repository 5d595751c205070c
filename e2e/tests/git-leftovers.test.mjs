// No git outlives the program, in the real program with real git: a push to a remote that never
// answers, a commit whose pre-commit hook sleeps and a fetch through an ssh command that sleeps
// are all running when the program quits normally or is killed with SIGKILL, with and without a
// cgroup; then no git, hook or ssh process is left.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { waitFor } from "../lib/webdriver.mjs";
import { makeEnv, seedProjects } from "../lib/env.mjs";
import { startProgram } from "../lib/program.mjs";
import { alive, processes } from "../lib/leftovers.mjs";
import { clonedFromBare, git, gitIdentity } from "../lib/git.mjs";

const cwdOf = (pid) => {
  try {
    return fs.readlinkSync(`/proc/${pid}/cwd`);
  } catch {
    return "";
  }
};
const cmdline = (pid) => {
  try {
    return fs.readFileSync(`/proc/${pid}/cmdline`, "utf8").replaceAll("\0", " ").trim();
  } catch {
    return "";
  }
};
const pidIn = (file) => {
  try {
    return Number(fs.readFileSync(file, "utf8").trim()) || null;
  } catch {
    return null;
  }
};
// Every live process working in the project's folders: git, its hooks, its ssh.
const working = (root) =>
  processes()
    .filter((p) => p.state !== "Z" && p.state !== "X" && (cwdOf(p.pid) + "/").startsWith(root + "/"))
    .map((p) => ({ pid: p.pid, cmd: cmdline(p.pid) }));

// A remote that accepts and never says a word.
async function silentRemote() {
  const held = [];
  const server = net.createServer((c) => held.push(c));
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { port: server.address().port, close: () => { for (const c of held) c.destroy(); server.close(); } };
}

// One project with three repositories: one to push (to the silent remote), one to commit (its
// hook sleeps), one to fetch (through an ssh command that sleeps).
function fixture(extra, port) {
  const env = makeEnv(extra);
  gitIdentity(env);
  const [site] = seedProjects(env, ["Hung"]);
  const repo = (name) => {
    const dir = path.join(site.path, name);
    clonedFromBare(env, name, dir);
    return dir;
  };
  const pushing = repo("pushing");
  git(pushing, "remote", "set-url", "--push", "origin", `git://127.0.0.1:${port}/never.git`);
  fs.writeFileSync(path.join(pushing, "out.txt"), "out\n");
  git(pushing, "add", "out.txt");
  git(pushing, "commit", "-q", "-m", "To push");

  const committing = repo("committing");
  const hookPid = path.join(env.dir, "hook.pid");
  const hook = path.join(committing, ".git", "hooks", "pre-commit");
  fs.writeFileSync(hook, `#!/bin/sh\necho $$ > '${hookPid}'\nexec sleep 307\n`, { mode: 0o755 });
  fs.writeFileSync(path.join(committing, "change.txt"), "changed\n");

  const fetching = repo("fetching");
  const sshPid = path.join(env.dir, "ssh.pid");
  const ssh = path.join(env.dir, "slow-ssh");
  fs.writeFileSync(ssh, `#!/bin/sh\necho $$ > '${sshPid}'\nexec sleep 307\n`, { mode: 0o755 });
  git(fetching, "config", "core.sshCommand", ssh);
  git(fetching, "remote", "set-url", "origin", "ssh://nobody@example.invalid/never.git");
  fs.writeFileSync(path.join(env.config, "prefs.json"), JSON.stringify({ personName: "Ada" }));
  return { env, site, hookPid, sshPid };
}

const CASES = [
  ["a normal quit", {}, "quit"],
  ["a SIGKILL", {}, "kill"],
  ["a normal quit without a cgroup", { PELLOW_MARSK_NO_CGROUP: "1" }, "quit"],
  ["a SIGKILL without a cgroup", { PELLOW_MARSK_NO_CGROUP: "1" }, "kill"],
];

for (const [name, extra, how] of CASES) {
  test(`a hung push, commit hook and fetch: nothing of them survives ${name}`, async () => {
    const remote = await silentRemote();
    const { env, site, hookPid, sshPid } = fixture(extra, remote.port);
    let program;
    try {
      program = await startProgram(env, { ready: () => !!document.querySelector('[data-testid="launcher"]'), what: "launcher" });
      const s = program.s;
      const pid = await waitFor(() => program.driver.browserPid(), { what: "program pid" });
      // Started from the page and left running: their answers never come.
      await s.execute((id) => {
        const pm = window.__PM__;
        void pm.invoke("git_push", { projectId: id, repo: "pushing", runId: "push-1" }).catch(() => {});
        void pm.invoke("git_commit", { projectId: id, repo: "committing", message: "Hung", paths: ["change.txt"], runId: "commit-1" }).catch(() => {});
        void pm.invoke("git_fetch", { projectId: id }).catch(() => {});
      }, site.id);
      const hook = await waitFor(() => pidIn(hookPid), { what: "the hook runs", timeout: 60000 });
      const sshed = await waitFor(() => pidIn(sshPid), { what: "the ssh command runs", timeout: 60000 });
      const seen = await waitFor(() => {
        const now = working(site.path);
        const push = now.find((p) => /^git( -c \S+)* push/.test(p.cmd));
        const commit = now.find((p) => /^git( -c \S+)* commit/.test(p.cmd));
        const fetch = now.find((p) => /^git( -c \S+)* fetch/.test(p.cmd));
        return push && commit && fetch ? now : null;
      }, { what: "git push, commit and fetch running" });
      assert.ok(alive(hook) && alive(sshed));

      if (how === "quit") {
        await s.execute(() => void setTimeout(() => window.__PM__.invoke("plugin:window|close"), 50));
      } else {
        process.kill(pid, "SIGKILL");
      }
      await waitFor(() => !alive(pid) || null, { what: "the program's end" });
      await waitFor(() => (working(site.path).length === 0 && !alive(hook) && !alive(sshed)) || null, {
        what: `nothing left of ${JSON.stringify(seen)}`,
        report: () => JSON.stringify(working(site.path)),
      });
    } finally {
      await program?.stop().catch(() => {});
      remote.close();
      env.cleanup();
    }
  });
}
