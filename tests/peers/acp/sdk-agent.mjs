#!/usr/bin/env node
// A real ACP agent on the official SDK (the version the shipped adapter uses), for the client's
// main paths. The SDK parses every request and reply against the protocol's schemas, so a
// message of ours that the real adapter would refuse is refused here too (-32602).
//
// It speaks like the scripted agent and logs in the same form to $PM_AGENT_LOG: {start}, every
// raw line received ({in}) and written ({out}), the outcome of each of its own requests
// ({reply: {result} | {error}}), and {refused} for each error the SDK answered us. Sessions are
// "S-new-<n>" and "S-fork-<n>"; $PM_AGENT_SCENARIO may hold "usage" (an assistant line written to
// the session log at each prompt). Prompt directives, one per line:
//   @chunk <text>   @thought <text>   @tool <title>   @call <method> <json params>
//   @sleep <ms>     @stop <reason>    @await-cancel   @exit <code>
import fs from 'node:fs';
import path from 'node:path';
import * as acp from '@agentclientprotocol/sdk/unstable';

const logFile = process.env.PM_AGENT_LOG;
const scenario = process.env.PM_AGENT_SCENARIO ? JSON.parse(fs.readFileSync(process.env.PM_AGENT_SCENARIO, 'utf8')) : {};

function log(entry) {
  if (logFile) fs.appendFileSync(logFile, JSON.stringify(entry) + '\n');
}

// Splits a byte stream into lines for the log only; the SDK reads the stream itself.
function lineTap(onLine) {
  let buffer = '';
  const decoder = new TextDecoder();
  return (chunk) => {
    buffer += decoder.decode(chunk, { stream: true });
    let nl;
    while ((nl = buffer.indexOf('\n')) >= 0) {
      onLine(buffer.slice(0, nl));
      buffer = buffer.slice(nl + 1);
    }
  };
}

log({
  start: {
    pid: process.pid,
    cwd: process.cwd(),
    env: { CLAUDE_CODE_EXECUTABLE: process.env.CLAUDE_CODE_EXECUTABLE || null, MCP_TOOL_TIMEOUT: process.env.MCP_TOOL_TIMEOUT || null },
  },
  sdk: true,
});

const tapOut = lineTap((line) => {
  log({ out: line });
  try {
    const msg = JSON.parse(line);
    if (msg.method === undefined && msg.error) log({ refused: msg.error });
  } catch {}
});
const output = new WritableStream({
  write(chunk) {
    tapOut(chunk);
    return new Promise((resolve, reject) => process.stdout.write(chunk, (err) => (err ? reject(err) : resolve())));
  },
});
const tapIn = lineTap((line) => log({ in: line }));
const input = new ReadableStream({
  start(controller) {
    process.stdin.on('data', (chunk) => {
      tapIn(chunk);
      controller.enqueue(new Uint8Array(chunk));
    });
    process.stdin.on('end', () => controller.close());
    process.stdin.on('error', (err) => controller.error(err));
  },
});

let sessions = 0;
const cwds = new Map();
let cancelWaiter = null;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function writeUsage(sessionId) {
  const home = process.env.HOME;
  if (!home || !scenario.usage) return;
  const cwd = cwds.get(sessionId) || process.cwd();
  const dir = path.join(home, '.claude', 'projects', cwd.replace(/[^A-Za-z0-9]/gu, '-'));
  fs.mkdirSync(dir, { recursive: true });
  const line = { type: 'assistant', message: { model: scenario.usage.model, usage: scenario.usage.usage, content: [] } };
  fs.appendFileSync(path.join(dir, sessionId + '.jsonl'), JSON.stringify(line) + '\n');
}

function parseSteer(params) {
  if (!params || typeof params !== 'object' || typeof params.sessionId !== 'string' || !Array.isArray(params.prompt) || params.prompt.length === 0)
    throw acp.RequestError.invalidParams(undefined, 'steer params require a sessionId and a non-empty prompt');
  return params;
}

async function prompt(ctx) {
  const { sessionId } = ctx.params;
  const text = ctx.params.prompt.map((b) => (b.type === 'text' ? b.text : '')).join('');
  writeUsage(sessionId);
  const update = (u) => ctx.client.notify(acp.methods.client.session.update, { sessionId, update: u });
  let stopReason = 'end_turn';
  for (const line of text.split('\n')) {
    if (!line.startsWith('@')) continue;
    const sp = line.indexOf(' ');
    const word = sp < 0 ? line.slice(1) : line.slice(1, sp);
    const rest = sp < 0 ? '' : line.slice(sp + 1);
    switch (word) {
      case 'chunk':
        await update({ sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: rest } });
        break;
      case 'thought':
        await update({ sessionUpdate: 'agent_thought_chunk', content: { type: 'text', text: rest } });
        break;
      case 'tool':
        await update({ sessionUpdate: 'tool_call', toolCallId: 't1', title: rest, kind: 'other', status: 'pending' });
        break;
      case 'call': {
        const sp2 = rest.indexOf(' ');
        const method = sp2 < 0 ? rest : rest.slice(0, sp2);
        const params = { sessionId, ...(sp2 < 0 ? {} : JSON.parse(rest.slice(sp2 + 1))) };
        try {
          log({ reply: { result: (await ctx.client.request(method, params)) ?? null } });
        } catch (e) {
          log({ reply: { error: { code: e.code, message: e.message } } });
        }
        break;
      }
      case 'sleep':
        await sleep(Number(rest));
        break;
      case 'stop':
        stopReason = rest;
        break;
      case 'await-cancel':
        await new Promise((r) => (cancelWaiter = r));
        stopReason = 'cancelled';
        break;
      case 'exit':
        process.exit(Number(rest || 0));
    }
  }
  return { stopReason };
}

const app = acp
  .agent({ name: 'pellow-marsk-test-agent' })
  .onRequest(acp.methods.agent.initialize, () => ({
    protocolVersion: acp.PROTOCOL_VERSION,
    agentCapabilities: { loadSession: true, sessionCapabilities: { fork: {} } },
    _meta: { steering: { supported: true } },
  }))
  .onRequest(acp.methods.agent.session.new, (ctx) => {
    const sessionId = 'S-new-' + ++sessions;
    cwds.set(sessionId, ctx.params.cwd);
    return {
      sessionId,
      configOptions: [
        {
          type: 'select',
          id: 'model',
          name: 'Model',
          currentValue: 'default',
          options: ['default', 'haiku', 'sonnet', 'opus'].map((v) => ({ value: v, name: v })),
        },
      ],
    };
  })
  .onRequest(acp.methods.agent.session.load, (ctx) => {
    cwds.set(ctx.params.sessionId, ctx.params.cwd);
    return {};
  })
  .onRequest(acp.methods.agent.session.fork, (ctx) => {
    const sessionId = 'S-fork-' + ++sessions;
    cwds.set(sessionId, ctx.params.cwd);
    return { sessionId };
  })
  .onRequest(acp.methods.agent.session.setConfigOption, (ctx) => ({
    configOptions: [
      {
        type: 'select',
        id: ctx.params.configId,
        name: ctx.params.configId,
        currentValue: ctx.params.value,
        options: [{ value: ctx.params.value, name: ctx.params.value }],
      },
    ],
  }))
  .onRequest(acp.methods.agent.session.prompt, prompt)
  .onNotification(acp.methods.agent.session.cancel, () => {
    if (cancelWaiter) cancelWaiter();
  })
  .onRequest('_session/steering', parseSteer, () => ({ outcome: 'injected' }));

const connection = app.connect(acp.ndJsonStream(output, input));
connection.closed.then(() => process.exit(0));
