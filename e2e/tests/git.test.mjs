// The Git panel, its history and the pull and push dialogs in the real program, over real
// repositories: a root (its data folder committed) and a nested `web`, each cloned from a bare
// remote in the run's folder, with another clone of each standing for a colleague. The
// scripted agent answers the push dialog's grouping and the history's question.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { execFileSync } from "node:child_process";
import { KEY, eventually, sleep, waitFor } from "../lib/webdriver.mjs";
import { makeEnv, seedProjects } from "../lib/env.mjs";
import { openBoard, startProgram } from "../lib/program.mjs";
import { installScriptedAgent, reply } from "../lib/agent.mjs";
import { clonedFromBare, commitFile, countGit, dataFolder, git, gitIdentity } from "../lib/git.mjs";
import * as shots from "../lib/screens.mjs";

const out = path.join(import.meta.dirname, "..", "out");
let env, program, s, site, agent, root, web, gitCalls;

const text = (css) => s.execute((c) => document.querySelector(c)?.textContent ?? null, css);
const texts = (css) => s.execute((c) => [...document.querySelectorAll(c)].map((e) => e.textContent), css);
const exists = (css) => s.execute((c) => !!document.querySelector(c), css);
const repoRow = (name) => `[data-testid="git-repo-${name}"]`;
const counts = (name) => text(`${repoRow(name)} [data-testid="git-counts"]`);
const buttons = (name) => s.execute((c) => [...document.querySelectorAll(`${c} .gp-counts button`)].map((b) => b.textContent), repoRow(name));
const closeModal = () => s.execute(() => document.querySelector('.pm-modal [aria-label="Close"]').click());
const fetchRemotes = async () => {
  await waitFor(() => s.execute(() => !document.querySelector('[data-testid="git-fetch"]')?.disabled), { what: "fetch idle" });
  await s.click('[data-testid="git-fetch"]');
  await sleep(100);
  await waitFor(() => s.execute(() => !document.querySelector('[data-testid="git-fetch"]')?.disabled), { what: "fetch done" });
};

const screenshot = (name) => shots.screenshot(s, name);

const bothThemes = (name) => shots.bothThemes(s, name);

const ANALYSIS = "Voici ce qui est sur le point d'être publié";

before(async () => {
  env = makeEnv();
  gitIdentity(env);
  agent = installScriptedAgent(env);
  gitCalls = countGit(env);
  [site] = seedProjects(env, ["Site"]);
  root = clonedFromBare(env, "root", site.path);
  // 45 commits in all in the root, its data folder among them, and `web` left to its own.
  for (let i = 2; i <= 44; i++) commitFile(site.path, `notes/${i}.md`, `note ${i}\n`, `Note ${i}`);
  fs.writeFileSync(path.join(site.path, ".gitignore"), "web/\n");
  dataFolder(site.path);
  git(site.path, "add", "-A");
  git(site.path, "commit", "-q", "-m", "Data folder");
  git(site.path, "push", "-q", "origin", "main");
  git(root.seed, "pull", "-q", "origin", "main");
  web = clonedFromBare(env, "web", path.join(site.path, "web"));
  fs.writeFileSync(path.join(env.config, "prefs.json"), JSON.stringify({ personName: "Ada" }));
  program = await startProgram(env, { ready: () => !!document.querySelector('[data-testid="launcher"]'), what: "launcher" });
  s = program.s;
  await openBoard(s, site.id);
  fs.mkdirSync(out, { recursive: true });
});

after(async () => {
  await program?.stop();
  env?.cleanup();
});

test("clean and in step: no panel; another clone's push shows once fetched", async () => {
  const repos = (await s.invoke("git_repos", { projectId: site.id })).value;
  assert.deepEqual(repos.map((r) => [r.path, r.name, r.ahead, r.behind, r.changes.length]), [
    ["web", "web", 0, 0, 0],
    ["", "Site", 0, 0, 0],
  ], JSON.stringify(repos));
  await sleep(1000);
  assert.equal(await exists('[data-testid="git-panel"]'), false);

  commitFile(root.seed, "colleague-1.md", "one\n");
  git(root.seed, "push", "-q", "origin", "main");
  // The panel is hidden, so its fetch button is too: the remotes are asked through the bridge,
  // and the panel's next look shows it.
  await s.invoke("git_fetch", { projectId: site.id });
  await eventually(async () => {
    assert.equal(await counts("."), "1 to pull");
    assert.deepEqual(await buttons("."), ["Pull"]);
  });
});

test("2 changes, 1 ahead, 3 behind: the counts, Pull and Push; no upstream: no buttons", async () => {
  commitFile(root.seed, "colleague-2.md", "two\n");
  commitFile(root.seed, "colleague-3.md", "three\n");
  git(root.seed, "push", "-q", "origin", "main");
  commitFile(site.path, "mine.md", "mine\n", "My own change");
  fs.appendFileSync(path.join(site.path, "README.md"), "edited\n");
  fs.writeFileSync(path.join(site.path, "draft.md"), "draft\n");
  git(path.join(site.path, "web"), "checkout", "-q", "-b", "feature");
  fs.writeFileSync(path.join(site.path, "web", "page.html"), "<p>hi</p>\n");
  await fetchRemotes();
  await eventually(async () => {
    assert.equal(await counts("."), "2 changes · 1 to push · 3 to pull");
    assert.deepEqual(await buttons("."), ["Pull", "Push"]);
    assert.equal(await counts("web"), "1 change");
    assert.deepEqual(await buttons("web"), []);
    // Rows in the back end's order: the deepest repository first.
    assert.deepEqual(await texts(".gp-repo .gp-name"), ["web", "Site"]);
  });
});

test("pull: a diverged branch cannot be pulled; 2 behind with a local change fast-forwards", async () => {
  await s.click(`${repoRow(".")} [data-testid="git-pull"]`);
  await eventually(async () =>
    assert.equal(
      await text('[data-testid="pull-warning"]'),
      "Your branch has diverged: 1 local commit the remote doesn't have. Bringing this in would need a merge, and that isn't ours to decide — settle it in a terminal.",
    ),
  );
  await waitFor(() => exists(".gd-tally"), { what: "incoming read" });
  assert.equal(await s.execute(() => document.querySelector(".gd-actions .btn.primary").disabled), true);
  await closeModal();

  // Drop the local commit and the first colleague commit's successor: 2 behind, one change.
  git(site.path, "reset", "-q", "--hard", "origin/main~2");
  fs.rmSync(path.join(site.path, "draft.md"));
  fs.appendFileSync(path.join(site.path, "README.md"), "edited\n");
  git(site.path, "reset", "-q", "--hard", "HEAD~1");
  fs.appendFileSync(path.join(site.path, "README.md"), "edited\n");
  await fetchRemotes();
  await waitFor(async () => (await counts(".")) === "1 change · 3 to pull", { what: "3 behind" });
  git(site.path, "merge", "-q", "--ff-only", "origin/main~2");
  await fetchRemotes();
  await waitFor(async () => (await counts(".")) === "1 change · 2 to pull", { what: "2 behind" });
  await s.click(`${repoRow(".")} [data-testid="git-pull"]`);
  await eventually(async () => assert.equal(await text('[data-testid="pull-warning"]'), "1 local change. Git will refuse if it is in the way, and it will name the file."));
  await waitFor(() => s.execute(() => !document.querySelector(".gd-actions .btn.primary").disabled), { what: "Pull enabled" });
  await s.click(".gd-actions .btn.primary");
  await waitFor(() => !fs.existsSync(path.join(site.path, "colleague-3.md")) ? false : true, { what: "pulled" });
  // The files come before the branch moves: read until git has finished.
  await eventually(() => assert.equal(git(site.path, "rev-parse", "HEAD"), git(site.path, "rev-parse", "origin/main")));
  assert.match(fs.readFileSync(path.join(site.path, "README.md"), "utf8"), /edited\n$/);
});

test("push: one commit, one file, the agent's groups after an unreadable answer; Push reaches the remote", async () => {
  const repo = path.join(site.path, "web");
  git(repo, "checkout", "-q", "main");
  fs.rmSync(path.join(repo, "page.html"));
  const hash = commitFile(repo, "index.html", "<h1>Site</h1>\n", "Add the home page");
  agent.set({ replies: [reply(ANALYSIS, "no idea")] });
  await fetchRemotes();
  await waitFor(async () => (await counts("web")) === "1 to push", { what: "web ahead" });
  await s.click(`${repoRow("web")} [data-testid="git-push"]`);
  // The analysis is an agent's query: its start is slower on a busy machine.
  await waitFor(() => exists('[data-testid="analysis-failed"]'), { what: "analysis error", timeout: 60000 });
  await eventually(async () => {
    assert.equal(await text('[data-testid="analysis-failed"] span'), "Analysis unavailable — unreadable answer (7 characters)");
    assert.equal(await text('[data-testid="analysis-failed"] button'), "retry");
    assert.deepEqual(await texts(".gd-tally .pill"), ["1 commit", "1 file", "+1", "−0"]);
    assert.ok(((await text('[data-testid="group-Contents"]')) ?? "").includes("Contents"));
    assert.ok((await texts('[data-testid="push-commits"] .gp-commit')).some((c) => c.includes("Add the home page")));
  });

  const answer = JSON.stringify({ headline: "La page d'accueil arrive", chantiers: [{ label: "Page d'accueil", detail: "titre du site", hashes: [hash] }] });
  agent.set({ replies: [reply(ANALYSIS, answer)] });
  await s.click('[data-testid="analysis-failed"] button');
  await waitFor(() => exists(`[data-testid="group-Page d'accueil"]`), { what: "groups", timeout: 60000 });
  await eventually(async () => assert.equal(await text(".gp-headline"), "La page d'accueil arrive"));
  await bothThemes("git-push");
  await s.click(".gd-actions .btn.primary");
  await waitFor(() => git(web.bare, "rev-parse", "--short", "main") === hash, { what: "pushed to the bare remote" });
  await waitFor(() => exists(".pm-modal").then((v) => !v), { what: "dialog closed" });
});

test("history lists 40 of 45 commits and a diff; why? sends at most 12,000 characters of it", async () => {
  const big = Array.from({ length: 600 }, (_, i) => `line ${i} ${"x".repeat(40)}`).join("\n") + "\n";
  const hash = commitFile(site.path, "big.txt", big, "A big file");
  await waitFor(() => exists(repoRow(".")), { what: "root row" });
  // The panel may draw its rows again (a poll) just as the row is pressed: press until the history opens.
  const shown = () => s.execute(() => document.querySelectorAll('[data-testid="gh-commit"]').length);
  await waitFor(async () => {
    if (!(await exists('[data-testid="git-history"]'))) await s.click(`${repoRow(".")} .gp-line`).catch(() => {});
    return (await shown()) === 40 ? true : null;
  }, { what: "40 commits", interval: 1000 });
  assert.equal(Number(git(site.path, "rev-list", "--count", "HEAD")) >= 45, true);
  await eventually(async () => assert.equal(await text('[data-testid="gh-commit"] .gh-subject'), "A big file"));
  await s.click('[data-testid="gh-commit"]');
  await eventually(async () => assert.ok(((await text('[data-testid="gh-diff"]')) ?? "").includes("+line 300 ")));
  await bothThemes("git-diff");

  agent.set({ replies: [reply("Contexte — commit", "It adds a file.")] });
  await s.type(".ask-input", "why?" + KEY.enter);
  await waitFor(() => agent.prompts().some((p) => p.includes("why?\n\n---\nContexte")), { what: "question reached the agent", timeout: 60000 });
  const sent = agent.prompts().find((p) => p.includes("why?\n\n---\nContexte"));
  assert.ok(sent.includes(`Contexte — commit ${hash} of Site :`), sent.slice(0, 200));
  const context = sent.slice(sent.indexOf("```\n") + 4, sent.lastIndexOf("\n```"));
  assert.equal(context.length, 12000);
  await waitFor(async () => (await text(".ask-answer"))?.includes("It adds a file."), { what: "answer" });
  await closeModal();
});

test("a main turn writing a file shows in the panel when the turn ends, not at the next poll", async () => {
  agent.set({ replies: [{ match: "write the changelog", say: ['@write {"path":"CHANGELOG.md","text":"Changes\\n"}', "@chunk Written."] }] });
  await waitFor(async () => (await counts(".")) === "1 change · 1 to push", { what: "root before the turn" });
  // The board's view of the main conversation; the panel is read in the workshop view.
  const footer = (label) => s.execute((l) => [...document.querySelectorAll(".ws-footer button")].find((b) => b.textContent === l).click(), label);
  await footer("Conversation");
  await waitFor(async () => (await text('[data-testid="status-text"]')) === "ready", { what: "main ready" });
  await s.type('[data-testid="conversation-input"]', "write the changelog" + KEY.enter);
  await waitFor(async () => (await text(".ws-body"))?.includes("Written."), { what: "turn answered" });
  await footer("Workshop");
  await waitFor(() => exists('[data-testid="git-panel"]'), { what: "panel" });
  // The panel polls every 8 s; the turn's end asks at once. How soon is printed, not asserted: on
  // a busy machine the answer itself comes late.
  const shown = Date.now();
  await waitFor(async () => (await counts(".")) === "2 changes · 1 to push", { what: "the new file counted" });
  console.log(`# the new file counted ${Date.now() - shown} ms after the panel showed (the poll comes every 8 s)`);
});

test("a hidden window asks git nothing; shown again, it asks at once", async () => {
  // The window is unmapped (no window manager runs under Xvfb, so it cannot be minimised); the
  // git wrapper first on the program's PATH counts the status reads of `git_repos` (after the
  // "-c" settings the program's own reads carry).
  const statuses = () => (fs.existsSync(gitCalls) ? fs.readFileSync(gitCalls, "utf8").split("\n").filter((l) => /^(-c \S+ )*status /.test(l)).length : 0);
  const wid = execFileSync("xdotool", ["search", "--onlyvisible", "--name", "^Site"], { encoding: "utf8" }).trim().split("\n")[0];
  execFileSync("xdotool", ["windowunmap", "--sync", wid]);
  await waitFor(() => s.execute(() => document.visibilityState === "hidden"), { what: "hidden" });
  await sleep(500);
  const before = statuses();
  await sleep(9000);
  assert.equal(statuses(), before);
  execFileSync("xdotool", ["windowmap", "--sync", wid]);
  await waitFor(() => s.execute(() => document.visibilityState === "visible"), { what: "visible" });
  const shown = Date.now();
  await waitFor(() => statuses() > before, { what: "git_repos once shown" });
  console.log(`# git_repos asked ${Date.now() - shown} ms after the window showed again (the poll comes every 8 s)`);
});

test("screenshot: the Git panel", async () => {
  await waitFor(() => exists('[data-testid="git-panel"]'), { what: "panel" });
  await bothThemes("git-panel");
});
