#!/usr/bin/env node
// A scripted ACP agent for the client's tests; no dependencies. It logs to $PM_AGENT_LOG (JSON
// lines): its start ({start: {pid, cwd, env}}), every raw line it receives ({in}) and every line
// it writes ({out}). $PM_AGENT_SCENARIO names a JSON file whose keys are methods; each value is
// one behaviour, or an array of them taken call after call (the last one repeats):
//   {"result": v} | {"error": v} | {"never": true} | {"exit": code} | {"delay": ms, ...}
// Without an entry: initialize, session/new ("S-new-<n>"), session/load ({}), session/fork
// ("S-fork-<n>"), set_config_option and steering answer sensibly. The scenario may also hold
// "stderr" (lines written at start), "grandchild" (spawn a sleeping grandchild, its pid logged;
// "detached" puts it in a session of its own),
// "usage" (an assistant line, or an array of them, written to the agent's session log at each
// prompt) and "reply" (a last message chunk of every prompt).
//
// "replies" answers prompts by content (for the end-to-end tests, whose prompts the program
// writes): a list of {"match": text, "say": directives}; a prompt without directive lines takes
// the directives of the first entry whose text it contains. The file is read again at each prompt
// so that a test can change the answers of a running agent.
//
// A prompt's text carries directives, one per line starting with "@"; lines without "@" are
// ignored. After the last directive the prompt is answered {"stopReason":"end_turn"} unless a
// directive said otherwise:
//   @chunk <text>        agent_message_chunk        @thought <text>   agent_thought_chunk
//   @tool <title>        tool_call update           @notify <json>    a raw session/update's update
//   @call <method> <json params>   a request of the agent; waits for the reply
//   @send <json>         writes the object as one line    @rawline <text>   writes the text as is
//   @sleep <ms>          @exit <code>   @never (no answer)   @error <json> (error reply)
//   @stop <reason>       the stop reason   @await-cancel (answer only after session/cancel)
//   @grandchild          spawn a sleeping grandchild (pid logged)
//   @hold <path>         waits until the file <path> exists (a test lets the turn go on)
//   @write <json>        writes {"path", "text"} under the session's folder
//   @usage <json>        the `usage` of the prompt's answer
//   @many <n>            n updates alternating a message chunk and a tool call (n entries)
//   @chunks <n> <bytes> <ms> [code|paragraph]   n message chunks of about <bytes> Markdown
//                        each, <ms> apart, each ending with the marker "⟦<i>:<ms since 1970>⟧"
//                        (benchmarks); "code" makes them the lines of one code block,
//                        "paragraph" one paragraph without a line break, "lines" one
//                        paragraph of lines (a line per chunk), "paras" a short paragraph per
//                        chunk, "table" rows of one table (five rows per chunk), "thought"
//                        the "lines" text as thought chunks (folded: nothing of it is drawn),
//                        "solid" one word: no space, no line break, no sentence end
// The scenario file is read again at each prompt: its "answers" map a prompt text (the whole
// text, or what follows the situation brief's "\n---\n\n") to directive lines run in its place,
// for texts the test cannot fill with directives (slash commands, the empty relaunch).
'use strict';
const fs = require('fs');
const path = require('path');
const { spawn } = require('child_process');

const logFile = process.env.PM_AGENT_LOG;
const scenario = process.env.PM_AGENT_SCENARIO ? JSON.parse(fs.readFileSync(process.env.PM_AGENT_SCENARIO, 'utf8')) : {};

function log(entry) {
  if (logFile) fs.appendFileSync(logFile, JSON.stringify(entry) + '\n');
}

function writeLine(text) {
  log({ out: text });
  process.stdout.write(text + '\n');
}
function send(obj) {
  writeLine(JSON.stringify(obj));
}

// "detached": in a session of its own, out of the adapter's process group.
function spawnGrandchild(how) {
  const detached = how === 'detached';
  const child = spawn('sleep', ['300'], { stdio: 'ignore', detached });
  if (detached) child.unref();
  log({ grandchild: child.pid });
}

log({
  start: {
    pid: process.pid,
    cwd: process.cwd(),
    env: { CLAUDE_CODE_EXECUTABLE: process.env.CLAUDE_CODE_EXECUTABLE || null, MCP_TOOL_TIMEOUT: process.env.MCP_TOOL_TIMEOUT || null },
  },
});
for (const line of [].concat(scenario.stderr || [])) process.stderr.write(line + '\n');
if (scenario.grandchild) spawnGrandchild(scenario.grandchild);

// A diff's "@@ -1 +1 @@" is not a directive.
const DIRECTIVE = /^@(chunk|thought|tool|notify|call|send|rawline|sleep|hold|exit|grandchild|never|error|stop|await-cancel|write|usage|many|chunks)( |$)/;

function currentReplies() {
  if (!process.env.PM_AGENT_SCENARIO) return [];
  try {
    return JSON.parse(fs.readFileSync(process.env.PM_AGENT_SCENARIO, 'utf8')).replies || [];
  } catch {
    return [];
  }
}

const calls = {};
function behaviour(method) {
  const entry = scenario[method];
  if (entry === undefined) return undefined;
  if (!Array.isArray(entry)) return entry;
  const n = calls[method] || 0;
  calls[method] = n + 1;
  return entry[Math.min(n, entry.length - 1)];
}

let nextId = 0;
const waiting = new Map();
let sessions = 0;
let cancelWaiter = null;
let lastCwd = process.cwd();

function request(method, params) {
  const id = nextId++;
  send({ jsonrpc: '2.0', id, method, params });
  return new Promise((resolve) => waiting.set(id, resolve));
}
function update(sessionId, upd) {
  send({ jsonrpc: '2.0', method: 'session/update', params: { sessionId, update: upd } });
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function defaults(method, params) {
  switch (method) {
    case 'initialize':
      return { result: { protocolVersion: 1, agentCapabilities: { loadSession: true }, _meta: { steering: { supported: true } } } };
    case 'session/new':
      sessions++;
      return { result: { sessionId: 'S-new-' + sessions, configOptions: [] } };
    case 'session/load':
      return { result: {} };
    case 'session/fork':
      sessions++;
      return { result: { sessionId: 'S-fork-' + sessions } };
    case 'session/set_config_option':
      return { result: { configOptions: [{ id: params && params.configId, currentValue: params && params.value }] } };
    case '_session/steering':
      return { result: { outcome: 'injected' } };
    default:
      return { error: { code: -32601, message: 'Method not found: ' + method } };
  }
}

async function answer(id, method, params, b) {
  if (b.delay) await sleep(b.delay);
  if (b.never) return;
  if (b.exit !== undefined) process.exit(b.exit);
  if (b.error !== undefined) return send({ jsonrpc: '2.0', id, error: b.error });
  if (b.result !== undefined) return send({ jsonrpc: '2.0', id, result: b.result });
  return answer(id, method, params, defaults(method, params));
}

function writeUsage(sessionId) {
  const home = process.env.HOME;
  if (!home || !scenario.usage) return;
  const key = lastCwd.replace(/[^A-Za-z0-9]/gu, '-');
  const dir = path.join(home, '.claude', 'projects', key);
  fs.mkdirSync(dir, { recursive: true });
  for (const u of [].concat(scenario.usage)) {
    const line = { type: 'assistant', message: { model: u.model, usage: u.usage, content: [] } };
    fs.appendFileSync(path.join(dir, sessionId + '.jsonl'), JSON.stringify(line) + '\n');
  }
}

function cannedAnswer(text) {
  let answers;
  try {
    answers = process.env.PM_AGENT_SCENARIO ? JSON.parse(fs.readFileSync(process.env.PM_AGENT_SCENARIO, 'utf8')).answers : null;
  } catch {
    answers = null;
  }
  if (!answers) return null;
  const cut = text.lastIndexOf('\n---\n\n');
  const own = cut < 0 ? text : text.slice(cut + 6);
  const lines = answers[text] || answers[own];
  return Array.isArray(lines) ? lines.join('\n') : null;
}

async function prompt(id, params) {
  const sid = params.sessionId;
  let text = (params.prompt || []).map((b) => b.text || '').join('');
  text = cannedAnswer(text) ?? text;
  writeUsage(sid);
  let stop = 'end_turn';
  let script = text;
  if (!text.split('\n').some((l) => DIRECTIVE.test(l))) {
    const rule = currentReplies().find((r) => text.includes(r.match));
    if (rule) script = [].concat(rule.say).join('\n');
  }
  let usage;
  for (const line of script.split('\n')) {
    if (!line.startsWith('@')) continue;
    const sp = line.indexOf(' ');
    const word = sp < 0 ? line.slice(1) : line.slice(1, sp);
    const rest = sp < 0 ? '' : line.slice(sp + 1);
    switch (word) {
      case 'chunk':
        update(sid, { sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: rest } });
        break;
      case 'thought':
        update(sid, { sessionUpdate: 'agent_thought_chunk', content: { type: 'text', text: rest } });
        break;
      case 'tool':
        update(sid, { sessionUpdate: 'tool_call', toolCallId: 't1', title: rest, kind: 'other', status: 'pending' });
        break;
      case 'notify':
        update(sid, JSON.parse(rest));
        break;
      case 'call': {
        const sp2 = rest.indexOf(' ');
        const method = sp2 < 0 ? rest : rest.slice(0, sp2);
        const p = sp2 < 0 ? {} : JSON.parse(rest.slice(sp2 + 1));
        const reply = await request(method, p);
        log({ reply });
        break;
      }
      case 'send':
        send(JSON.parse(rest));
        break;
      case 'rawline':
        writeLine(rest);
        break;
      case 'sleep':
        await sleep(Number(rest));
        break;
      case 'hold':
        while (!fs.existsSync(rest)) await sleep(50);
        break;
      case 'exit':
        process.exit(Number(rest || 0));
        break;
      case 'grandchild':
        spawnGrandchild();
        break;
      case 'write': {
        // {"path": relative to the session's folder, "text": …}
        const w = JSON.parse(rest);
        const file = path.resolve(lastCwd, w.path);
        fs.mkdirSync(path.dirname(file), { recursive: true });
        fs.writeFileSync(file, w.text);
        break;
      }
      case 'never':
        return;
      case 'error':
        return send({ jsonrpc: '2.0', id, error: JSON.parse(rest) });
      case 'stop':
        stop = rest;
        break;
      case 'usage':
        usage = JSON.parse(rest);
        break;
      case 'many':
        for (let i = 0; i < Number(rest); i++) {
          if (i % 2) update(sid, { sessionUpdate: 'tool_call', toolCallId: 'm' + i, title: 'Read file ' + i, kind: 'read', status: 'completed', rawInput: { file_path: 'src/f' + i + '.ts' } });
          else update(sid, { sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: 'Message ' + i + ' with **some** text.\n' } });
          if (i % 200 === 199) await sleep(0);
        }
        break;
      case 'chunks': {
        const [n, bytes, ms] = rest.split(' ').slice(0, 3).map(Number);
        const shape = rest.split(' ')[3] || 'markdown';
        const line = 'A line of *Markdown* with `code` and words to fill it up. ';
        const code = 'const value = compute(input, options).map((x) => x * 2); ';
        for (let i = 0; i < n; i++) {
          const mark = '\u27e6' + i + ':' + Date.now() + '\u27e7';
          let text;
          if (shape === 'code') {
            // One code block: a line per chunk, the marker in a comment at its end.
            let body = i === 0 ? '```ts\n' : '';
            while (body.length < bytes - 30) body += code.slice(0, bytes - 30 - body.length);
            text = body + '// ' + mark + '\n' + (i === n - 1 ? '```\n' : '');
          } else if (shape === 'solid') {
            const word = 'abcdefghijklmnopqrstuvwxyz0123456789';
            text = word.repeat(Math.ceil(Math.max(0, bytes - 24) / word.length)).slice(0, Math.max(0, bytes - 24)) + mark;
          } else if (shape === 'paragraph') {
            // One paragraph: no line break at all.
            let body = '';
            while (body.length < bytes - 24) body += line.slice(0, bytes - 24 - body.length);
            text = body + mark + ' ';
          } else if (shape === 'lines' || shape === 'paras' || shape === 'thought') {
            let body = '';
            while (body.length < bytes - 24) body += line.slice(0, bytes - 24 - body.length);
            text = body + mark + (shape === 'lines' ? '\n' : '\n\n');
          } else if (shape === 'table') {
            const row = (k, last) => '| ' + i + '.' + k + ' | a *cell* with `code` | ' + (last ? mark : '-') + ' |\n';
            text = (i === 0 ? '| row | text | mark |\n|---|---|---|\n' : '') + [0, 1, 2, 3, 4].map((k) => row(k, k === 4)).join('');
          } else {
            let body = i % 40 === 0 ? '\n\n## Part ' + i + '\n\n' : i % 40 === 20 ? '\n\n| a | b |\n|---|---|\n| ' + i + ' | x |\n\n' : '';
            while (body.length < bytes - 24) body += line.slice(0, bytes - 24 - body.length);
            text = body + mark + ' ';
          }
          update(sid, { sessionUpdate: shape === 'thought' ? 'agent_thought_chunk' : 'agent_message_chunk', content: { type: 'text', text } });
          if (ms) await sleep(ms);
        }
        break;
      }
      case 'await-cancel':
        await new Promise((r) => (cancelWaiter = r));
        stop = 'cancelled';
        break;
    }
  }
  if (scenario.reply !== undefined) update(sid, { sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: scenario.reply } });
  send({ jsonrpc: '2.0', id, result: usage ? { stopReason: stop, usage } : { stopReason: stop } });
}

let buffer = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (data) => {
  buffer += data;
  let nl;
  while ((nl = buffer.indexOf('\n')) >= 0) {
    const line = buffer.slice(0, nl);
    buffer = buffer.slice(nl + 1);
    log({ in: line });
    let msg;
    try {
      msg = JSON.parse(line);
    } catch {
      continue;
    }
    if (msg.method === undefined) {
      const w = waiting.get(msg.id);
      if (w) {
        waiting.delete(msg.id);
        w(msg);
      }
      continue;
    }
    if (msg.id === undefined) {
      if (msg.method === 'session/cancel' && cancelWaiter) cancelWaiter();
      continue;
    }
    if (msg.params && typeof msg.params.cwd === 'string') lastCwd = msg.params.cwd;
    const b = behaviour(msg.method);
    if (msg.method === 'session/prompt' && b === undefined) {
      prompt(msg.id, msg.params || {});
      continue;
    }
    answer(msg.id, msg.method, msg.params, b || {});
  }
});
process.stdin.on('end', () => process.exit(0));
