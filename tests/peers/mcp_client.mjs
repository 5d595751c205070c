// Drives the program's MCP server with the official SDK client, as an agent session would.
// Usage: node mcp_client.mjs <url> ['<steps as JSON>'], or the steps in PM_MCP_STEPS
// Steps: {"op":"list"} | {"op":"call","name":…,"args":…} | {"op":"abort","name":…,"args":…,"afterMs":…}
// Prints one JSON object: serverInfo, protocolVersion, the raw bodies answered, each step's
// outcome and every transport error.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const url = process.argv[2];
const stepsText = process.argv[3] ?? process.env.PM_MCP_STEPS;
const steps = JSON.parse(stepsText || '[]');
const raw = [];
const errors = [];

const transport = new StreamableHTTPClientTransport(new URL(url), {
  fetch: async (input, init) => {
    const response = await fetch(input, init);
    const copy = response.clone();
    raw.push({ method: init?.method ?? 'GET', status: response.status, body: await copy.text() });
    return response;
  },
});
transport.onerror = (e) => errors.push(String(e?.message ?? e));

const client = new Client({ name: 'pm-test', version: '1.0.0' });
const out = { results: [], errors, raw };
try {
  await client.connect(transport);
  out.serverInfo = client.getServerVersion();
  out.protocolVersion = transport.protocolVersion;
  for (const step of steps) {
    try {
      if (step.op === 'list') {
        const r = await client.listTools();
        out.results.push({ ok: true, names: r.tools.map((t) => t.name) });
      } else if (step.op === 'call') {
        const r = await client.callTool({ name: step.name, arguments: step.args ?? {} });
        out.results.push({ ok: true, text: r.content?.[0]?.text, result: r });
      } else if (step.op === 'abort') {
        const controller = new AbortController();
        setTimeout(() => controller.abort('test'), step.afterMs ?? 300);
        await client.callTool({ name: step.name, arguments: step.args ?? {} }, undefined, { signal: controller.signal });
        out.results.push({ ok: true });
      }
    } catch (e) {
      out.results.push({ ok: false, code: e?.code, message: String(e?.message ?? e) });
    }
  }
  await client.close();
} catch (e) {
  out.fatal = String(e?.stack ?? e);
}
process.stdout.write(JSON.stringify(out) + '\n');
