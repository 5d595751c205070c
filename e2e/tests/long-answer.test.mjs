// A 2 MB answer over the real agent stack (the program's adapter and the agent CLI, answering
// through the loopback stand-in of the model's API) in 10,000 deltas: every notification reaches
// the page in order with its text unchanged, the whole answer is drawn, and afterwards the window
// is still the conversation, answering the keyboard, with no error panel over it. Then a 2 MB
// answer that is one paragraph of lines: the page keeps answering while it streams (its
// heartbeat's figures are printed) and the whole text is drawn, in order.
//
// How long the page takes to draw 2 MB grows with the machine's load, so the waits for it are
// long (they bound a page that never gets there); how far behind the stream it was is printed.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { waitFor } from "../lib/webdriver.mjs";
import { makeEnv, seedProjects } from "../lib/env.mjs";
import { startProgram, sendMessage, showConversation as showInPlace } from "../lib/program.mjs";
import { realAgent } from "../lib/realagent.mjs";

let env, program, s, site, model;

const text = (css) => s.execute((c) => document.querySelector(c)?.textContent ?? null, css);
const status = () => text('[data-testid="status-text"]');
const idle = (timeout = 120000) => waitFor(async () => (await status()) === "ready", { what: "ready", timeout });

const send = (message) => sendMessage(s, message);

// About 2 MB of Markdown as an answer streams it: paragraphs of short sentences, a heading every
// 40 pieces and a table between them, then its last words.
function longAnswer() {
  const line = "A line of *Markdown* with `code` and words to fill it up. ";
  const parts = [];
  for (let i = 0; i < 10000; i++) {
    let body = i % 40 === 0 ? `\n\n## Part ${i}\n\n` : i % 40 === 20 ? `\n\n| a | b |\n|---|---|\n| ${i} | x |\n\n` : "";
    while (body.length < 190) body += line.slice(0, 190 - body.length);
    parts.push(body + ` [${i}] `);
  }
  return parts.join("") + "\n\nThe end of the long answer.";
}

before(async () => {
  env = makeEnv();
  model = await realAgent(env);
  [site] = seedProjects(env, ["Long"]);
  fs.writeFileSync(path.join(env.config, "prefs.json"), JSON.stringify({ personName: "Ada" }));
  program = await startProgram(env, { ready: () => !!document.querySelector('[data-testid="launcher"]'), what: "launcher" });
  s = program.s;
  await s.execute((id) => localStorage.setItem(`mode:${id}`, "board"), site.id);
  await s.click(`[data-testid="project-${site.id}"]`);
  await showInPlace(s);
});

after(async () => {
  fs.mkdirSync(path.join(import.meta.dirname, "..", "out"), { recursive: true });
  fs.writeFileSync(path.join(import.meta.dirname, "..", "out", "long-answer-program.log"), env?.logText() ?? "");
  await program?.stop();
  await model?.close();
  env?.cleanup();
});

// Minutes on a busy machine; the test's own limit is above its waits.
const LONG = { timeout: 40 * 60000 };

// Waits for the whole answer on the page after its turn ended, and says how far behind it was.
async function drawnAfterTurn(what, whole) {
  const ended = Date.now();
  await waitFor(whole, { what, timeout: 15 * 60000, interval: 500 });
  const behind = (Date.now() - ended) / 1000;
  console.log(`# ${what} drawn ${behind.toFixed(1)} s after the turn's end${behind > 3 ? " (the page fell behind the stream)" : ""}`);
}

test("a 2 MB answer streams in order and whole, and the window is still the conversation afterwards", LONG, async () => {
  await idle();
  const answer = longAnswer();
  assert.ok(answer.length > 1_900_000);
  model.on("[long]", { text: answer, chunks: 10000, delayMs: 1 });
  // What the page hears, beside the page's own listeners: each notification's number and text.
  await s.execute(() => {
    const w = window;
    w.__heard = { seqs: [], text: [], outOfOrder: 0, gaps: [] };
    // A 16 ms heartbeat: its gaps are printed for the record (bench/ holds the figures).
    let beat = performance.now();
    w.__beat = setInterval(() => {
      const now = performance.now();
      w.__heard.gaps.push(now - beat);
      beat = now;
    }, 16);
    w.__PM__.listen("acp://notification", (p) => {
      const h = w.__heard;
      if (typeof p?.seq === "number") {
        if (h.seqs.length && p.seq <= h.seqs[h.seqs.length - 1]) h.outOfOrder++;
        h.seqs.push(p.seq);
      }
      const u = p?.params?.update;
      if (u?.sessionUpdate === "agent_message_chunk" && u.content?.type === "text") h.text.push(u.content.text);
    });
  });
  await send("Write it all [long]");
  await waitFor(async () => (await status()) !== "ready", { what: "busy", timeout: 120000 });
  await idle(15 * 60000);

  const heard = await s.execute(() => {
    clearInterval(window.__beat);
    const h = window.__heard;
    const gaps = [...h.gaps].sort((a, b) => a - b);
    return { n: h.seqs.length, outOfOrder: h.outOfOrder, text: h.text.join(""), p99: gaps[Math.floor(gaps.length * 0.99)], longest: gaps.at(-1) };
  });
  console.log(`# ${heard.n} notifications; heartbeat p99 gap ${Math.round(heard.p99)} ms, longest ${Math.round(heard.longest)} ms`);
  assert.equal(heard.outOfOrder, 0);
  assert.ok(heard.n >= 1000, `only ${heard.n} notifications`);
  assert.ok(heard.text.includes(answer), `heard ${heard.text.length} characters of ${answer.length}`);

  // The whole answer is drawn, its last words at the end of the last answer.
  await drawnAfterTurn("the answer's last words", () =>
    s.execute(() => {
      const all = document.querySelectorAll(".cs-agent");
      return !!all.length && all[all.length - 1].textContent.includes("The end of the long answer.");
    }),
  );
  const page = await s.execute(() => ({
    conversation: !!document.querySelector('[data-testid="main-conversation"]'),
    panel: getComputedStyle(document.getElementById("boot-error")).display,
    crash: !!document.querySelector(".crash"),
  }));
  assert.deepEqual(page, { conversation: true, panel: "none", crash: false });

  // The keyboard still reaches the message box.
  await s.type('[data-testid="conversation-input"]', "still here");
  await waitFor(async () => (await s.execute(() => document.querySelector('[data-testid="conversation-input"]').value)) === "still here", {
    what: "typed text",
  });
});

// One Markdown paragraph of 2 MB: numbered lines joined by single line ends, as a log excerpt.
function oneParagraph() {
  const lines = [];
  for (let i = 0; i < 30000; i++) lines.push(`Line ${i} of one long paragraph, with *some* words and \`code\` to fill it.`);
  return lines.join("\n");
}

test("a 2 MB answer that is one paragraph streams while the page keeps answering, and is drawn whole and in order", LONG, async () => {
  await idle();
  const answer = oneParagraph();
  assert.ok(answer.length > 1_900_000);
  model.on("[paragraph]", { text: answer, chunks: 10000, delayMs: 1 });
  await s.execute(() => {
    const w = window;
    w.__para = { gaps: [], keys: [] };
    let beat = performance.now();
    w.__paraBeat = setInterval(() => {
      const now = performance.now();
      w.__para.gaps.push(now - beat);
      beat = now;
    }, 16);
    document.addEventListener("keydown", () => {
      const t = performance.now();
      requestAnimationFrame(() => setTimeout(() => w.__para.keys.push(performance.now() - t), 0));
    });
  });
  await send("One paragraph [paragraph]");
  await waitFor(async () => (await status()) !== "ready", { what: "busy", timeout: 120000 });
  const started = Date.now();
  // Keys typed while it streams: each one's way to the screen is part of the figures.
  while ((await status()) !== "ready" && Date.now() - started < 15 * 60000) {
    await s.type('[data-testid="conversation-input"]', "x");
    await new Promise((r) => setTimeout(r, 100));
  }
  await idle(60000);
  const r = await s.execute(() => {
    clearInterval(window.__paraBeat);
    const q = (xs, f) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * f))] ?? 0;
    const { gaps, keys } = window.__para;
    return {
      p99: q(gaps, 0.99),
      longest: Math.max(0, ...gaps),
      stalled: gaps.filter((g) => g > 50).reduce((a, g) => a + g, 0),
      total: gaps.reduce((a, g) => a + g, 0),
      keyP90: q(keys, 0.9),
      keys: keys.length,
    };
  });
  console.log(
    `# one paragraph, 2 MB: heartbeat p99 gap ${Math.round(r.p99)} ms, longest ${Math.round(r.longest)} ms, ` +
      `stalled ${(r.stalled / 1000).toFixed(1)} s of ${(r.total / 1000).toFixed(1)} s; key to paint p90 ${Math.round(r.keyP90)} ms (n=${r.keys})`,
  );
  // The whole paragraph is drawn (what a frame could not draw comes in the next ones), its
  // lines in order.
  const order = () =>
    s.execute(() => {
      const all = document.querySelectorAll(".cs-agent");
      const text = all[all.length - 1]?.textContent ?? "";
      const seen = [...text.matchAll(/Line (\d+) of one long paragraph/g)].map((m) => Number(m[1]));
      return { n: seen.length, inOrder: seen.every((v, i) => v === i) };
    });
  await drawnAfterTurn("the paragraph's last line", async () => (await order()).n >= 30000).catch(() => {});
  assert.deepEqual(await order(), { n: 30000, inOrder: true });
  // Its pieces were parsed in the worker, off the page's main thread.
  const parse = await s.execute(() => [...document.querySelectorAll(".cs-agent")].pop()?.querySelector(".cs-md")?.getAttribute("data-parse") ?? null);
  assert.equal(parse, "worker");
});
