// The main conversation in the real program, talking to the scripted test agent: a streamed
// answer with its pieces, permissions, queued messages, failed turns and their relaunch, the
// agent's death, compaction, slash commands, usage across a reload, how tables are laid out,
// and two projects kept apart.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { KEY, eventually, sleep, waitFor } from "../lib/webdriver.mjs";
import { makeEnv, seedProjects } from "../lib/env.mjs";
import { startProgram, sendMessage, showConversation as showInPlace } from "../lib/program.mjs";
import { scriptedAgent } from "../lib/agent.mjs";
import * as shots from "../lib/screens.mjs";

const out = path.join(import.meta.dirname, "..", "out");
let env, program, s, site, other, agent;

const text = (css) => s.execute((c) => document.querySelector(c)?.textContent ?? null, css);
const texts = (css) => s.execute((c) => [...document.querySelectorAll(c)].map((e) => e.textContent), css);
const status = () => text('[data-testid="status-text"]');
const userTexts = () => texts(".cs-user .cs-user-text");
const notify = (update) => `@notify ${JSON.stringify(update)}`;
const chunk = (t) => notify({ sessionUpdate: "agent_message_chunk", content: { type: "text", text: t } });
const brief = "\n---\n\n";

const screenshot = (name) => shots.screenshot(s, name);

const send = (message) => sendMessage(s, message);

const idle = () => waitFor(async () => (await status()) === "ready", { what: "ready" });

const showConversation = () => showInPlace(s);

async function reload() {
  await s.execute(() => location.reload());
  await waitFor(() => s.execute(() => !document.querySelector('[data-testid="main-conversation"]')), { what: "reloaded" });
  await showConversation();
}

async function openProject(p) {
  await s.execute((id) => localStorage.setItem(`mode:${id}`, "board"), p.id);
  await s.click(`[data-testid="project-${p.id}"]`);
  await showConversation();
}

before(async () => {
  env = makeEnv();
  agent = scriptedAgent(env.dir);
  Object.assign(env.vars, agent.vars);
  [site, other] = seedProjects(env, ["Demo", "Other"]);
  fs.writeFileSync(path.join(env.config, "prefs.json"), JSON.stringify({ personName: "Ada" }));
  program = await startProgram(env, { ready: () => !!document.querySelector('[data-testid="launcher"]'), what: "launcher", program: agent.program });
  s = program.s;
  fs.mkdirSync(out, { recursive: true });
  await openProject(site);
});

after(async () => {
  await program?.stop();
  env?.cleanup();
});

test("starts the agent and streams a Markdown answer with its pieces", async () => {
  await waitFor(async () => (await status()) === "ready", { what: "agent started" });
  const diff = {
    sessionUpdate: "tool_call",
    toolCallId: "d1",
    title: "Edit src/app.ts",
    status: "completed",
    rawInput: { file_path: "src/app.ts" },
    content: [{ type: "diff", path: "src/app.ts", oldText: "const a = 1;\nconst b = 2;", newText: "const a = 1;\nconst b = 3;\nconst c = 4;" }],
  };
  const message = [
    "Show me",
    notify({ sessionUpdate: "agent_thought_chunk", content: { type: "text", text: "Let me look at the files." } }),
    notify({ sessionUpdate: "tool_call", toolCallId: "a", title: "Read package.json", status: "completed", rawInput: { file_path: "package.json" } }),
    notify({ sessionUpdate: "tool_call", toolCallId: "b", title: "Grep TODO", status: "completed", rawInput: { pattern: "TODO" } }),
    notify({ sessionUpdate: "tool_call", toolCallId: "c", title: "List src", status: "completed", rawInput: { path: "src" } }),
    notify(diff),
    chunk("## Result\n\n| Name | Value |\n|---|---|\n"),
    "@sleep 150",
    chunk("| alpha | 1 |\n| beta | 2 |\n\n"),
    "@sleep 150",
    chunk("See task `20250101120000` and this code:\n\n```ts\nconst x = 1;\n```\n\nA long path: /home/someone/projects/a-very-long-folder-name/with/many/levels/inside/that/keeps/going/and/going/file.ts"),
  ].join("\n");
  await send(message);
  await waitFor(() => text(".cs-agent table"), { what: "table" });
  await idle();
  await eventually(async () => {
    assert.deepEqual(await texts(".cs-agent th"), ["Name", "Value"]);
    assert.equal(await s.execute(() => document.querySelector(".cs-agent .pm-md-copy")?.title), "Copy the code");
    assert.equal(await text(".cs-thought .cs-fold-head"), "Thinking");
    assert.equal(await s.execute(() => document.querySelectorAll(".cs-tools").length), 1);
    assert.equal(await text(".cs-tools .cs-count"), "3");
    assert.equal(await text(".cs-diff-add"), "+2");
    assert.equal(await text(".cs-diff-del"), "\u22121");
  });
  await s.click(".cs-diff-head");
  await waitFor(() => s.execute(() => document.querySelectorAll(".cs-diff-row").length === 4), { what: "diff rows" });
  // Long lines and paths stay inside the stream.
  await eventually(async () =>
    assert.ok(await s.execute(() => {
      const box = document.querySelector(".cv-scroll");
      return box.scrollWidth <= box.clientWidth + 1;
    })),
  );
  // The task id is plain code until the task exists, then a chip that opens it.
  assert.equal(await s.execute(() => document.querySelector('[data-task-chip="20250101120000"]')?.tagName), "CODE");
  const made = await s.invoke("task_create", { projectId: site.id, title: "Chip task", request: null, parent: null, capture: null, shot: null, stamp: "2025-01-01T12:00:00", id: "20250101120000" });
  assert.ok(made.value, JSON.stringify(made));
  await waitFor(() => s.execute(() => document.querySelector('[data-task-chip="20250101120000"]')?.tagName === "BUTTON"), { what: "chip" });
  await s.click('button[data-task-chip="20250101120000"]');
  await waitFor(async () => (await text(".pm-modal-title")) === "Chip task", { what: "task detail" });
  await s.chord(KEY.escape);
});

test("asks permission and hands the chosen option to the agent", async () => {
  const request = {
    sessionId: "x",
    toolCall: { toolCallId: "p1", title: "Write config.json" },
    options: [
      { optionId: "allow", name: "Allow", kind: "allow_once" },
      { optionId: "always", name: "Always allow", kind: "allow_always" },
      { optionId: "no", name: "Reject", kind: "reject_once" },
    ],
  };
  await send(`Write it\n@call session/request_permission ${JSON.stringify(request)}\n${chunk("Written.")}`);
  await waitFor(() => text('[data-testid="permission"]'), { what: "permission" });
  await eventually(async () => {
    assert.equal(await text(".cv-permission-title"), "Permission requested · Write config.json");
    assert.deepEqual(await texts('[data-testid="permission"] button'), ["Allow", "Always allow", "Reject"]);
  });
  // Tall enough to show the answer, its tool group, the open diff and the prompt together.
  const rect = await s.rect();
  await s.cmd("POST", "/window/rect", { width: 1000, height: 1400 });
  await sleep(300);
  // Entries far out of view are drawn only when they come near: the thought first. The person
  // scrolls up (a wheel, then the scroll), so the view stays there.
  await s.execute(() => {
    const box = document.querySelector(".cv-scroll");
    box.dispatchEvent(new WheelEvent("wheel", { deltaY: -120, bubbles: true, cancelable: true }));
    box.scrollTop = 0;
  });
  await waitFor(() => s.execute(() => !!document.querySelector(".cs-thought")), { what: "thought drawn" });
  await s.execute(() => {
    const box = document.querySelector(".cv-scroll");
    box.scrollTop = document.querySelector(".cs-thought").offsetTop - 20;
  });
  await screenshot("conversation-answer-dark.png");
  await s.execute(() => localStorage.setItem("theme", "light"));
  await s.execute(() => document.documentElement.setAttribute("data-theme", "light"));
  await screenshot("conversation-answer-light.png");
  await s.execute(() => document.documentElement.setAttribute("data-theme", "dark"));
  await s.execute(() => localStorage.removeItem("theme"));
  await s.cmd("POST", "/window/rect", { width: rect.width, height: rect.height });
  await s.execute(() => [...document.querySelectorAll('[data-testid="permission"] button')].find((b) => b.textContent === "Always allow").click());
  await waitFor(async () => !(await text('[data-testid="permission"]')), { what: "permission answered" });
  await idle();
  const reply = agent.entries().find((e) => e.reply)?.reply;
  assert.deepEqual(reply.result, { outcome: { outcome: "selected", optionId: "always" } });
});

test("messages written during a turn leave together when it ends", async () => {
  const before = agent.prompts().length;
  await send("Slow one\n@sleep 2500\n" + chunk("slow done"));
  await waitFor(async () => (await status()) === "working…", { what: "busy" });
  await send("one");
  await send("two");
  await sleep(300);
  const mine = (list) => list.filter((t) => ["one", "two", "one\n\ntwo"].includes(t));
  assert.deepEqual(mine(await userTexts()), []);
  await eventually(async () => assert.deepEqual(mine(await userTexts()), ["one\n\ntwo"]));
  await idle();
  const sent = agent.prompts().slice(before);
  assert.equal(sent.length, 2);
  assert.ok(sent[1].endsWith(brief + "one\n\ntwo"));
});

test("a failed turn with no text offers to resend the message", async () => {
  const message = '@error {"code":-32000,"message":"boom"}';
  await send(message);
  await eventually(async () => {
    assert.equal(await text(".cs-turn-lead"), "That turn produced nothing — your message got no answer.");
    assert.equal(await s.execute(() => document.querySelector(".cs-resend")?.title), message);
  });
  const before = agent.prompts().length;
  await s.click(".cs-resend");
  await waitFor(() => agent.prompts().length === before + 1, { what: "resent" });
  assert.ok(agent.prompts().at(-1).endsWith(brief + message));
  await idle();
});

test("a message the agent holds without a turn is relaunched once, not resent", async () => {
  const delivered = '@error {"code":-32000,"message":"no turn","data":{"details":"result_type=user"}}';
  agent.setScenario({ answers: { "": [delivered] } });
  const before = agent.prompts().length;
  await send(delivered);
  await waitFor(() => agent.prompts().length === before + 2, { what: "relaunch" });
  // Both turns said so, the relaunch's too: it has ended.
  const lead = "Your message did arrive, but no turn picked it up. Relaunching — don’t retype it.";
  await eventually(async () => assert.deepEqual((await texts(".cs-turn-lead")).slice(-2), [lead, lead]));
  await idle();
  const sent = agent.prompts().slice(before);
  assert.equal(sent.length, 2);
  // The relaunch is the situation brief and its separator, followed by nothing.
  assert.equal(sent[1].slice(sent[1].lastIndexOf(brief)), brief);
  assert.equal(await s.execute(() => !!document.querySelector(".cs-section:last-child .cs-resend")), false);
  agent.setScenario({});
});

test("the agent dies mid-turn, the stream says so, and the next message starts it again", async () => {
  const starts = agent.starts();
  await send(`Die\n${chunk("half an answer")}\n@sleep 200\n@exit 1`);
  await waitFor(async () => (await status()) === "agent stopped", { what: "dead" });
  await eventually(async () => {
    const last = await s.execute(() => {
      const items = document.querySelectorAll(".cs-item");
      return items[items.length - 1].textContent;
    });
    // Marked as cut off, with the error; the half answer stays above it.
    assert.equal(last, "Cut off mid-turn — what the agent had produced stays above.the agent stopped mid-turn — send your message again to resume");
    assert.ok((await texts(".cs-agent")).some((t) => t.includes("half an answer")));
    assert.equal(await status(), "agent stopped");
  });
  await send(`Again\n${chunk("back")}`);
  await waitFor(async () => (await texts(".cs-agent")).some((t) => t.includes("back")), { what: "answer after restart" });
  assert.ok(agent.starts() > starts);
});

test("the French status of a dead agent", async () => {
  await s.execute(() => localStorage.setItem("locale", "fr"));
  await reload();
  await waitFor(async () => (await status()) === "prêt", { what: "prêt" });
  await send("Meurs\n@exit 1");
  await waitFor(async () => (await status()) === "agent arrêté", { what: "agent arrêté" });
  await s.execute(() => localStorage.setItem("locale", "en"));
  await reload();
  await waitFor(async () => (await status()) === "ready", { what: "ready" });
});

test("compaction and slash commands", async () => {
  await send(notify({ sessionUpdate: "available_commands_update", availableCommands: [{ name: "compact", description: "Compact" }] }));
  await idle();
  const before = agent.prompts().length;
  await send("/foo bar");
  await eventually(async () => assert.equal(await text('[data-testid="unknown-command"]'), "/foo doesn't exist here. Known: /clear · /compact"));
  assert.equal(agent.prompts().length, before);
  await s.click('[data-testid="unknown-command"]');

  await send("/compact");
  await waitFor(async () => (await texts(".cs-compact .cs-marker-reason")).length === 1, { what: "compact failed" });
  assert.equal(agent.prompts().at(-1), "/compact");
  await eventually(async () => {
    assert.equal((await texts(".cs-compact .cs-marker-reason"))[0], "nothing was compacted — the command was not recognised");
    assert.equal((await texts(".cs-compact .cs-marker-state"))[0], "failed");
  });
  await idle();

  agent.setScenario({ answers: { "/compact": [chunk("Compacting failed: quota")] } });
  await send("/compact");
  await eventually(async () => assert.equal((await texts(".cs-compact .cs-marker-reason"))[1], "quota"));
  await idle();

  agent.setScenario({ answers: { "/compact": [chunk("Compacting..."), chunk("The summary of it all."), chunk("Compacting completed.")] } });
  await send("/compact");
  await waitFor(async () => (await texts(".cs-compact .cs-marker-state")).at(-1) === "compacted", { what: "compacted" });
  await s.execute(() => [...document.querySelectorAll(".cs-compact .cs-fold-head")].at(-1).click());
  await waitFor(async () => (await texts(".cs-compact .cs-fold-body")).at(-1)?.includes("The summary of it all."), { what: "summary" });
  agent.setScenario({});
  await idle();
});

test("usage shows in the status bar and comes back with the transcript after a reload", async () => {
  await send(
    [notify({ sessionUpdate: "usage_update", used: 160000, size: 200000, cost: { amount: 0.1234 } }), '@usage {"inputTokens":1000,"outputTokens":200,"cachedReadTokens":45600}', chunk("Counted.")].join("\n"),
  );
  await waitFor(async () => (await text('[data-testid="usage"]')) === "160k / 200k · 46k cached · 0.123 $", { what: "usage" });
  await idle();
  const entries = (await texts(".cs-item")).length;
  await reload();
  await waitFor(async () => (await text('[data-testid="usage"]')) === "160k / 200k · 46k cached · 0.123 $", { what: "usage after reload" });
  await waitFor(async () => (await texts(".cs-item")).length === entries, { what: "transcript after reload" });
});

test("an unannounced command goes out bare to an agent that announces none", async () => {
  // A fresh agent session (a reset) has announced nothing.
  await send("/clear");
  await idle();
  await send("/foo");
  await waitFor(() => agent.prompts().at(-1) === "/foo", { what: "bare /foo" });
  await idle();
});

test("a table's rows fill its box, a wide table and a long line of code scroll in theirs, and a long table's pieces keep one set of columns", async () => {
  await idle();
  const wide = Array.from({ length: 12 }, (_, i) => `col${i}`);
  // Forty rows: drawn in several pieces, the first column's text growing from row to row.
  const rows = Array.from({ length: 40 }, (_, i) => `| ${"9".repeat(1 + Math.floor(i / 4))} | row ${i} | \`x\` |`).join("\n");
  const answer = [
    "Small:\n\n| a | b |\n|---|---|\n| 1 | one |\n\n",
    "Wide:\n\n| " + wide.join(" | ") + " |\n|" + wide.map(() => "---").join("|") + "|\n| " + wide.map((w) => `${w} holds a long value`).join(" | ") + " |\n\n",
    "Long:\n\n| n | name | code |\n|---|---|---|\n" + rows + "\n\n",
    "```ts\nconst call = compute(" + Array.from({ length: 40 }, (_, i) => `arg${i}`).join(", ") + ");\n```\n\nAfter the tables.",
  ];
  await send("Tables\n" + answer.map((t) => [chunk(t), "@sleep 100"].join("\n")).join("\n"));
  await waitFor(() => s.execute(() => document.querySelector(".cs-agent:last-of-type")?.textContent.includes("After the tables.")), { what: "tables" });
  await idle();
  await eventually(async () => {
    const seen = await s.execute(() => {
      const answer = [...document.querySelectorAll(".cs-agent")].at(-1);
      const boxes = [...answer.querySelectorAll(".pm-md-table")];
      const rect = (e) => e.getBoundingClientRect();
      return {
        // Each table's first body row against the box that holds it.
        rows: boxes.map((b) => Math.round(rect(b.querySelector("tbody tr")).width) - b.clientWidth),
        scrolls: boxes.map((b) => b.scrollWidth > b.clientWidth),
        // Each long table piece's first body row: its cells' left edges.
        columns: [...answer.querySelectorAll(".cs-md-block.table.long tbody tr:first-child")].map((tr) =>
          [...tr.children].map((td) => Math.round(rect(td).left)).join(" "),
        ),
        stream: document.querySelector(".cv-scroll").scrollWidth - document.querySelector(".cv-scroll").clientWidth,
        // The code block's scroller, its bar with it, against its frame, and the frame against
        // the words after it.
        code: (() => {
          const pre = answer.querySelector(".pm-md-pre pre");
          const frame = pre.closest(".pm-md-pre");
          const next = frame.closest(".pm-md").nextElementSibling;
          return {
            scrolls: pre.scrollWidth > pre.clientWidth,
            below: Math.round(rect(pre).bottom - (rect(frame).bottom - 1)),
            gap: Math.round(rect(next).top - rect(frame).bottom),
          };
        })(),
      };
    });
    const pieces = seen.columns.length;
    assert.ok(pieces >= 3, `the long table came in ${pieces} pieces`);
    assert.deepEqual(seen.scrolls.slice(0, 2), [false, true]);
    // A row as wide as its box, or, wide, as what the box scrolls over.
    for (const [i, d] of seen.rows.entries()) if (!seen.scrolls[i]) assert.ok(Math.abs(d) <= 1, `table ${i}: its row is ${d} px off its box`);
    assert.deepEqual(new Set(seen.columns).size, 1, `columns: ${seen.columns.join(" / ")}`);
    assert.ok(seen.stream <= 1, `the stream scrolls ${seen.stream} px sideways`);
    assert.ok(seen.code.scrolls, "the line of code scrolls");
    assert.ok(seen.code.below <= 0 && seen.code.gap > 0, `the code's scroller ends ${seen.code.below} px below its frame, ${seen.code.gap} px before what follows`);
  });
});

test("two projects in two windows keep their conversations apart", async () => {
  const mine = await s.handle();
  await s.execute((id) => localStorage.setItem(`mode:${id}`, "board"), other.id);
  const r = await s.invoke("open_project_in_new_window", { id: other.id, currentLabel: `project:${site.id}` });
  assert.deepEqual(r, { value: null });
  await s.switchToLabel(`project:${other.id}`);
  await showConversation();
  await waitFor(async () => (await status()) === "ready", { what: "other ready" });
  await send(`In B\n${chunk("answer for B only")}`);
  await waitFor(async () => (await texts(".cs-agent")).some((t) => t.includes("answer for B only")), { what: "B answer" });
  await s.switchTo(mine);
  await send(`In A\n${chunk("answer for A only")}`);
  await waitFor(async () => (await texts(".cs-agent")).some((t) => t.includes("answer for A only")), { what: "A answer" });
  assert.ok(!(await texts(".cs-agent")).some((t) => t.includes("for B only")));
  await s.switchToLabel(`project:${other.id}`);
  assert.ok(!(await texts(".cs-agent")).some((t) => t.includes("for A only")));
  await s.switchTo(mine);
});
