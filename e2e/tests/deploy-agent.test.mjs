// A failed deployment's build log handed to the project's main conversation, in the real program
// with the scripted test agent standing in for the coding agent and a loopback fake of the
// hosting provider.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { Driver, waitFor } from "../lib/webdriver.mjs";
import { binary, makeEnv, root, seedProjects } from "../lib/env.mjs";
import { startKeyring } from "../lib/keyring.mjs";

let env, keyring, driver, s, site, vercel;

function fakeVercel(req, res) {
  const url = new URL(req.url, "http://x");
  const send = (status, body) => {
    res.writeHead(status, { "Content-Type": "application/json" });
    res.end(JSON.stringify(body));
  };
  if (req.headers.authorization !== "Bearer good-token") return send(401, { error: { message: "Not authorized" } });
  if (url.pathname === "/v2/user") return send(200, { user: { username: "alice" } });
  if (url.pathname === "/v6/deployments")
    return send(200, {
      deployments: [
        {
          uid: "dpl_failed12345",
          url: "site-err.vercel.app",
          readyState: "ERROR",
          target: "production",
          created: Date.now() - 3 * 3600000,
          meta: { githubCommitRef: "main", githubCommitSha: "abc1234def", githubCommitMessage: "Break the build" },
        },
      ],
    });
  if (url.pathname === "/v3/deployments/dpl_failed12345/events")
    // The build's terminal colours, as the provider keeps them: the agent gets the text alone.
    return send(200, [
      { type: "stdout", payload: { text: "\u001b[1mnpm run build\u001b[22m" } },
      { type: "stderr", payload: { text: "\u001b[31mError:\u001b[39m Cannot find module 'x'" } },
    ]);
  send(404, { error: { message: "not found" } });
}

const agentLog = () =>
  fs.existsSync(path.join(env.dir, "agent.log"))
    ? fs.readFileSync(path.join(env.dir, "agent.log"), "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l))
    : [];

before(async () => {
  env = makeEnv();
  keyring = await startKeyring(env);
  vercel = http.createServer(fakeVercel);
  await new Promise((r) => vercel.listen(0, "127.0.0.1", r));
  [site] = seedProjects(env, ["Site"]);
  fs.writeFileSync(path.join(env.config, "prefs.json"), JSON.stringify({ personName: "Ada", "vercel.base": `http://127.0.0.1:${vercel.address().port}` }));
  // The program runs from a copy whose folder carries the scripted agent as its adapter.
  const app = path.join(env.dir, "app");
  const adapter = path.join(app, "vendor", "node_modules", "@agentclientprotocol", "claude-agent-acp", "dist", "index.js");
  fs.mkdirSync(path.dirname(adapter), { recursive: true });
  fs.copyFileSync(binary, path.join(app, "pellow-marsk"));
  fs.chmodSync(path.join(app, "pellow-marsk"), 0o755);
  fs.writeFileSync(adapter, `require(${JSON.stringify(path.join(root, "tests", "peers", "acp", "scripted-agent.cjs"))});\n`);
  const claude = path.join(env.dir, "bin", "claude");
  fs.mkdirSync(path.dirname(claude), { recursive: true });
  fs.writeFileSync(claude, "#!/bin/sh\n", { mode: 0o755 });
  env.vars = { ...env.vars, ...keyring.vars, PM_AGENT_LOG: path.join(env.dir, "agent.log"), CLAUDE_CODE_EXECUTABLE: claude };
  driver = await Driver.start(env.vars);
  s = await driver.newSession(path.join(app, "pellow-marsk"));
  // A start's length grows with the machine's load: the limit only bounds one that never comes.
  await waitFor(() => s.execute(() => !!document.querySelector('[data-testid="launcher"]')), { what: "launcher", timeout: 120000 });
  assert.ok((await s.invoke("deploy_key_add", { provider: "vercel", token: "good-token" })).value);
  const targets = [{ id: "t1", provider: "vercel", name: "site", project: "prj_site", team: "", branches: ["main"] }];
  assert.ok((await s.invoke("deploys_write", { projectId: site.id, targets })).value);
  await s.execute((id) => localStorage.setItem(`mode:${id}`, "board"), site.id);
  await s.click(`[data-testid="project-${site.id}"]`);
});

after(async () => {
  await s?.close();
  await driver?.stop();
  keyring?.stop();
  vercel?.close();
  env?.cleanup();
});

test("Hand the build log to the agent sends the brief, the log and the request to main", async () => {
  await waitFor(() => s.execute(() => document.querySelector('[data-testid="deploy-row"]')?.dataset.state === "error"), { what: "failed row", timeout: 60000 });
  await s.click('[data-testid="deploy-log"]');
  const prompt = await waitFor(
    () =>
      agentLog()
        .filter((e) => e.in)
        .map((e) => JSON.parse(e.in))
        .find((m) => m.method === "session/prompt"),
    // The agent's process starts first.
    { what: "prompt", timeout: 120000 },
  );
  const sent = prompt.params.prompt.map((p) => p.text ?? "").join("");
  const request =
    "Le déploiement « site » (branche main, commit abc1234) a échoué. Voici le journal du build :\n\nnpm run build\nError: Cannot find module 'x'\n";
  const cut = sent.indexOf("\n---\n\n");
  assert.ok(cut > 0, sent.slice(0, 300));
  assert.ok(sent.slice(cut + 6).startsWith(request), sent.slice(cut, cut + 400));
  assert.ok(sent.endsWith("dis-le clairement plutôt que de modifier du code."));
  assert.ok(!sent.includes("\u001b"), "no escape left in the prompt");
  // The board's view of the main conversation shows the echo, in the page's language, while the
  // agent got the request in its own words above.
  await s.execute(() => [...document.querySelectorAll(".ws-footer button")].find((b) => b.textContent === "Conversation").click());
  await waitFor(
    () => s.execute(() => document.body.textContent.includes("Diagnose the failed deployment “site”")),
    { what: "echo in main" },
  );
  assert.equal(await s.execute(() => document.body.textContent.includes("Diagnostiquer")), false);
});
