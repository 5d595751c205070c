// Conversation tabs over the real agent stack (the program's adapter and its bundled CLI against
// the loopback stand-in of the model's API): a session the CLI wrote is listed by the picker and
// resumed with session/load, and the next turn goes on in it; /clear starts a fresh one; the
// one-shot queries go through the same CLI and write their usage; the usage figures over the
// CLI's own logs match what the stand-in sent, one count per reply.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { KEY, eventually, waitFor } from "../lib/webdriver.mjs";
import { makeEnv, seedProjects } from "../lib/env.mjs";
import { startProgram } from "../lib/program.mjs";
import { cliPids, cliSessions, realAgent } from "../lib/realagent.mjs";
import { clonedFromBare, commitFile, gitIdentity } from "../lib/git.mjs";
import { textsOf } from "../../tests/peers/model/server.mjs";

let env, program, s, site, repo, model;
// The tab resumed from the picker; the later tests work in it.
let resumed;

const text = (css) => s.execute((c) => document.querySelector(c)?.textContent ?? null, css);
const texts = (css) => s.execute((c) => [...document.querySelectorAll(c)].map((e) => e.textContent), css);
const exists = (css) => s.execute((c) => !!document.querySelector(c), css);
const frames = () => s.execute(() => [...document.querySelectorAll("[data-frame]")].map((e) => e.getAttribute("data-frame")));
const tabsOf = (frame) => s.execute((f) => [...document.querySelectorAll(`[data-frame="${f}"] [data-tab-id]`)].map((e) => e.getAttribute("data-tab-id")), frame);
const statusIn = (id) =>
  s.execute((c) => {
    const tab = document.querySelector(`[data-conversation="${c}"] [data-testid="agent-tab"]`);
    if (!tab) return null;
    if (tab.querySelector('[data-testid="stop-turn"]')) return "working…";
    if (tab.querySelector('[data-testid="agent-dead"]')) return "stopped";
    if ([...tab.querySelectorAll(".at-note")].some((n) => n.textContent === "Opening the session…")) return "starting";
    return tab.querySelector('[data-testid="composer-input"]') || tab.style.display === "none" ? "ready" : null;
  }, id);
// A real agent's start and turn take longer on a busy machine: the limits only bound one that
// never comes.
const TURN_MS = 180000;
const ready = (id, timeout = TURN_MS) => waitFor(async () => (await statusIn(id)) === "ready", { what: `${id} ready`, timeout });
// A failure says what the tab showed instead: its state and its last items.
const answeredIn = (id, needle) =>
  waitFor(async () => (await texts(`[data-conversation="${id}"] .cs-agent`)).some((t) => t.includes(needle)), {
    what: `"${needle}" in ${id}`,
    timeout: TURN_MS,
    report: async () => ({ status: await statusIn(id), items: (await texts(`[data-conversation="${id}"] .cs-item`)).slice(-6).map((t) => t.slice(0, 200)) }),
  });

async function sendIn(id, message) {
  const css = `[data-conversation="${id}"] [data-testid="composer-input"]`;
  await waitFor(() => s.find(css), { what: `composer of ${id}` });
  // A command is typed and sent with the button, past the command menu.
  if (message.startsWith("/")) {
    await s.type(css, message);
    await s.click(`[data-conversation="${id}"] [data-testid="send"]`);
    return;
  }
  await s.pasteAtEnd(css, message);
  await waitFor(async () => (await text(css)).replace(/\s/g, "") === message.replace(/\s/g, ""), { what: "message in the composer" });
  await s.chord(KEY.enter);
}

// The CLI's folder of a project's session logs.
const keyOf = (p) => [...p.path].map((c) => (/[A-Za-z0-9]/.test(c) ? c : "-")).join("");

// Whether the turn the stand-in answered for `marker` carried `other` in its history.
const historyHas = (marker, other) =>
  model.requestsFor(marker).some((e) => (e.body.messages ?? []).some((m) => textsOf(m.content).some((t) => t.includes(other))));

before(async () => {
  env = makeEnv();
  model = await realAgent(env);
  [site, repo] = seedProjects(env, ["Demo", "Repo"]);
  // A repository with two commits not yet pushed, for the commit analysis.
  gitIdentity(env);
  clonedFromBare(env, "repo", repo.path);
  commitFile(repo.path, "feeder.md", "# Feeder\n", "Add the feeder [commits]");
  commitFile(repo.path, "pond.md", "# Pond\n", "Add the pond");
  fs.writeFileSync(path.join(env.config, "prefs.json"), JSON.stringify({ personName: "Ada" }));
  program = await startProgram(env, { ready: () => !!document.querySelector('[data-testid="launcher"]'), what: "launcher" });
  s = program.s;
  // The bridge's calls wait on the CLI's one-shot queries, which a busy machine slows past the
  // driver's 30 s default for a script.
  await s.cmd("POST", "/timeouts", { script: TURN_MS });
  await s.cmd("POST", "/window/rect", { width: 1280, height: 800 });
  assert.deepEqual(await s.invoke("settings_write", { projectId: site.id, key: "tasks", value: "fork" }), { value: null });
  await s.execute((id) => localStorage.setItem(`mode:${id}`, "conversations"), site.id);
  await s.click(`[data-testid="project-${site.id}"]`);
  await waitFor(() => exists('[data-testid="conversations"] [data-frame]'), { what: "frames" });
});

after(async () => {
  // What the model was asked and answered, for a failure's post-mortem.
  const outDir = path.join(import.meta.dirname, "..", "out");
  fs.mkdirSync(outDir, { recursive: true });
  const lines = (model?.log() ?? []).map((e) => JSON.stringify({ n: e.n, kind: e.kind, by: e.by, session: e.session, blocks: e.blocks, status: e.status, last: e.body?.messages?.at(-1) }).slice(0, 600));
  fs.writeFileSync(path.join(outDir, "real-agent-sessions-model.log"), lines.join("\n") + "\n");
  fs.writeFileSync(path.join(outDir, "real-agent-sessions-program.log"), env?.logText() ?? "");
  await program?.stop();
  await model?.close();
  env?.cleanup();
});

test("the picker lists the session the CLI wrote; resuming loads it and the next turn goes on in it; /clear starts afresh", { timeout: 1200000 }, async () => {
  const [frame] = await frames();
  const [first] = await tabsOf(frame);
  await ready(first);
  model.on("[first]", "I will remember the word heron.");
  await sendIn(first, "Remember the word heron [first]");
  await answeredIn(first, "remember the word heron");
  await ready(first);
  const key = keyOf(site);
  // The conversation's own session (the page's title query runs beside it in a session of its own,
  // without the program's tools).
  const session = model.requestsFor("[first]").find((e) => JSON.stringify(e.body.messages).includes("mcp__pellow-marsk__"))?.session;
  await eventually(() => assert.ok(session && (cliSessions(env)[key] ?? []).includes(session), "the CLI wrote its session log"));

  // /clear: the tab's next turn starts in a fresh session, without the earlier history.
  const running = cliPids(env);
  await sendIn(first, "/clear");
  // The reset and the fresh session take a while behind a ready-looking tab: the fresh session is
  // under way once its CLI runs (the adapter starts one per session).
  await waitFor(() => cliPids(env).some((p) => !running.includes(p)), { what: "the fresh session's CLI", timeout: TURN_MS });
  await ready(first);
  model.on("[cleared]", "A fresh start.");
  await sendIn(first, "What was the word? [cleared]");
  await answeredIn(first, "A fresh start.");
  await ready(first);
  assert.equal(historyHas("[cleared]", "[first]"), false);

  // A new tab's picker lists the first session; resuming it loads it in a new adapter.
  await s.click('[data-testid="new-tab"]');
  const tab = (await tabsOf(frame)).at(-1);
  const picker = `[data-conversation="${tab}"]`;
  await waitFor(() => exists(`${picker} [data-session="${session}"]`), { what: "the session in the picker", timeout: 60000 });
  await s.click(`${picker} [data-session="${session}"]`);
  await ready(tab);
  resumed = tab;
  // The earlier exchange shows again, from the CLI's own log.
  await answeredIn(tab, "I will remember the word heron.");
  model.on("[resumed]", "The word was heron.");
  await sendIn(tab, "What was the word? [resumed]");
  await answeredIn(tab, "The word was heron.");
  await ready(tab);
  assert.ok(historyHas("[resumed]", "[first]"), "the resumed turn carries the first exchange");
  // Still the same session: the CLI went on writing the log it was resumed from.
  await eventually(() => assert.match(fs.readFileSync(path.join(env.home, ".claude", "projects", key, `${session}.jsonl`), "utf8"), /The word was heron\./));
});

// The project's usage log: one object per line.
const usageLines = (p = site) => {
  try {
    return fs.readFileSync(path.join(p.path, ".pellow-marsk", "usage.jsonl"), "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l));
  } catch {
    return [];
  }
};

// A usage line against the stand-in's own sums over the replies of one query (one count per reply).
function assertCounted(line, marker) {
  const sent = model.sums((e) => e.by === marker);
  assert.ok(sent.replies > 0, `the stand-in answered ${marker}`);
  assert.deepEqual(
    { messages: line.messages, input: line.input, output: line.output, read: line.read, write_5m: line.write_5m, write_1h: line.write_1h },
    { messages: sent.replies, input: sent.input, output: sent.output, read: sent.cacheRead, write_5m: sent.write5m, write_1h: sent.write1h },
    `${line.label}: ${JSON.stringify(line)}`,
  );
}

test("the one-shot queries run through the real CLI, answer with the stand-in's text and log their usage", { timeout: 900000 }, async () => {
  const before = Object.values(cliSessions(env)).flat().length;
  model.on("[title-q]", "Heron planning");
  const title = await s.invoke("conversation_suggest_title", { projectId: site.id, text: "Plan the heron feeder [title-q]" });
  assert.deepEqual(title, { value: "Heron planning" });

  model.on("[decompose]", 'Here it is:\n```json\n{"tasks":[{"title":"Build the feeder","request":"Build it from wood"},{"title":"Paint it","request":"Paint it green"}]}\n```');
  const tasks = await s.invoke("tasks_decompose", { projectId: site.id, text: "Build a feeder, then paint it [decompose]" });
  assert.deepEqual(tasks, { value: [{ title: "Build the feeder", request: "Build it from wood" }, { title: "Paint it", request: "Paint it green" }] });

  model.on("[captures]", "Retouches sur la mangeoire\nAgrandir le bouton\nChanger la couleur");
  const resolved = await s.invoke("captures_resolve", {
    projectId: site.id,
    items: [["2026-01-01T10:00:00", "the button is too small [captures]"], ["2026-01-01T10:00:05", "the colour is off"]],
    page: "http://localhost:3000/feeder",
    stamp: "2026-01-01T10:01:00",
  });
  assert.ok(resolved.value, JSON.stringify(resolved));
  assert.deepEqual(resolved.value.map((t) => t.title), ["Retouches sur la mangeoire", "Agrandir le bouton", "Changer la couleur"]);

  // The commit analysis: the stand-in groups the hashes the prompt lists.
  model.on("[commits]", {
    text: (body) => {
      const asked = textsOf(body.messages.findLast((m) => m.role === "user" && textsOf(m.content).some((t) => t.includes("[commits]"))).content).join("\n");
      const hashes = [...asked.matchAll(/^- ([0-9a-f]{7,40}) /gm)].map((m) => m[1]);
      return JSON.stringify({ headline: "Une mangeoire et un étang", chantiers: [{ label: "Jardin", detail: "mangeoire et étang", hashes }] });
    },
  });
  const analysis = await s.invoke("git_pending_analysis", { projectId: repo.id, repo: "" });
  assert.ok(analysis.value, JSON.stringify(analysis));
  assert.equal(analysis.value.headline, "Une mangeoire et un étang");
  assert.deepEqual(analysis.value.chantiers.map((c) => [c.label, c.hashes.length]), [["Jardin", 2]]);
  await eventually(() => {
    const [commits] = usageLines(repo);
    assert.equal(commits?.label, "commits");
    assertCounted(commits, "[commits]");

    const lines = usageLines();
    const byLabel = Object.fromEntries(lines.map((l) => [l.label, l]));
    assert.deepEqual(Object.keys(byLabel).sort(), ["breakdown", "captures", "title"]);
    // Each query's own session log is gone once its usage is recorded.
    assert.equal(Object.values(cliSessions(env)).flat().length, before);
    assertCounted(byLabel.title, "[title-q]");
    assertCounted(byLabel.breakdown, "[decompose]");
    assertCounted(byLabel.captures, "[captures]");
  });
});

test("a fork through the program's tool: its tab opens, its brief goes on from the parent's history", { timeout: 900000 }, async () => {
  const [frame] = await frames();
  const parent = resumed;
  model.on("[fork]", [{ tool: "mcp__pellow-marsk__fork", input: { title: "Heron census", brief: "Count the herons by the pond [forked-brief]" } }, "Forked it."]);
  model.on("[forked-brief]", "Seven herons by the pond.");
  await sendIn(parent, "Fork a census [fork]");
  await waitFor(() => exists(`[data-conversation="${parent}"] [data-testid="permission"]`), { what: "permission", timeout: TURN_MS });
  await eventually(async () => assert.equal(await text(`[data-conversation="${parent}"] .at-permission .at-banner-text`), "fork"));
  await s.execute((id) => [...document.querySelectorAll(`[data-conversation="${id}"] [data-testid="permission"] button`)].find((b) => b.textContent === "Yes").click(), parent);
  await answeredIn(parent, "Forked it.");
  await waitFor(async () => (await texts(`[data-frame="${frame}"] .pm-tab-label`)).includes("Heron census"), { what: "fork tab", timeout: TURN_MS });
  const tabs = await tabsOf(frame);
  const fork = tabs[tabs.indexOf(parent) + 1];
  await s.execute((id) => document.querySelector(`[data-tab-id="${id}"] .pm-tab-label`).click(), fork);
  await answeredIn(fork, "Seven herons by the pond.");
  await ready(fork);
  // The fork's turn carries the parent's exchange: it went on from the parent's session.
  assert.ok(historyHas("[forked-brief]", "[fork]"), "the fork inherits the parent's history");
  const [turn] = model.requestsFor("[forked-brief]");
  const [parentTurn] = model.requestsFor("[fork]");
  assert.notEqual(turn.session, parentTurn.session, "the fork has a session of its own");
  await s.execute((id) => document.querySelector(`[data-tab-id="${id}"] .pm-tab-label`).click(), parent);
});

test("usage over the CLI's own logs matches the stand-in's sums, one count per reply", { timeout: 900000 }, async () => {
  // A reply of several blocks (text and a tool call) is one reply, counted once.
  fs.writeFileSync(path.join(site.path, "notes.md"), "# Notes\n");
  const tab = resumed;
  await s.execute((id) => document.querySelector(`[data-tab-id="${id}"] .pm-tab-label`).click(), tab);
  model.on("[blocks]", [{ text: "Reading the notes first.", tool: "Read", input: { file_path: path.join(site.path, "notes.md") } }, "The notes have a title."]);
  await sendIn(tab, "Read the notes [blocks]");
  await answeredIn(tab, "The notes have a title.");
  await ready(tab);

  const row = (r) => ({ messages: r.messages, input: r.input, output: r.output, cacheRead: r.cacheRead, cacheWrite: r.cacheWrite });
  const sent = (which) => {
    const m = model.sums(which);
    return { messages: m.replies, input: m.input, output: m.output, cacheRead: m.cacheRead, cacheWrite: m.cacheCreation };
  };
  // The CLI may still be writing its logs' last lines after the turn shows as ended: read until
  // the counts over them agree.
  const { logged, answers } = await eventually(async () => {
    const usage = (await s.invoke("usage_read", { projectId: site.id })).value;
    const sessions = (await s.invoke("sessions_list", { projectId: site.id })).value;
    // Every conversation session the CLI logged here is listed, and only those.
    const logged = (cliSessions(env)[keyOf(site)] ?? []).sort();
    assert.deepEqual(sessions.map((x) => x.id).sort(), logged);
    // In all: those sessions and the one-shot queries, whose own logs are gone.
    const oneShots = usageLines().reduce(
      (t, l) => ({ messages: t.messages + l.messages, input: t.input + l.input, output: t.output + l.output, cacheRead: t.cacheRead + l.read, cacheWrite: t.cacheWrite + l.write_5m + l.write_1h }),
      { messages: 0, input: 0, output: 0, cacheRead: 0, cacheWrite: 0 },
    );
    const conversations = sent((e) => e.kind === "turn" && logged.includes(e.session));

    // Per session: the replies of the agent's turns in it, each once (the CLI's side prompts are not
    // logged; a fork's log repeats its parent's history, which is the parent's usage, not the fork's).
    const wrong = [];
    for (const id of logged) {
      const got = usage.bySession.find((r) => r.name === id);
      const want = sent((e) => e.kind === "turn" && e.session === id);
      const log = fs.readFileSync(path.join(env.home, ".claude", "projects", keyOf(site), `${id}.jsonl`), "utf8");
      const entries = [...log.matchAll(/"id":"msg_standin_0*(\d+)"/g)].map((m) => Number(m[1]));
      if (JSON.stringify(got && row(got)) !== JSON.stringify(want))
        wrong.push(`session ${id}: counted ${JSON.stringify(got && row(got))}, sent ${JSON.stringify(want)} (its own replies ${model.replies().filter((e) => e.kind === "turn" && e.session === id).map((e) => e.n)}; the log's assistant entries ${entries})`);
    }
    assert.deepEqual(wrong, []);
    assert.deepEqual(row(usage.total), Object.fromEntries(Object.keys(oneShots).map((k) => [k, oneShots[k] + conversations[k]])));
    return { logged, answers: oneShots.messages + conversations.messages };
  });

  // The Usage dialog over the same logs: its threads and its count of answers.
  await s.click('[data-testid="titlebar-menu"]');
  await waitFor(() => exists(".tb-menu"), { what: "menu" });
  await s.execute(() => [...document.querySelectorAll('.tb-menu [role^="menuitem"]')].find((b) => /Usage/.test(b.textContent)).click());
  await waitFor(() => exists('[data-testid="usage-figures"]'), { what: "usage figures", timeout: 60000 });
  await waitFor(async () => (await texts('[data-testid="usage-session"]')).length === logged.length, { what: "the dialog's threads", timeout: 60000 });
  await eventually(async () => assert.equal(await text('[data-testid="usage-figures"] .us-figure .us-small'), `${answers} answers · ${logged.length} sessions`));
  await s.execute(() => document.querySelector(".pm-modal-head button.icon").click());
});
