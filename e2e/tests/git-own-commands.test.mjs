// A repository whose configuration runs commands of its own (hooks, a filter's clean,
// core.fsmonitor, core.sshCommand), in the real program: the commit and push dialogs name the
// ones their run starts in one line; once the repository has none, neither dialog shows a line.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { waitFor } from "../lib/webdriver.mjs";
import { makeEnv, seedProjects } from "../lib/env.mjs";
import { openBoard, startProgram } from "../lib/program.mjs";
import { clonedFromBare, commitFile, dataFolder, git, gitIdentity } from "../lib/git.mjs";

let env, program, s, site;
const STAMP = "2030-01-01T10:00:00";
const LINE = '.pm-modal [data-testid="git-own-commands"]';
const text = (css) => s.execute((c) => document.querySelector(c)?.textContent ?? null, css);
const exists = (css) => s.execute((c) => !!document.querySelector(c), css);
const press = (label) => s.execute((l) => [...document.querySelectorAll("button")].find((b) => b.textContent === l).click(), label);
const hooks = () => path.join(site.path, ".git", "hooks");

async function commitDialog(id) {
  assert.ok((await s.invoke("task_create", { projectId: site.id, title: `Task ${id}`, stamp: STAMP, id })).value);
  await s.invoke("task_set_state", { projectId: site.id, id, state: "a_valider", stamp: STAMP });
  await waitFor(() => exists(`[data-testid="card-${id}"]`), { what: "the card" });
  await s.click(`[data-testid="card-${id}"]`);
  await waitFor(() => s.execute(() => [...document.querySelectorAll("button")].some((b) => b.textContent === "Approve and commit")), { what: "approve" });
  await press("Approve and commit");
  await waitFor(async () => ((await s.execute(() => document.querySelector(".gd-repos")?.textContent ?? "")) || "").includes("change.txt"), {
    what: "the commit dialog's changes",
  });
}

async function pushDialog() {
  await waitFor(() => exists('[data-testid="git-repo-."] [data-testid="git-push"]'), { what: "Push in the panel", timeout: 60000 });
  await s.click('[data-testid="git-repo-."] [data-testid="git-push"]');
  await waitFor(() => exists(".pm-modal .gp-commit"), { what: "the push dialog's commits" });
}

async function closeDialog(cancel) {
  await s.click(`[data-testid="${cancel}"]`);
  await waitFor(async () => !(await exists(".pm-modal")), { what: "dialog closed" });
}

before(async () => {
  env = makeEnv();
  gitIdentity(env);
  [site] = seedProjects(env, ["Own"]);
  clonedFromBare(env, "root", site.path);
  dataFolder(site.path);
  git(site.path, "add", "-A");
  git(site.path, "commit", "-q", "-m", "Data folder");
  git(site.path, "push", "-q", "origin", "main");
  commitFile(site.path, "local.txt", "local\n", "Local");
  fs.writeFileSync(path.join(site.path, "change.txt"), "changed\n");
  for (const hook of ["pre-commit", "pre-push"]) fs.writeFileSync(path.join(hooks(), hook), "#!/bin/sh\nexit 0\n", { mode: 0o755 });
  git(site.path, "config", "core.fsmonitor", "/bin/false");
  git(site.path, "config", "filter.tidy.clean", "cat");
  git(site.path, "config", "core.sshCommand", "ssh -o BatchMode=yes");
  fs.writeFileSync(path.join(env.config, "prefs.json"), JSON.stringify({ personName: "Ada" }));
  program = await startProgram(env, { ready: () => !!document.querySelector('[data-testid="launcher"]'), what: "launcher" });
  s = program.s;
  await openBoard(s, site.id);
});

after(async () => {
  await program?.stop();
  env?.cleanup();
});

test("the commit and push dialogs name the repository's own commands their run starts, in one line", async () => {
  await commitDialog("20300101100001");
  await waitFor(() => exists(LINE), { what: "the commit's own commands" });
  assert.equal(await text(LINE), "This runs the repository's own commands, as git in a terminal would: hooks/pre-commit, core.fsmonitor, filter.tidy.clean");
  await closeDialog("commit-cancel");

  await pushDialog();
  await waitFor(() => exists(LINE), { what: "the push's own commands" });
  assert.equal(await text(LINE), "This runs the repository's own commands, as git in a terminal would: hooks/pre-push, core.sshCommand");
  await closeDialog("push-cancel");
});

test("a repository without commands of its own shows no line in either dialog", async () => {
  for (const hook of ["pre-commit", "pre-push"]) fs.rmSync(path.join(hooks(), hook));
  for (const key of ["core.fsmonitor", "filter.tidy.clean", "core.sshCommand"]) git(site.path, "config", "--unset", key);
  for (const [open, kind, cancel] of [
    [() => commitDialog("20300101100002"), "commit", "commit-cancel"],
    [pushDialog, "push", "push-cancel"],
  ]) {
    await open();
    // The dialog asked on opening; the same question asked here has come back once this answers.
    assert.deepEqual((await s.invoke("git_own_commands", { projectId: site.id, repo: "", kind })).value, []);
    await s.executeAsync(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    assert.equal(await exists(LINE), false, kind);
    await closeDialog(cancel);
  }
});
