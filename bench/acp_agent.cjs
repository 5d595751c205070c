// A minimal ACP agent for bench_agent: it answers `initialize` and `session/new`, and a prompt
// "flood <n>" with n message chunks written as fast as the pipe takes them, or "paced <n> <ms>"
// with one chunk every <ms> ms; each chunk's text is the wall-clock time it was written
// (milliseconds, fractional). With PM_BENCH_DRAIN=<n> it writes the same flood at once, with no
// protocol, for the bare reader that the client is measured against.
'use strict';
const { performance } = require('perf_hooks');

const stamp = () => (performance.timeOrigin + performance.now()).toFixed(3);
const chunk = (text) =>
  JSON.stringify({
    jsonrpc: '2.0',
    method: 'session/update',
    params: { sessionId: 'B1', update: { sessionUpdate: 'agent_message_chunk', content: { type: 'text', text } } },
  }) + '\n';
const send = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');

function write(line) {
  return process.stdout.write(line) ? null : new Promise((r) => process.stdout.once('drain', r));
}

async function flood(n) {
  for (let i = 0; i < n; i++) {
    const wait = write(chunk(stamp()));
    if (wait) await wait;
  }
}

async function paced(n, ms) {
  for (let i = 0; i < n; i++) {
    await new Promise((r) => setTimeout(r, ms));
    await (write(chunk(stamp())) || Promise.resolve());
  }
}

if (process.env.PM_BENCH_DRAIN) {
  const [n, ms] = process.env.PM_BENCH_DRAIN.split(' ').map(Number);
  (ms ? paced(n, ms) : flood(n)).then(() => process.exit(0));
} else {
  let buffer = '';
  process.stdin.setEncoding('utf8');
  process.stdin.on('data', async (data) => {
    buffer += data;
    let nl;
    while ((nl = buffer.indexOf('\n')) >= 0) {
      const msg = JSON.parse(buffer.slice(0, nl));
      buffer = buffer.slice(nl + 1);
      if (msg.method === 'initialize') send({ jsonrpc: '2.0', id: msg.id, result: { protocolVersion: 1, agentCapabilities: {} } });
      else if (msg.method === 'session/new') send({ jsonrpc: '2.0', id: msg.id, result: { sessionId: 'B1' } });
      else if (msg.method === 'session/prompt') {
        const [word, n, ms] = msg.params.prompt[0].text.split(' ');
        await (word === 'flood' ? flood(Number(n)) : paced(Number(n), Number(ms)));
        send({ jsonrpc: '2.0', id: msg.id, result: { stopReason: 'end_turn' } });
      } else if (msg.id !== undefined) send({ jsonrpc: '2.0', id: msg.id, result: {} });
    }
  });
  process.stdin.on('end', () => process.exit(0));
}
