// Node side of bench_mcp: a keep-alive JSON-RPC client, a load generator, and the reference
// server built on the official SDK's server side (stateless, JSON answers).
//
//   node mcp_bench.mjs latency <url> <calls> <warmup> [tool|ping] -> {"p50":ms,"p99":ms}
//   node mcp_bench.mjs load <seconds> <method|tool> <urls…> -> {"calls":n,"perSecond":n,"p99":ms}
//   node mcp_bench.mjs serve <textLength>                 -> prints "port <n>", serves until killed
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const sdk = (p) => import(path.join(here, '..', 'tests', 'peers', 'node_modules', '@modelcontextprotocol', 'sdk', 'dist', 'esm', p));

const body = (id, what) =>
  JSON.stringify(
    what === 'ping'
      ? { jsonrpc: '2.0', id, method: 'ping' }
      : { jsonrpc: '2.0', id, method: 'tools/call', params: { name: what, arguments: {} } },
  );

function caller(url) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const u = new URL(url);
  return (payload) =>
    new Promise((resolve, reject) => {
      const req = http.request(
        {
          agent,
          host: u.hostname,
          port: u.port,
          path: u.pathname + u.search,
          method: 'POST',
          headers: {
            'Content-Type': 'application/json',
            Accept: 'application/json, text/event-stream',
            'Content-Length': Buffer.byteLength(payload),
          },
        },
        (res) => {
          let data = '';
          res.setEncoding('utf8');
          res.on('data', (c) => (data += c));
          res.on('end', () => (res.statusCode === 200 ? resolve(data) : reject(new Error(`status ${res.statusCode}: ${data}`))));
        },
      );
      req.on('error', reject);
      req.end(payload);
    });
}

const pct = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor((sorted.length * p) / 100))];

const [mode, ...args] = process.argv.slice(2);
if (mode === 'latency') {
  const [url, calls, warmup, what] = [args[0], Number(args[1]), Number(args[2]), args[3] ?? 'services_list'];
  const call = caller(url);
  for (let i = 0; i < warmup; i++) await call(body(i, what));
  const times = [];
  for (let i = 0; i < calls; i++) {
    const t0 = process.hrtime.bigint();
    const answer = await call(body(i, what));
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
    if (i === 0 && !answer.includes('"result"')) throw new Error(answer);
  }
  times.sort((a, b) => a - b);
  console.log(JSON.stringify({ p50: pct(times, 50), p99: pct(times, 99) }));
  process.exit(0);
} else if (mode === 'load') {
  const [seconds, what, ...urls] = [Number(args[0]), args[1], ...args.slice(2)];
  const until = Date.now() + seconds * 1000;
  const times = [];
  await Promise.all(
    urls.map(async (url) => {
      const call = caller(url);
      for (let i = 0; Date.now() < until; i++) {
        const t0 = process.hrtime.bigint();
        await call(body(i, what));
        times.push(Number(process.hrtime.bigint() - t0) / 1e6);
      }
    }),
  );
  times.sort((a, b) => a - b);
  console.log(JSON.stringify({ calls: times.length, perSecond: times.length / seconds, p99: pct(times, 99) }));
  process.exit(0);
} else if (mode === 'serve') {
  const { McpServer } = await sdk('server/mcp.js');
  const { StreamableHTTPServerTransport } = await sdk('server/streamableHttp.js');
  const text = 'x'.repeat(Number(args[0]));
  const server = http.createServer(async (req, res) => {
    let data = '';
    for await (const c of req) data += c;
    const mcp = new McpServer({ name: 'reference', version: '1.0.0' });
    mcp.registerTool('services_list', { description: 'services' }, async () => ({ content: [{ type: 'text', text }] }));
    const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: true });
    res.on('close', () => {
      transport.close();
      mcp.close();
    });
    await mcp.connect(transport);
    await transport.handleRequest(req, res, JSON.parse(data));
  });
  server.keepAliveTimeout = 30000;
  server.listen(0, '127.0.0.1', () => console.log(`port ${server.address().port}`));
}
