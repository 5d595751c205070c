// Two versions of a per-user install running at once (scripts/package-check.sh names the install
// and a newer tree in PM_TWO_VERSIONS, "prefix=<~/.local> newer=<unpacked tree>"): a copy started
// before an update keeps its own version's files while the new version starts beside it, and the
// old version's folder goes only once no copy of it runs.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { makeEnv, nodeStandIns, seedProjects } from "../lib/env.mjs";
import { startProgram } from "../lib/program.mjs";

const given = Object.fromEntries(
  (process.env.PM_TWO_VERSIONS || "")
    .split(/\s+/)
    .filter(Boolean)
    .map((entry) => [entry.slice(0, entry.indexOf("=")), entry.slice(entry.indexOf("=") + 1)]),
);

test("a copy of the old version keeps working beside the new one, whose start leaves its folder", async (t) => {
  if (!given.prefix || !given.newer) return t.skip("PM_TWO_VERSIONS names no install");
  const program = path.join(given.prefix, "bin", "pellow-marsk");
  const env = makeEnv();
  const record = nodeStandIns(env);
  const [project] = seedProjects(env, ["demo"]);
  const runs = [];
  try {
    const old = fs.realpathSync(path.join(given.prefix, "lib", "pellow-marsk"));
    const a = await startProgram(env, { program });
    runs.push(a);
    execFileSync("bash", [path.join(given.newer, "install-user.sh")], {
      env: { ...process.env, PM_INSTALL_PREFIX: given.prefix },
      stdio: "ignore",
    });
    const current = fs.realpathSync(path.join(given.prefix, "lib", "pellow-marsk"));
    assert.notEqual(current, old, "the update did not switch the version");
    const b = await startProgram(env, { program });
    runs.push(b);

    // The new version's start has run; the old copy still has its whole folder and its adapter.
    assert.ok(fs.existsSync(path.join(old, "pellow-marsk")), `${old} went while a copy of it runs`);
    const started = await a.s.invoke("acp_start", { projectId: project.id, conversation: "main" });
    assert.ok(started.error, "the stand-in node cannot run an agent");
    assert.doesNotMatch(String(started.error), /adapter is missing/);
    const scripts = fs.readFileSync(record, "utf8").split("\n").filter(Boolean);
    assert.ok(scripts.length > 0, "no adapter was started");
    for (const script of scripts) assert.ok(fs.realpathSync(script).startsWith(old + path.sep), `${script} is not under ${old}`);

    // Once no copy of it runs, the next start of the new version removes the old one.
    await runs.shift().stop();
    await runs.shift().stop();
    runs.push(await startProgram(env, { program }));
    assert.ok(!fs.existsSync(old), `${old} stayed once no copy of it ran`);
    assert.ok(fs.existsSync(path.join(current, "pellow-marsk")));
  } finally {
    for (const run of runs) await run.stop();
    env.cleanup();
  }
});
