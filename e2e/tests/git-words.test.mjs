// The commit and push dialogs over what git says a person can act on, in the real program with
// real git: a clone nested in the project's repository is shown as a repository, unticked, and
// the commit leaves it out; a commit git finds nothing in, and a push to a remote that asks for a
// login git cannot ask for, read in the page's words.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { eventually, waitFor } from "../lib/webdriver.mjs";
import { makeEnv, seedProjects } from "../lib/env.mjs";
import { openBoard, startProgram } from "../lib/program.mjs";
import { clonedFromBare, dataFolder, git, gitIdentity } from "../lib/git.mjs";

let env, program, s, site, server;
const STAMP = "2030-01-01T10:00:00";
const text = (css) => s.execute((c) => document.querySelector(c)?.textContent ?? null, css);
const exists = (css) => s.execute((c) => !!document.querySelector(c), css);
const stateOf = async (id) => (await s.invoke("tasks_list", { projectId: site.id })).value.find((t) => t.id === id).state;
const press = (label) => s.execute((l) => [...document.querySelectorAll("button")].find((b) => b.textContent === l).click(), label);
const modalErrors = () => s.execute(() => [...document.querySelectorAll(".pm-modal .error-line")].map((e) => e.textContent));

async function task(id, title) {
  assert.ok((await s.invoke("task_create", { projectId: site.id, title, stamp: STAMP, id })).value);
  await s.invoke("task_set_state", { projectId: site.id, id, state: "a_valider", stamp: STAMP });
}

async function openCommitDialog(id) {
  await waitFor(() => exists(`[data-testid="card-${id}"]`), { what: "the card" });
  await s.click(`[data-testid="card-${id}"]`);
  await waitFor(() => s.execute(() => [...document.querySelectorAll("button")].some((b) => b.textContent === "Approve and commit")), { what: "approve" });
  await press("Approve and commit");
  await waitFor(async () => ((await text('[data-testid="commit-go"]')) ?? "").startsWith("Commit "), { what: "commit dialog" });
}

before(async () => {
  // A remote that asks every caller for a login.
  server = http.createServer((_, res) => {
    res.writeHead(401, { "WWW-Authenticate": 'Basic realm="git"' });
    res.end();
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  env = makeEnv();
  gitIdentity(env);
  [site] = seedProjects(env, ["Words"]);
  clonedFromBare(env, "root", site.path);
  dataFolder(site.path);
  git(site.path, "add", "-A");
  git(site.path, "commit", "-q", "-m", "Data folder");
  git(site.path, "push", "-q", "origin", "main");
  // A clone of another repository inside the project's, never added.
  clonedFromBare(env, "slowlog", path.join(site.path, "slowlog"));
  fs.writeFileSync(path.join(site.path, "change.txt"), "changed\n");
  fs.writeFileSync(path.join(env.config, "prefs.json"), JSON.stringify({ personName: "Ada" }));
  program = await startProgram(env, { ready: () => !!document.querySelector('[data-testid="launcher"]'), what: "launcher" });
  s = program.s;
  await task("20300101100001", "Nested");
  await task("20300101100002", "Nothing");
  await openBoard(s, site.id);
});

after(async () => {
  await program?.stop();
  server?.close();
  env?.cleanup();
});

test("a nested repository shows as one, unticked, with what ticking it would record; the commit leaves it out", async () => {
  await openCommitDialog("20300101100001");
  await waitFor(() => exists('[data-testid="commit-nested"]'), { what: "the nested repository's words" });
  assert.equal(
    await text('[data-testid="commit-nested"]'),
    "slowlog/ is a repository of its own: ticked, this commit records only a link to its current commit — none of its files, and no .gitmodules entry to clone it by.",
  );
  const line = await s.execute(() => {
    const row = [...document.querySelectorAll(".gd-change")].find((l) => l.textContent.includes("slowlog/"));
    return { pill: row.querySelector(".gd-status").textContent, ticked: row.querySelector("input").checked };
  });
  assert.deepEqual(line, { pill: "repository", ticked: false });
  await s.click('[data-testid="commit-go"]');
  await waitFor(async () => !(await exists('[data-testid="commit-go"]')), { what: "dialog closed" });
  await eventually(async () => assert.equal(await stateOf("20300101100001"), "terminee"));
  assert.equal(git(site.path, "ls-tree", "--name-only", "HEAD").split("\n").includes("slowlog"), false);
  assert.equal(git(site.path, "ls-tree", "--name-only", "HEAD").split("\n").includes("change.txt"), true);
  assert.match(git(site.path, "status", "--porcelain"), /^\?\? slowlog\/$/m);
});

test("a commit git finds nothing in reads in the page's words", async () => {
  const readme = path.join(site.path, "README.md");
  const was = fs.readFileSync(readme, "utf8");
  fs.writeFileSync(readme, was + "more\n");
  await openCommitDialog("20300101100002");
  await waitFor(async () => (await s.execute(() => document.querySelector(".gd-repos")?.textContent ?? "")).includes("README.md"), { what: "README.md listed" });
  // README.md alone (the board's own files changed too), put back before the press: git then has
  // nothing to record.
  await s.execute(() => {
    for (const row of document.querySelectorAll(".gd-change")) {
      const box = row.querySelector("input");
      if (!row.textContent.includes("README.md") && box.checked) box.click();
    }
  });
  await waitFor(async () => (await text('[data-testid="commit-go"]')) === "Commit 1 file", { what: "README.md alone ticked" });
  fs.writeFileSync(readme, was);
  await s.click('[data-testid="commit-go"]');
  await waitFor(() => exists('[data-testid="commit-error"]'), { what: "the commit's error" });
  assert.equal(await text('[data-testid="commit-error"]'), "git found nothing to commit: the chosen files are already as the last commit has them.");
  assert.equal(await stateOf("20300101100002"), "a_valider");
  await s.click('[data-testid="commit-cancel"]');
  await waitFor(async () => !(await exists('[data-testid="commit-go"]')), { what: "dialog closed" });
});

test("a push to a remote that asks for a login git cannot ask for reads in the page's words", async () => {
  const url = `http://127.0.0.1:${server.address().port}/root.git`;
  git(site.path, "remote", "set-url", "--push", "origin", url);
  await waitFor(() => exists('[data-testid="git-repo-."] [data-testid="git-push"]'), { what: "Push in the panel", timeout: 60000 });
  await s.click('[data-testid="git-repo-."] [data-testid="git-push"]');
  await waitFor(() => s.execute(() => [...document.querySelectorAll(".pm-modal button")].some((b) => b.textContent === "Push")), { what: "push dialog" });
  await s.execute(() => [...document.querySelectorAll(".pm-modal button")].find((b) => b.textContent === "Push").click());
  await waitFor(async () => (await modalErrors()).length > 0, { what: "the push's error" });
  const [said] = await modalErrors();
  assert.equal(
    said,
    `The remote http://127.0.0.1:${server.address().port} asks for a user name and password, and git has no way to ask for them here: set up a credential helper or a token for it (in a terminal), then try again.`,
  );
});
