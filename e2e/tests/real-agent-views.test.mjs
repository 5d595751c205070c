// Over the real agent stack, in a tab and in the board's main conversation alike: a turn not saved
// on a full disk is said, then stored once when space is freed; a refused write's card says it
// was refused; a reload mid-turn shows the message and the answer once. Each project's logs
// folder is a small filesystem of its own (a 600 KB tmpfs; the tests run as root).
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { KEY, eventually, waitFor } from "../lib/webdriver.mjs";
import { makeEnv, seedProjects } from "../lib/env.mjs";
import { startProgram } from "../lib/program.mjs";
import { realAgent } from "../lib/realagent.mjs";
import { transcriptOf } from "../lib/conversations.mjs";
import { conversationViews } from "../lib/views.mjs";

let env, program, s, model, launcher, sites;
const mounts = [];

const { views, shown, exists, text, texts } = conversationViews(() => s);
const logsOf = (site) => path.join(site.path, ".pellow-marsk", "logs");

// Fills the filesystem of `dir` to the last byte.
function fill(dir) {
  const fd = fs.openSync(path.join(dir, "filler"), "w");
  const block = Buffer.alloc(4096, 120);
  for (const size of [4096, 1]) {
    try {
      for (;;) fs.writeSync(fd, block, 0, size);
    } catch (e) {
      if (e.code !== "ENOSPC") throw e;
    }
  }
  fs.closeSync(fd);
}

before(async () => {
  env = makeEnv();
  model = await realAgent(env);
  sites = seedProjects(env, ["Tabbed", "Boarded"]);
  fs.writeFileSync(path.join(env.config, "prefs.json"), JSON.stringify({ personName: "Ada", language: "en" }));
  for (const site of sites) {
    fs.mkdirSync(logsOf(site), { recursive: true });
    execFileSync("mount", ["-t", "tmpfs", "-o", "size=600k", "tmpfs", logsOf(site)]);
    mounts.push(logsOf(site));
  }
  program = await startProgram(env, { ready: () => !!document.querySelector('[data-testid="launcher"]'), what: "launcher" });
  s = program.s;
  await s.cmd("POST", "/window/rect", { width: 1280, height: 800 });
  launcher = await s.handle();
});

after(async () => {
  const outDir = path.join(import.meta.dirname, "..", "out");
  fs.mkdirSync(outDir, { recursive: true });
  fs.writeFileSync(path.join(outDir, "real-agent-views-program.log"), env?.logText() ?? "");
  await program?.stop().catch(() => {});
  await model?.close();
  for (const m of mounts) execFileSync("umount", ["-l", m]);
  env?.cleanup();
});

// The removed and added counts on a change's card.
const countsOf = (view) => texts(view, '[data-testid="tool-change"] .cs-diff-add, [data-testid="tool-change"] .cs-diff-del');

views.forEach((view, i) => {
  const site = () => sites[i];
  let liveCounts = null;
  const tag = (word) => `[${word}${i}]`;

  test(`in ${view.name}, a turn not saved on a full disk is said, and stored once when space is freed`, async () => {
    const id = await view.open(launcher, site());
    await view.ready();
    model.on(tag("small"), "Saved fine.");
    await view.send(`First ${tag("small")}`);
    await waitFor(() => (transcriptOf(site().path, id) ?? []).some((e) => e.kind === "agent" && e.text === "Saved fine."), {
      what: "first turn saved",
      timeout: 180000,
    });
    await view.ready();

    fill(logsOf(site()));
    const answer = Array.from({ length: 4000 }, (_, n) => `heron-wading-by-the-pond-${n}`).join(" ") + " THE END";
    model.on(tag("big"), { text: answer, chunks: 40, delayMs: 40 });
    await view.send(`A long one ${tag("big")}`);
    await waitFor(() => exists(view, '[data-testid="transcript-unsaved"]'), { what: "the page says it is not saved", timeout: 180000 });
    assert.match(await text(view, '[data-testid="transcript-unsaved"]'), /not saved/);
    await view.ready();
    assert.equal((transcriptOf(site().path, id) ?? []).filter((e) => e.kind === "user").length, 1, "the old transcript intact");

    fs.rmSync(path.join(logsOf(site()), "filler"));
    await waitFor(async () => !(await exists(view, '[data-testid="transcript-unsaved"]')), { what: "the notice goes once written" });
    await eventually(() => {
      const saved = transcriptOf(site().path, id) ?? [];
      assert.deepEqual(
        saved.filter((e) => e.kind === "user").map((e) => e.text),
        [`First ${tag("small")}`, `A long one ${tag("big")}`],
      );
      assert.ok(saved.filter((e) => e.kind === "agent").at(-1)?.text.endsWith("THE END"));
    });
  });

  test(`in ${view.name}, a write refused with Escape reads refused on its card, live and stored, and the keyboard is back in the box`, async () => {
    const target = path.join(site().path, "index.html");
    fs.writeFileSync(target, "<h1>Old</h1>\n<p>kept</p>\n");
    model.on(tag("write"), [{ tool: "Write", input: { file_path: target, content: "<h1>New</h1>\n<p>kept</p>\n" } }, "Left it."]);
    await view.send(`Rewrite it ${tag("write")}`);
    await waitFor(() => exists(view, '[data-testid="permission"] [data-testid="permission-change"] .cs-diff-row'), { what: "the permission", timeout: 180000 });
    assert.equal(await text(view, '[data-testid="permission-change"] .cs-diff-name'), "index.html");
    const buttons = await texts(view, '[data-testid="permission"] button');
    assert.ok(!buttons.includes("Deny") && !buttons.includes("Cancel"), JSON.stringify(buttons));
    // Escape on the focused option answers the agent's own refusal.
    await s.execute((c) => [...document.querySelectorAll(`${c} [data-testid="permission"] button`)].find((b) => b.textContent === "Yes").focus(), view.scope());
    await s.chord(KEY.escape);
    await waitFor(async () => !(await exists(view, '[data-testid="permission"]')), { what: "the permission answered" });
    await waitFor(async () => (await shown(view)).some(([k, t]) => k === "agent" && t === "Left it."), { what: "the answer", timeout: 180000 });
    await waitFor(async () => (await text(view, '[data-testid="tool-change"] .cs-tag')) === "refused", { what: "the card says refused" });
    assert.equal(fs.readFileSync(target, "utf8"), "<h1>Old</h1>\n<p>kept</p>\n");
    liveCounts = await countsOf(view);
    assert.ok(liveCounts.length > 0, "the card counts its change");
    const focused = () =>
      s.execute(
        (c) => !!document.activeElement?.closest?.(`${c} [data-testid="composer-input"], ${c} [data-testid="conversation-input"]`),
        view.scope(),
      );
    await waitFor(focused, { what: "the keyboard back in the box" });
    await view.ready();
    await waitFor(
      () => (transcriptOf(site().path, view.id) ?? []).some((e) => e.kind === "tool" && e.refused === true && e.status === "failed"),
      { what: "stored refused" },
    );
  });

  test(`in ${view.name}, a reload mid-turn shows the message and the answer once, and the write's card as it was`, async () => {
    const words = Array.from({ length: 16 }, (_, n) => `egret${n + 1}`).join(" ");
    model.on(tag("reload"), { text: words, chunks: 16, delayMs: 300 });
    const message = `Stream it ${tag("reload")}`;
    await view.send(message);
    await waitFor(async () => (await shown(view)).some(([k, t]) => k === "agent" && t.startsWith("egret1")), { what: "the answer starts", timeout: 180000 });
    await s.execute(() => location.reload());
    await view.reloaded();
    await waitFor(async () => (await shown(view)).some(([k, t]) => k === "agent" && t === words), { what: "the whole answer after the reload", timeout: 180000 });
    await eventually(async () => {
      const list = await shown(view);
      assert.equal(list.filter(([k, t]) => k === "user" && t === message).length, 1, JSON.stringify(list));
      assert.equal(list.filter(([k, t]) => k === "agent" && t === words).length, 1, JSON.stringify(list));
    });
    // The refused write's card, drawn from the stored transcript, counts what the live one did.
    await waitFor(async () => (await text(view, '[data-testid="tool-change"] .cs-tag')) === "refused", { what: "the stored card says refused" });
    await eventually(async () => assert.deepEqual(await countsOf(view), liveCounts));
  });
});
