// A diverged branch over a real bare remote: the pull dialog shows only what the pull brings and
// the push dialog only what the push sends, each from the merge base, and the grouping's stat
// text too; a detached HEAD shows where it is detached.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { eventually, sleep, waitFor } from "../lib/webdriver.mjs";
import { makeEnv, seedProjects } from "../lib/env.mjs";
import { openBoard, startProgram } from "../lib/program.mjs";
import { installScriptedAgent, reply } from "../lib/agent.mjs";
import { clonedFromBare, commitFile, dataFolder, git, gitIdentity } from "../lib/git.mjs";

let env, program, s, site, agent, root;

const ANALYSIS = "Voici ce qui est sur le point d'être publié";
const text = (css) => s.execute((c) => document.querySelector(c)?.textContent ?? null, css);
const exists = (css) => s.execute((c) => !!document.querySelector(c), css);
const counts = () => text('[data-testid="git-repo-."] [data-testid="git-counts"]');
async function closeModal() {
  await s.execute(() => document.querySelector('.pm-modal [aria-label="Close"]').click());
  await waitFor(async () => !(await exists(".pm-modal")), { what: "dialog closed" });
}
const lines = (n, word) => Array.from({ length: n }, (_, i) => `${word} ${i}`).join("\n") + "\n";

before(async () => {
  env = makeEnv();
  gitIdentity(env);
  agent = installScriptedAgent(env, { replies: [reply(ANALYSIS, "no idea")] });
  [site] = seedProjects(env, ["Site"]);
  root = clonedFromBare(env, "root", site.path);
  dataFolder(site.path);
  git(site.path, "add", "-A");
  git(site.path, "commit", "-q", "-m", "Data folder");
  git(site.path, "push", "-q", "origin", "main");
  git(root.seed, "pull", "-q", "origin", "main");
  // Diverged: my unpushed 600 lines, and a colleague's pushed commit I have fetched.
  commitFile(site.path, "big.txt", lines(600, "mine"), "My big file");
  commitFile(root.seed, "theirs.txt", lines(3, "theirs"), "Their file");
  git(root.seed, "push", "-q", "origin", "main");
  git(site.path, "fetch", "-q", "origin");
  fs.writeFileSync(path.join(env.config, "prefs.json"), JSON.stringify({ personName: "Ada" }));
  program = await startProgram(env, { ready: () => !!document.querySelector('[data-testid="launcher"]'), what: "launcher" });
  s = program.s;
  await openBoard(s, site.id);
});

after(async () => {
  await program?.stop();
  env?.cleanup();
});

test("the pull brings only their file, the push sends only mine, from the merge base", async () => {
  await waitFor(async () => (await counts()) === "1 to push · 1 to pull", { what: "diverged counts", timeout: 60000 });
  const incoming = (await s.invoke("git_incoming", { projectId: site.id, repo: "" })).value;
  assert.deepEqual(incoming.commits.map((c) => c.subject), ["Their file"]);
  assert.deepEqual(incoming.files.map((f) => [f.path, f.added, f.deleted]), [["theirs.txt", 3, 0]]);
  const pending = (await s.invoke("git_pending", { projectId: site.id, repo: "" })).value;
  assert.deepEqual(pending.commits.map((c) => c.subject), ["My big file"]);
  assert.deepEqual(pending.files.map((f) => [f.path, f.added, f.deleted]), [["big.txt", 600, 0]]);
  assert.deepEqual([pending.tally.files, pending.tally.insertions, pending.tally.deletions], [1, 600, 0]);

  // The pull dialog: their file only, never my work shown as removed.
  await s.click('[data-testid="git-repo-."] [data-testid="git-pull"]');
  await waitFor(() => exists(".gd-tally"), { what: "incoming read" });
  const pull = await eventually(async () => {
    const v = (await text(".pm-modal")) ?? "";
    assert.ok(v.includes("theirs.txt"), v);
    return v;
  });
  assert.ok(!pull.includes("big.txt"), pull);
  await closeModal();

  // The push dialog: my file only; the grouping is asked with the stat of what goes out.
  const asked = () => agent.prompts().filter((p) => p.includes(ANALYSIS));
  await s.click('[data-testid="git-repo-."] [data-testid="git-push"]');
  await waitFor(() => exists('[data-testid="file-big.txt"]'), { what: "push files" });
  assert.equal(await exists('[data-testid="file-theirs.txt"]'), false);
  await waitFor(() => asked().length === 1, { what: "the grouping's prompt" });
  const prompt = asked()[0];
  assert.match(prompt, /big\.txt \| 600 \+{10,}/);
  assert.ok(!prompt.includes("theirs.txt"), prompt);
  await closeModal();
});

test("a detached HEAD shows 'detached at' its short hash", async () => {
  git(site.path, "checkout", "-q", "--detach", "HEAD~1");
  // A loose file keeps the repository in the panel, which shows only repositories with news.
  fs.writeFileSync(path.join(site.path, "loose.md"), "loose\n");
  const short = git(site.path, "rev-parse", "--short", "HEAD");
  await s.invoke("git_fetch", { projectId: site.id });
  const repos = (await s.invoke("git_repos", { projectId: site.id })).value;
  assert.deepEqual([repos.at(-1).branch, repos.at(-1).detached], ["HEAD", short]);
  await s.click('[data-testid="git-fetch"]');
  await waitFor(async () => (await text('[data-testid="git-repo-."] [data-testid="git-branch"]')) === `detached at ${short}`, {
    what: "detached pill",
  });
  // Back on the branch: its name again.
  git(site.path, "checkout", "-q", "main");
  await sleep(200);
  await waitFor(() => s.execute(() => !document.querySelector('[data-testid="git-fetch"]').disabled), { what: "fetch idle" });
  await s.click('[data-testid="git-fetch"]');
  await waitFor(async () => (await text('[data-testid="git-repo-."] [data-testid="git-branch"]')) === "main", { what: "branch pill" });
});
