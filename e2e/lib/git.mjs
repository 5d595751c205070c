// Real repositories for the tests: bare remotes in the run's folder, clones, commits.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

export const git = (cwd, ...args) => execFileSync("git", args, { cwd, encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] }).trim();

// Gives the run's HOME an identity (the program commits as the user) and a default branch.
export function gitIdentity(env) {
  fs.writeFileSync(
    path.join(env.home, ".gitconfig"),
    "[user]\n\tname = Ada Test\n\temail = ada@example.test\n[init]\n\tdefaultBranch = main\n[advice]\n\tdetachedHead = false\n",
  );
  env.vars.GIT_CONFIG_GLOBAL = path.join(env.home, ".gitconfig");
  process.env.GIT_CONFIG_GLOBAL = path.join(env.home, ".gitconfig");
}

// A bare remote holding one commit, cloned into `into` (created or empty).
export function clonedFromBare(env, name, into) {
  const bare = path.join(env.dir, "remotes", `${name}.git`);
  fs.mkdirSync(bare, { recursive: true });
  git(bare, "init", "--bare", "-q", "-b", "main");
  const seed = path.join(env.dir, "seed", name);
  fs.mkdirSync(seed, { recursive: true });
  git(seed, "clone", "-q", bare, ".");
  fs.writeFileSync(path.join(seed, "README.md"), `# ${name}\n`);
  git(seed, "add", "-A");
  git(seed, "commit", "-q", "-m", "First commit");
  git(seed, "push", "-q", "origin", "HEAD:main");
  fs.mkdirSync(into, { recursive: true });
  git(into, "clone", "-q", bare, ".");
  return { bare, seed };
}

// Commits one new file in `repo` under `name`, with `subject`.
export function commitFile(repo, name, text, subject = `Add ${name}`) {
  fs.mkdirSync(path.dirname(path.join(repo, name)), { recursive: true });
  fs.writeFileSync(path.join(repo, name), text);
  git(repo, "add", "--", name);
  git(repo, "commit", "-q", "-m", subject);
  return git(repo, "rev-parse", "--short", "HEAD");
}

// The project's data folder as a user commits it: with the entries the program keeps ignored
// already in place, so that opening the project changes nothing.
export function dataFolder(project) {
  const dir = path.join(project, ".pellow-marsk");
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, ".gitignore"), "logs/\nconversations.json\nattachments/\n");
  return dir;
}

// Puts a git first on the program's PATH that logs each call's arguments (one line each) to the
// file returned, then runs the real one.
export function countGit(env) {
  const real = execFileSync("sh", ["-c", "command -v git"], { encoding: "utf8" }).trim();
  const bin = path.join(env.dir, "git-bin");
  const log = path.join(env.dir, "git-calls.log");
  fs.mkdirSync(bin, { recursive: true });
  fs.writeFileSync(path.join(bin, "git"), `#!/bin/sh\necho "$*" >> '${log}'\nexec '${real}' "$@"\n`, { mode: 0o755 });
  env.vars.PATH = `${bin}:${env.vars.PATH}`;
  return log;
}
