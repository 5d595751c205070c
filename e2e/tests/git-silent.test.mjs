// Remotes and reads that never answer, in the real program with real git: asking the remotes
// shows a good repository's result while two silent remotes are still asked, Stop ends the fetch
// and names the ones that had not answered, and no git of theirs is left; a repository whose git
// status hangs stays in the panel with the time-out's words.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { eventually, waitFor } from "../lib/webdriver.mjs";
import { makeEnv, seedProjects } from "../lib/env.mjs";
import { openBoard, startProgram } from "../lib/program.mjs";
import { processes } from "../lib/leftovers.mjs";
import { clonedFromBare, commitFile, git, gitIdentity } from "../lib/git.mjs";

let env, program, s, site, server, good;
const held = [];
const text = (css) => s.execute((c) => document.querySelector(c)?.textContent ?? null, css);
const exists = (css) => s.execute((c) => !!document.querySelector(c), css);
const cwdOf = (pid) => {
  try {
    return fs.readlinkSync(`/proc/${pid}/cwd`);
  } catch {
    return "";
  }
};
const gitsIn = (dir) => processes().filter((p) => p.state !== "Z" && p.comm.startsWith("git") && cwdOf(p.pid) === dir);

before(async () => {
  server = net.createServer((c) => held.push(c));
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const url = `git://127.0.0.1:${server.address().port}/never.git`;
  env = makeEnv();
  gitIdentity(env);
  [site] = seedProjects(env, ["Remotes"]);
  good = clonedFromBare(env, "good", path.join(site.path, "good"));
  // A colleague's push, which only a fetch brings to light.
  commitFile(good.seed, "theirs.md", "theirs\n");
  git(good.seed, "push", "-q", "origin", "HEAD:main");
  for (const name of ["mute", "silent"]) {
    clonedFromBare(env, name, path.join(site.path, name));
    git(path.join(site.path, name), "remote", "set-url", "origin", url);
  }
  clonedFromBare(env, "stuck", path.join(site.path, "stuck"));
  // A git whose status never answers in `stuck`, as one on a stalled disk would.
  const real = execFileSync("sh", ["-c", "command -v git"], { encoding: "utf8" }).trim();
  const bin = path.join(env.dir, "git-bin");
  fs.mkdirSync(bin);
  fs.writeFileSync(path.join(bin, "git"), `#!/bin/sh\ncase "$PWD $*" in */stuck\\ *status*) exec sleep 300;; esac\nexec '${real}' "$@"\n`, { mode: 0o755 });
  env.vars.PATH = `${bin}:${env.vars.PATH}`;
  fs.writeFileSync(path.join(env.config, "prefs.json"), JSON.stringify({ personName: "Ada" }));
  program = await startProgram(env, { ready: () => !!document.querySelector('[data-testid="launcher"]'), what: "launcher" });
  s = program.s;
  await openBoard(s, site.id);
});

after(async () => {
  await program?.stop();
  for (const c of held) c.destroy();
  server?.close();
  env?.cleanup();
});

test("a repository whose git status hangs stays in the panel with the time-out's words", async () => {
  await waitFor(() => exists('[data-testid="git-repo-stuck"] [data-testid="git-status-timeout"]'), { what: "the stuck repository", timeout: 60000 });
  assert.equal(await text('[data-testid="git-repo-stuck"] [data-testid="git-status-timeout"]'), "git status gave no answer within 10 s: its changes are unknown");
});

test("a fetch shows the good repository while the silent ones are asked; Stop names those and ends their git", async () => {
  await s.click('[data-testid="git-fetch"]');
  // The good repository's result comes while the fetch still runs.
  await waitFor(() => text('[data-testid="git-repo-good"] [data-testid="git-counts"]').then((t) => t === "1 to pull"), { what: "good: 1 to pull", timeout: 60000 });
  assert.equal(await exists('[data-testid="git-fetch-stop"]'), true);
  const mute = path.join(site.path, "mute");
  const silent = path.join(site.path, "silent");
  await waitFor(() => gitsIn(mute).length > 0 && gitsIn(silent).length > 0, { what: "both silent fetches running" });
  await s.click('[data-testid="git-fetch-stop"]');
  await waitFor(() => exists('[data-testid="git-fetch-stopped"]'), { what: "the stopped ones named" });
  await eventually(async () => {
    const said = await text('[data-testid="git-fetch-stopped"]');
    assert.match(said, /^Stopped before these answered: (mute, silent|silent, mute)$/);
    assert.equal(await exists('[data-testid="git-fetch-stop"]'), false);
    assert.equal(await s.execute(() => document.querySelector('[data-testid="git-fetch"]').disabled), false);
  });
  await waitFor(() => gitsIn(mute).length === 0 && gitsIn(silent).length === 0, { what: "no git left in the silent repositories" });
  assert.equal(await text('[data-testid="git-repo-good"] [data-testid="git-counts"]'), "1 to pull");
});
