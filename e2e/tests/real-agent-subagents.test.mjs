// A sub-agent on the real agent stack (the program's adapter and its bundled CLI against the
// loopback stand-in of the model's API): the model answers with a call of the `Agent` tool, the
// CLI runs the sub-agent and writes its transcript in the session's own folder, and the usage
// figures of that session count the sub-agent's replies as the stand-in sent them.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { eventually, waitFor } from "../lib/webdriver.mjs";
import { makeEnv, seedProjects } from "../lib/env.mjs";
import { startProgram, sendMessage, showConversation as showInPlace } from "../lib/program.mjs";
import { realAgent } from "../lib/realagent.mjs";

let env, program, s, site, model;
const text = (css) => s.execute((c) => document.querySelector(c)?.textContent ?? null, css);
const texts = (css) => s.execute((c) => [...document.querySelectorAll(c)].map((e) => e.textContent), css);
const exists = (css) => s.execute((c) => !!document.querySelector(c), css);
const idle = (timeout = 60000) => waitFor(async () => (await text('[data-testid="status-text"]')) === "ready", { what: "ready", timeout });
const keyOf = (p) => [...p.path].map((c) => (/[A-Za-z0-9]/.test(c) ? c : "-")).join("");

const send = (message) => sendMessage(s, message);

before(async () => {
  env = makeEnv();
  model = await realAgent(env);
  [site] = seedProjects(env, ["Demo"]);
  fs.writeFileSync(path.join(env.config, "prefs.json"), JSON.stringify({ personName: "Ada" }));
  program = await startProgram(env, { ready: () => !!document.querySelector('[data-testid="launcher"]'), what: "launcher" });
  s = program.s;
  await s.execute((id) => localStorage.setItem(`mode:${id}`, "board"), site.id);
  await s.click(`[data-testid="project-${site.id}"]`);
  await showInPlace(s);
});

after(async () => {
  const lines = (model?.log() ?? []).map((e) => JSON.stringify({ n: e.n, kind: e.kind, by: e.by, session: e.session, tools: e.tools?.length, blocks: e.blocks, last: e.body?.messages?.at(-1) }).slice(0, 600));
  fs.mkdirSync(path.join(import.meta.dirname, "..", "out"), { recursive: true });
  fs.writeFileSync(path.join(import.meta.dirname, "..", "out", "real-agent-subagents-model.log"), lines.join("\n") + "\n");
  fs.writeFileSync(path.join(import.meta.dirname, "..", "out", "real-agent-subagents-program.log"), env?.logText() ?? "");
  await program?.stop();
  await model?.close();
  env?.cleanup();
});

// Real-agent turns, each waited on for a minute or more: more than the usual five minutes in all.
test("a sub-agent's replies count in its session's usage, as the stand-in sent them", { timeout: 600000 }, async () => {
  await idle();
  model.on("[delegate]", [
    { tool: "Agent", input: { description: "Find the word", prompt: "Look up the secret word [sub]", subagent_type: "general-purpose" } },
    "The helper says the word is ibis.",
  ]);
  model.on("[sub]", "The secret word is ibis.");
  await send("Ask a helper for the secret word [delegate]");
  await waitFor(async () => (await texts(".cs-agent")).some((t) => t.includes("The helper says the word is ibis.")), { what: "the answer", timeout: 90000 });
  await idle();

  const sub = model.requestsFor("[sub]");
  assert.ok(sub.length >= 1, "the sub-agent asked the model");
  const session = model.requestsFor("[delegate]")[0].session;
  // The CLI wrote the sub-agent's transcript beside the session's log, in the session's folder.
  const folder = path.join(env.home, ".claude", "projects", keyOf(site), session, "subagents");
  await eventually(() => {
    const transcripts = fs.existsSync(folder) ? fs.readdirSync(folder, { recursive: true }).filter((f) => String(f).endsWith(".jsonl")) : [];
    assert.ok(transcripts.length >= 1, `sub-agent transcripts in ${folder}`);
  });

  const sent = model.sums((e) => e.kind === "turn" && e.session === session);
  const subOnly = model.sums((e) => e.by === "[sub]");
  // The CLI may write its last lines a moment after the turn ends: read until they are there.
  assert.ok(sent.replies > subOnly.replies && subOnly.replies >= 1);
  await eventually(async () => {
    const usage = (await s.invoke("usage_read", { projectId: site.id })).value;
    const row = usage.bySession.find((r) => r.name === session);
    assert.ok(row, `a usage row for the session ${session}`);
    assert.deepEqual(
      { messages: row.messages, input: row.input, output: row.output, cacheRead: row.cacheRead, cacheWrite: row.cacheWrite },
      { messages: sent.replies, input: sent.input, output: sent.output, cacheRead: sent.cacheRead, cacheWrite: sent.cacheCreation },
    );
    // The sub-agent's replies are part of it, and counted as sub-agent answers.
    assert.equal(usage.sidechains, subOnly.replies);
  }, { timeout: 60000 });

  // The dialog says so, the count in its words.
  await s.click('[data-testid="titlebar-menu"]');
  await waitFor(() => exists(".tb-menu"), { what: "menu" });
  await waitFor(
    () =>
      s.execute(() => {
        const item = [...document.querySelectorAll('.tb-menu [role^="menuitem"]')].find((b) => b.textContent === "Usage");
        item?.click();
        return !!item;
      }),
    { what: "the Usage item" },
  );
  const want = subOnly.replies === 1 ? "Including 1 answer from subagents." : `Including ${subOnly.replies} answers from subagents.`;
  await waitFor(async () => (await texts(".us-hint")).includes(want), { what: want, timeout: 60000 });
  await s.execute(() => document.querySelector(".pm-modal-head button.icon").click());
});
