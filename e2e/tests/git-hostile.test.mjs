// A repository whose own configuration names commands (core.fsmonitor, a filter and a textconv
// driver picked by its .gitattributes), in the real program: opening the project, which reads
// the repositories' status, and showing a commit in the history run none of them.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { sleep } from "../lib/webdriver.mjs";
import { makeEnv, seedProjects } from "../lib/env.mjs";
import { openBoard, startProgram } from "../lib/program.mjs";
import { clonedFromBare, commitFile, dataFolder, git, gitIdentity } from "../lib/git.mjs";

let env, program, s, site, marks;

const ran = () => (fs.existsSync(marks) ? fs.readdirSync(marks).sort() : []);

before(async () => {
  env = makeEnv();
  gitIdentity(env);
  [site] = seedProjects(env, ["Site"]);
  clonedFromBare(env, "root", site.path);
  dataFolder(site.path);
  fs.writeFileSync(path.join(site.path, ".gitattributes"), "*.txt filter=evil diff=evil\n");
  git(site.path, "add", "-A");
  git(site.path, "commit", "-q", "-m", "Attributes");
  commitFile(site.path, "a.txt", "one\n", "One");
  marks = path.join(env.dir, "marks");
  fs.mkdirSync(marks);
  const mark = (name) => `touch '${path.join(marks, name)}'; cat`;
  git(site.path, "config", "core.fsmonitor", mark("fsmonitor"));
  git(site.path, "config", "filter.evil.clean", mark("clean"));
  git(site.path, "config", "filter.evil.smudge", mark("smudge"));
  git(site.path, "config", "diff.evil.textconv", mark("textconv"));
  // A changed file: the status has to look at its content.
  fs.writeFileSync(path.join(site.path, "a.txt"), "one\ntwo\n");
  fs.writeFileSync(path.join(env.config, "prefs.json"), JSON.stringify({ personName: "Ada" }));
  program = await startProgram(env, { ready: () => !!document.querySelector('[data-testid="launcher"]'), what: "launcher" });
  s = program.s;
});

after(async () => {
  await program?.stop();
  env?.cleanup();
});

test("opening a project whose .git/config sets core.fsmonitor runs no command of it", async () => {
  await openBoard(s, site.id);
  // The board's panel reads the repositories on opening; asked here too, to know it is done.
  const repos = (await s.invoke("git_repos", { projectId: site.id })).value;
  assert.deepEqual(repos.map((r) => r.changes.map((c) => c.path)), [["a.txt"]], JSON.stringify(repos));
  await sleep(1000);
  assert.deepEqual(ran(), []);
});

test("showing a commit with a textconv and a filter driver runs neither", async () => {
  const hash = git(site.path, "rev-parse", "--short", "HEAD");
  const shown = await s.invoke("git_show", { projectId: site.id, repo: "", hash });
  assert.ok(typeof shown.value === "string" && shown.value.includes("+one"), JSON.stringify(shown));
  const log = await s.invoke("git_log", { projectId: site.id, repo: "" });
  assert.equal(log.value?.[0]?.subject, "One", JSON.stringify(log));
  assert.deepEqual(ran(), []);
});
