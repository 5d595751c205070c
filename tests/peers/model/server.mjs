// A loopback stand-in of the model's Messages API, for running the agent's own CLI in tests with
// no network: POST /v1/messages (server-sent events, or plain JSON when `stream` is false) and
// /v1/messages/count_tokens. Every request is logged with what was answered and the usage sent.
//
// What the model answers is scripted per request:
// - rules: { match, steps }. A turn whose last user text contains `match` takes steps[k], k being
//   the number of answers the model gave since that text (the tool round trips of one turn). Past
//   the last step, the last one again.
// - a queue: steps taken in order by turns that no rule matched.
// - otherwise `fallback` (a short text).
// The CLI's own side prompts are answered apart: a session title gets `titleText`, a suggestion of
// the next message gets nothing.
// A step is one of:
//   { text, chunks?, delayMs? }          streamed text (split into `chunks` deltas, `delayMs` apart);
//                                        `text` may be a function of the request's body
//   { texts: [a, b] }                    one answer of several text blocks
//   { thinking, ...step }                a thinking block before the step's own blocks
//   { text, stop: "max_tokens" }         text with another stop reason
//   { tool, input }                      a tool call (name, input); an MCP tool the request does not
//                                        list yet is fetched first through the CLI's ToolSearch
//   { error: status, body? }             an error status with the API's error JSON
//   { cut: n, text }                     the stream ends abruptly after n text deltas (once; the
//                                        request asked again gets the whole text)
//   { hold: true, text? }                answers message_start, then waits until released
// Plain-text steps may also be given as strings.
// With `key`, a request that does not carry that key (x-api-key or a bearer token) is refused with
// 401, as the API refuses an invalid key, marked not to be retried (the CLI would otherwise try
// again over minutes of back-off); `setKey` changes it while the stand-in runs.
import http from "node:http";

const TOOL_SEARCH = "ToolSearch";

// The texts of a message's content (a string or blocks).
function textsOf(content) {
  if (typeof content === "string") return [content];
  if (!Array.isArray(content)) return [];
  const out = [];
  for (const b of content) {
    if (b?.type === "text" && typeof b.text === "string") out.push(b.text);
    if (b?.type === "tool_result") out.push(...textsOf(b.content));
  }
  return out;
}

// Whether a user message is a person's text (not only tool results).
// (the CLI adds its own text beside a tool's result, as "Tool loaded.").
const isUserText = (m) =>
  m.role === "user" && (typeof m.content === "string" || (Array.isArray(m.content) && m.content.some((b) => b?.type === "text") && !m.content.some((b) => b?.type === "tool_result")));

// The tool results a request carries after its last user text, by tool name.
export function toolResults(body) {
  const names = new Map();
  const out = [];
  for (const m of body.messages ?? []) {
    if (!Array.isArray(m.content)) continue;
    for (const b of m.content) {
      if (b?.type === "tool_use") names.set(b.id, b);
      if (b?.type === "tool_result") {
        const use = names.get(b.tool_use_id);
        const loaded = Array.isArray(b.content) && b.content.some((c) => c?.type === "tool_reference");
        out.push({ name: use?.name, query: use?.input?.query, isError: !!b.is_error, loaded, text: textsOf(b.content).join("") });
      }
    }
  }
  return out;
}

// The CLI's session a request belongs to, from the metadata it sends with each request.
function sessionOf(body) {
  try {
    return JSON.parse(body.metadata?.user_id ?? "").session_id ?? null;
  } catch {
    return null;
  }
}

export async function startModel({ port = 0, fallback = "ok", titleText = "Stand-in session", key = null } = {}) {
  const rules = [];
  const queue = [];
  const log = [];
  const held = new Set();
  // A cut step cuts its first answer only: the CLI's retry then gets it whole.
  const cutOnce = new WeakSet();
  let counter = 0;

  // What the CLI asks: its own side prompts (a session title, a suggestion of the next message)
  // or a turn of the agent.
  function kindOf(body) {
    const system = JSON.stringify(body.system ?? "");
    if (system.includes("naming a coding session")) return "title";
    const last = [...(body.messages ?? [])].reverse().find(isUserText);
    if (last && textsOf(last.content).some((t) => t.startsWith("[SUGGESTION MODE"))) return "suggestion";
    return "turn";
  }

  // The step a request takes, and what picked it.
  function pick(body, kind) {
    if (kind === "title") return { step: { text: titleText }, by: "title" };
    if (kind === "suggestion") return { step: { text: "" }, by: "suggestion" };
    const messages = body.messages ?? [];
    // The rule whose marker the latest person's text holds (the CLI may add texts of its own after
    // it, as a note that an answer was cut).
    let best = null;
    for (let r = rules.length - 1; r >= 0; r--) {
      const rule = rules[r];
      for (let i = messages.length - 1; i > (best?.at ?? -1); i--) {
        if (isUserText(messages[i]) && textsOf(messages[i].content).some((t) => t.includes(rule.match))) {
          best = { rule, at: i };
          break;
        }
      }
    }
    if (best) {
      // Answers since that text, leaving out the CLI's own tool searches.
      const answers = messages.slice(best.at + 1).filter((m) => m.role === "assistant" && !(Array.isArray(m.content) && m.content.some((b) => b?.name === TOOL_SEARCH) && m.content.every((b) => b?.type !== "tool_use" || b.name === TOOL_SEARCH)));
      const k = Math.min(answers.length, best.rule.steps.length - 1);
      return { step: best.rule.steps[k], by: best.rule.match, k };
    }
    if (queue.length) return { step: queue.shift(), by: "queue" };
    return { step: { text: fallback }, by: "fallback" };
  }

  // Distinct, known figures per answer, so that tests can compare sums.
  function usageFor(n) {
    // As the API does, the cache writes come split by their lifetime too.
    return {
      input_tokens: 100 + n,
      output_tokens: 10 + n,
      cache_creation_input_tokens: 1000 + n,
      cache_read_input_tokens: 2000 + n,
      cache_creation: { ephemeral_5m_input_tokens: 800 + n, ephemeral_1h_input_tokens: 200 },
    };
  }

  function blocksFor(step, body) {
    if (typeof step === "string") step = { text: step };
    if (step.thinking) {
      const rest = blocksFor({ ...step, thinking: undefined }, body);
      return { ...rest, blocks: [{ type: "thinking", thinking: step.thinking, signature: "standin" }, ...rest.blocks] };
    }
    if (step.tool) {
      const listed = (body.tools ?? []).some((t) => t.name === step.tool);
      const searchable = (body.tools ?? []).some((t) => t.name === TOOL_SEARCH);
      const id = `toolu_${String(counter).padStart(4, "0")}${Math.random().toString(36).slice(2, 10)}`;
      // A tool the search could not load is not searched for again: the turn ends saying so.
      const searched = toolResults(body).some((r) => r.name === TOOL_SEARCH && r.query === `select:${step.tool}` && !r.text.includes("Tool loaded") && !r.loaded);
      if (!listed && searched) return { step, blocks: [{ type: "text", text: `stand-in: ${step.tool} could not be loaded` }], stop: "end_turn" };
      if (!listed && searchable) return { step, blocks: [{ type: "tool_use", id, name: TOOL_SEARCH, input: { query: `select:${step.tool}`, max_results: 5 } }], stop: "tool_use" };
      const before = step.text ? [{ type: "text", text: step.text }] : [];
      const input = typeof step.input === "function" ? step.input(body) : step.input;
      return { step, blocks: [...before, { type: "tool_use", id, name: step.tool, input: input ?? {} }], stop: "tool_use" };
    }
    if (step.texts) return { step, blocks: step.texts.map((text) => ({ type: "text", text })), stop: "end_turn" };
    return { step, blocks: [{ type: "text", text: step.text ?? "" }], stop: step.stop ?? "end_turn" };
  }

  const send = (res, status, obj, headers = {}) => {
    const data = JSON.stringify(obj);
    res.writeHead(status, { "content-type": "application/json", "content-length": Buffer.byteLength(data), "request-id": `req_${counter}`, ...headers });
    res.end(data);
  };
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

  async function answer(req, res, body) {
    const n = ++counter;
    const kind = kindOf(body);
    const picked = pick(body, kind);
    const entry = { n, at: Date.now(), path: req.url, kind, session: sessionOf(body), model: body.model, stream: !!body.stream, tools: (body.tools ?? []).map((t) => t.name), by: picked.by, step: picked.step, body };
    log.push(entry);
    const step = typeof picked.step === "string" ? { text: picked.step } : picked.step;
    if (step.error) {
      const type = step.error === 429 ? "rate_limit_error" : step.error === 529 ? "overloaded_error" : step.error >= 500 ? "api_error" : "invalid_request_error";
      entry.status = step.error;
      entry.done = Date.now();
      return send(res, step.error, step.body ?? { type: "error", error: { type, message: step.message ?? "the stand-in refused this request" } });
    }
    // A text may be worked out from the request (to answer about what it holds).
    const { blocks, stop } = blocksFor(typeof step.text === "function" ? { ...step, text: step.text(body) } : step, body);
    const usage = usageFor(n);
    entry.blocks = blocks;
    entry.usage = usage;
    const id = `msg_standin_${String(n).padStart(4, "0")}`;
    const model = body.model ?? "claude-standin";
    if (!body.stream) {
      entry.done = Date.now();
      return send(res, 200, { id, type: "message", role: "assistant", model, content: blocks, stop_reason: stop, stop_sequence: null, usage });
    }
    res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache", "request-id": `req_${n}` });
    const event = (type, data) => res.write(`event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`);
    const { output_tokens, ...opening } = usage;
    event("message_start", { message: { id, type: "message", role: "assistant", model, content: [], stop_reason: null, stop_sequence: null, usage: { ...opening, output_tokens: 1 } } });
    if (step.hold) {
      await new Promise((release) => {
        const h = { release, n };
        held.add(h);
        res.on("close", () => {
          held.delete(h);
          release();
        });
      });
      if (res.destroyed) {
        entry.cut = true;
        return;
      }
    }
    let deltas = 0;
    for (let i = 0; i < blocks.length; i++) {
      const b = blocks[i];
      if (b.type === "text") {
        event("content_block_start", { index: i, content_block: { type: "text", text: "" } });
        const pieces = Math.max(1, step.chunks ?? Math.min(4, Math.ceil(b.text.length / 12) || 1));
        const size = Math.ceil(b.text.length / pieces) || 1;
        for (let at = 0; at < b.text.length || at === 0; at += size) {
          if (step.cut !== undefined && !cutOnce.has(step) && deltas >= step.cut) {
            cutOnce.add(step);
            entry.cut = true;
            entry.done = Date.now();
            res.socket?.destroy();
            return;
          }
          if (step.delayMs && deltas > 0) await sleep(step.delayMs);
          if (res.destroyed) return;
          event("content_block_delta", { index: i, delta: { type: "text_delta", text: b.text.slice(at, at + size) } });
          deltas++;
          if (b.text.length === 0) break;
        }
      } else if (b.type === "thinking") {
        event("content_block_start", { index: i, content_block: { type: "thinking", thinking: "", signature: "" } });
        event("content_block_delta", { index: i, delta: { type: "thinking_delta", thinking: b.thinking } });
        event("content_block_delta", { index: i, delta: { type: "signature_delta", signature: b.signature } });
      } else {
        event("content_block_start", { index: i, content_block: { type: "tool_use", id: b.id, name: b.name, input: {} } });
        const json = JSON.stringify(b.input);
        const half = Math.ceil(json.length / 2);
        event("content_block_delta", { index: i, delta: { type: "input_json_delta", partial_json: json.slice(0, half) } });
        event("content_block_delta", { index: i, delta: { type: "input_json_delta", partial_json: json.slice(half) } });
      }
      event("content_block_stop", { index: i });
    }
    event("message_delta", { delta: { stop_reason: stop, stop_sequence: null }, usage: { output_tokens } });
    event("message_stop", {});
    entry.done = Date.now();
    res.end();
  }

  const server = http.createServer((req, res) => {
    const chunks = [];
    let size = 0;
    req.on("data", (d) => {
      size += d.length;
      if (size > 64 << 20) req.destroy();
      else chunks.push(d);
    });
    req.on("end", () => {
      let body = {};
      try {
        body = chunks.length ? JSON.parse(Buffer.concat(chunks).toString("utf8")) : {};
      } catch {
        return send(res, 400, { type: "error", error: { type: "invalid_request_error", message: "the body is not JSON" } });
      }
      const url = (req.url ?? "").split("?")[0];
      if (key !== null) {
        const sent = req.headers["x-api-key"] ?? String(req.headers.authorization ?? "").replace(/^Bearer\s+/i, "");
        if (sent !== key) {
          log.push({ n: 0, at: Date.now(), path: url, refusedKey: String(sent ?? ""), status: 401, body });
          return send(res, 401, { type: "error", error: { type: "authentication_error", message: "invalid x-api-key" } }, { "x-should-retry": "false" });
        }
      }
      if (req.method === "POST" && url === "/v1/messages") return void answer(req, res, body).catch(() => res.destroy());
      if (req.method === "POST" && url === "/v1/messages/count_tokens") {
        log.push({ n: 0, at: Date.now(), path: url, body });
        return send(res, 200, { input_tokens: Math.ceil(JSON.stringify(body.messages ?? []).length / 4) });
      }
      log.push({ n: 0, at: Date.now(), path: url, method: req.method, body });
      send(res, 404, { type: "error", error: { type: "not_found_error", message: `${req.method} ${url}` } });
    });
  });
  await new Promise((resolve) => server.listen(port, "127.0.0.1", resolve));
  const url = `http://127.0.0.1:${server.address().port}`;

  const replies = () => log.filter((e) => e.usage);
  return {
    url,
    port: server.address().port,
    // Rules added later win over earlier ones with the same marker.
    on(match, steps, options = {}) {
      rules.push({ match, steps: (Array.isArray(steps) ? steps : [steps]).map((s) => (typeof s === "string" ? { text: s } : s)), ...options });
    },
    queue: (...steps) => queue.push(...steps),
    log: () => log,
    replies,
    // The turns a rule answered.
    requestsFor: (match) => log.filter((e) => e.by === match),
    // The stand-in's own sums of the usage it sent, over the answers `which` keeps.
    sums(which = () => true) {
      const s = { input: 0, output: 0, cacheCreation: 0, write5m: 0, write1h: 0, cacheRead: 0, replies: 0 };
      for (const e of replies().filter(which)) {
        s.input += e.usage.input_tokens;
        s.output += e.usage.output_tokens;
        s.cacheCreation += e.usage.cache_creation_input_tokens;
        s.write5m += e.usage.cache_creation.ephemeral_5m_input_tokens;
        s.write1h += e.usage.cache_creation.ephemeral_1h_input_tokens;
        s.cacheRead += e.usage.cache_read_input_tokens;
        s.replies++;
      }
      return s;
    },
    // Lets every held stream go on.
    release() {
      for (const h of held) h.release();
      held.clear();
    },
    held: () => held.size,
    setKey(k) {
      key = k;
    },
    close: () =>
      new Promise((resolve) => {
        for (const h of held) h.release();
        server.closeAllConnections?.();
        server.close(() => resolve());
      }),
  };
}

export { textsOf };

// Run alone: `node server.mjs [port]` prints the address and answers every turn with the fallback.
if (import.meta.url === `file://${process.argv[1]}`) {
  const m = await startModel({ port: Number(process.argv[2] ?? 0) });
  console.log(m.url);
}
