// One message chunk of megabytes from the scripted agent, with no line break: while the page
// draws it, the window keeps answering commands through its bridge; the text's end is drawn,
// its pieces flow on as one paragraph, and the transcript keeps the text whole. One of 20 MB
// folds, and the transcript holds it whole though the page never sends it back. A call of
// megabytes is answered, and a flood of notifications reaches the page whole and in order.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { eventually, sleep, waitFor } from "../lib/webdriver.mjs";
import { makeEnv, seedProjects } from "../lib/env.mjs";
import { sendMessage, showConversation, startProgram } from "../lib/program.mjs";
import { scriptedAgent } from "../lib/agent.mjs";

let env, program, s, site, agent;

const status = () => s.execute(() => document.querySelector('[data-testid="status-text"]')?.textContent ?? null);
const idle = (timeout) => waitFor(async () => (await status()) === "ready", { what: "ready", timeout });

before(async () => {
  env = makeEnv();
  agent = scriptedAgent(env.dir);
  Object.assign(env.vars, agent.vars);
  [site] = seedProjects(env, ["Giant"]);
  fs.writeFileSync(path.join(env.config, "prefs.json"), JSON.stringify({ personName: "Ada" }));
  program = await startProgram(env, { ready: () => !!document.querySelector('[data-testid="launcher"]'), what: "launcher", program: agent.program });
  s = program.s;
  await s.execute((id) => localStorage.setItem(`mode:${id}`, "board"), site.id);
  await s.click(`[data-testid="project-${site.id}"]`);
  await showConversation(s);
});

after(async () => {
  await program?.stop();
  env?.cleanup();
});

// A page that freezes on the chunk (a minute and more, as it once did) fails this; a busy
// machine's slow frames do not.
const ANSWER_LIMIT = 15000;

// A command through the bridge, or "no answer" past the limit.
const answers = () => Promise.race([s.invoke("list_projects").then((r) => (r.error ? `error: ${r.error}` : "answered")), sleep(ANSWER_LIMIT).then(() => "no answer")]);

// The last answer's text ends with the chunk's marker.
const endDrawn = () =>
  s.execute(() => {
    const all = document.querySelectorAll(".cs-agent");
    const text = all[all.length - 1]?.textContent ?? "";
    return /\u27e60:\d+\u27e7\s*$/.test(text) ? text.length : 0;
  });

test("a 2 MB chunk with no line break and no space: the window answers while it draws, and its end is drawn", { timeout: 20 * 60000 }, async () => {
  await idle();
  await sendMessage(s, "@chunks 1 2000000 0 solid");
  const sent = Date.now();
  // Commands one after the other until the chunk's end is on the page: each answers.
  let asked = 0;
  for (;;) {
    assert.equal(await answers(), "answered", `command ${asked + 1} while the chunk draws`);
    asked++;
    if (await endDrawn()) break;
  }
  await idle();
  // The Markdown catches up with the text shown meanwhile.
  await waitFor(() => s.execute(() => ![...document.querySelectorAll(".cs-agent")].pop()?.querySelector(".cs-md-tail")), {
    what: "the answer drawn whole as Markdown",
  });
  const length = await endDrawn();
  console.log(`# ${asked} commands answered while the chunk was drawn, its end on the page ${((Date.now() - sent) / 1000).toFixed(1)} s after the message`);
  assert.ok(length > 1999900, `${length} characters drawn`);

  // Its pieces flow on as one paragraph: where one ends, the next goes on on the same line. The
  // part is brought into view first (the reader scrolls there): off the view, it is kept out of
  // layout.
  await s.execute(() => {
    const all = [...document.querySelectorAll(".cs-agent")].pop()?.querySelectorAll(".cs-md-part") ?? [];
    const block = [...all].filter((p) => p.querySelectorAll(".cs-md-piece").length > 1).pop();
    block?.setAttribute("data-join", "");
    // A wheel first, so that the view takes the scroll as the reader's and stays there.
    block?.dispatchEvent(new WheelEvent("wheel", { bubbles: true, deltaY: -100 }));
    block?.scrollIntoView({ block: "end" });
  });
  await waitFor(
    () =>
      s.execute(() => {
        const pieces = [...document.querySelectorAll("[data-join] .cs-md-piece")];
        const r = document.createRange();
        return pieces.length < 2 || pieces.slice(-2).every((p) => (r.selectNodeContents(p), [...r.getClientRects()].some((x) => x.width > 0)));
      }),
    {
      what: "the last part laid out",
      report: () =>
        s.execute(() => {
          const b = document.querySelector("[data-join]");
          const r = document.createRange();
          const pieces = [...(b?.querySelectorAll(".cs-md-piece") ?? [])];
          return {
            cls: b?.className,
            rect: JSON.stringify(b?.getBoundingClientRect()),
            rects: pieces.map((p) => (r.selectNodeContents(p), [...r.getClientRects()].map((x) => `${x.width}x${x.height}`).slice(0, 3).join(","))),
          };
        }),
    },
  );
  const join = await s.execute(() => {
    const block = document.querySelector("[data-join]");
    const pieces = [...(block?.querySelectorAll(".cs-md-piece") ?? [])];
    if (pieces.length < 2) return { flow: block?.classList.contains("flow") ?? false, pieces: pieces.length };
    const rects = (el) => {
      const r = document.createRange();
      r.selectNodeContents(el);
      return [...r.getClientRects()].filter((x) => x.width > 0);
    };
    const end = rects(pieces[pieces.length - 2]).pop();
    const start = rects(pieces[pieces.length - 1])[0];
    const box = block.getBoundingClientRect();
    return {
      flow: block.classList.contains("flow"),
      pieces: pieces.length,
      // On the same line, or the first piece filled its line.
      onOneLine: Math.abs(end.top - start.top) < 2 || box.right - end.right < 20,
    };
  });
  assert.ok(join.pieces > 2, `${join.pieces} pieces`);
  assert.deepEqual({ flow: join.flow, onOneLine: join.onOneLine }, { flow: true, onOneLine: true });

  // The transcript holds the chunk whole.
  const file = path.join(site.path, ".pellow-marsk", "logs", "transcript-main.json");
  await eventually(() => {
    const entries = JSON.parse(fs.readFileSync(file, "utf8"));
    const agentText = entries.filter((e) => e.kind === "agent").pop()?.text ?? "";
    assert.ok(agentText.length > 1999900 && /^abcdefghij/.test(agentText) && /\u27e60:\d+\u27e7$/.test(agentText), `${agentText.length} characters kept`);
  });
  assert.equal(await answers(), "answered");
});

test("a 20 MB chunk with no line break: the window answers throughout, the answer folds, and the transcript holds it whole", { timeout: 10 * 60000 }, async () => {
  await idle();
  await sendMessage(s, "@chunks 1 20000000 0 solid");
  const sent = Date.now();
  // The chunk's answer folds past 4 MB: what is not drawn waits behind "Show it all". The answer
  // before (2 MB) is drawn whole.
  const fold = () => s.execute(() => [...document.querySelectorAll(".cs-agent")].pop()?.querySelector(".cs-md-fold-all")?.textContent ?? "");
  let asked = 0;
  let shown = "";
  const missed = [];
  await waitFor(
    async () => {
      const answer = await answers();
      asked++;
      if (answer !== "answered") missed.push(`command ${asked}: ${answer}`);
      shown = await fold();
      return shown !== "" && (await status()) === "ready";
    },
    {
      what: "the chunk's answer folded and its turn ended",
      timeout: 5 * 60000,
      report: async () => ({ status: await status(), fold: await fold(), missed }),
    },
  );
  assert.deepEqual(missed, []);
  console.log(`# ${asked} commands answered, the turn over and the answer folded ${((Date.now() - sent) / 1000).toFixed(1)} s after the message`);
  assert.equal(shown, "Show it all");

  // The transcript holds the chunk whole: its length and its last bytes.
  const file = path.join(site.path, ".pellow-marsk", "logs", "transcript-main.json");
  await eventually(() => {
    const entries = JSON.parse(fs.readFileSync(file, "utf8"));
    const text = entries.filter((e) => e.kind === "agent").pop()?.text ?? "";
    // The scripted agent's word cut at 19,999,976 characters, then its 17-character marker.
    assert.equal(text.length, 19999993);
    assert.match(text.slice(0, 10), /^abcdefghij$/);
    assert.match(text.slice(-27), /^wxyz012345\u27e60:\d{13}\u27e7$/);
  });

  // The page goes on: the next message is answered and drawn.
  await sendMessage(s, "@chunk after the giant one");
  await eventually(async () => {
    assert.equal(await s.execute(() => [...document.querySelectorAll(".cs-agent")].pop()?.textContent?.trim()), "after the giant one");
  });
  await idle();
  assert.equal(await answers(), "answered");
});

test("a call of megabytes is answered: the program's commands, the shell's own and a malformed one", async () => {
  // Built in the page: each message is 3 MB, read by the back end away from its main thread.
  const call = (message) =>
    s.executeAsync((m) => {
      const pad = "x".repeat(3_000_000);
      const text = m === "broken" ? `{"cmd":"list_projects","args":{"pad":"${pad}"}` : JSON.stringify({ ...m, args: { ...m.args, pad } });
      return window.webkit.messageHandlers.pm.postMessage(text).then((r) => JSON.parse(r));
    }, message);
  const cases = [
    [{ cmd: "list_projects", args: {} }, (r) => Array.isArray(r.ok) && r.ok.some((p) => p.id === site.id)],
    [{ cmd: "plugin:app|version", args: {} }, (r) => typeof r.ok === "string" && r.ok.length > 0],
    [{ cmd: "plugin:nothing|here", args: {} }, (r) => r.err === "plugin:nothing|here not allowed"],
    ["broken", (r) => r.err === "invalid command message"],
  ];
  for (const [message, ok] of cases) {
    const { value, error } = await call(message);
    assert.ok(!error && ok(value), `${JSON.stringify(message)}: ${error ?? JSON.stringify(value).slice(0, 200)}`);
  }
});

test("a flood of notifications reaches the page whole and in order, the window answering meanwhile", { timeout: 10 * 60000 }, async () => {
  await idle();
  await s.execute(() => {
    const w = window;
    w.__heard = { chunks: 0, tools: 0, seqs: [] };
    w.__PM__.listen("acp://notification", (p) => {
      const u = p?.params?.update;
      if (u?.sessionUpdate === "agent_message_chunk" && /^Message \d+ /.test(u.content?.text ?? "")) w.__heard.chunks++;
      else if (u?.sessionUpdate === "tool_call" && /^m\d+$/.test(u.toolCallId ?? "")) w.__heard.tools++;
      w.__heard.seqs.push(p.seq);
    });
  });
  // Past the events a delivery carries at most: the page gets it in several.
  await sendMessage(s, "@many 20000");
  // Until the whole flood is heard (it all comes before its turn's end), a command at a time.
  const whole = () => s.execute(() => window.__heard.chunks + window.__heard.tools >= 20000);
  await waitFor(async () => {
    assert.equal(await answers(), "answered", "a command during the flood");
    return (await whole()) && (await status()) === "ready";
  }, { what: "the flood heard whole and its turn ended", timeout: 5 * 60000 });
  const heard = await s.execute(() => {
    const { chunks, tools, seqs } = window.__heard;
    return { chunks, tools, ordered: seqs.every((n, i) => i === 0 || n > seqs[i - 1]) };
  });
  assert.deepEqual(heard, { chunks: 10000, tools: 10000, ordered: true });
  await eventually(async () => {
    const last = await s.execute(() => [...document.querySelectorAll(".cs-agent")].pop()?.textContent ?? "");
    assert.match(last, /Message 19998 with some text/);
  });
});
