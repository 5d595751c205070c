// The program as a user installs it (scripts/package-check.sh lays the trees out and names them
// in PM_INSTALLED_PROGRAMS, "deb=<program> user=<program>"): it starts, its windows carry the
// program's class and icon, and the agent adapter it starts is the one in its own vendor/.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { identifier, makeEnv, nodeStandIns, seedProjects } from "../lib/env.mjs";
import { startProgram } from "../lib/program.mjs";
import { waitFor } from "../lib/webdriver.mjs";

const installs = (process.env.PM_INSTALLED_PROGRAMS || "")
  .split(/\s+/)
  .filter(Boolean)
  .map((entry) => {
    const at = entry.indexOf("=");
    return { name: entry.slice(0, at), program: entry.slice(at + 1) };
  });

test("the package check names the installed programs", () => {
  assert.ok(installs.length > 0, "PM_INSTALLED_PROGRAMS is empty");
});

const xprop = (id, ...props) => execFileSync("xprop", ["-id", id, ...props], { encoding: "utf8", maxBuffer: 64 << 20 });

for (const { name, program } of installs) {
  test(`the ${name} install starts with its icon and runs the adapter of its own vendor/`, async () => {
    const env = makeEnv();
    const record = nodeStandIns(env);
    const [project] = seedProjects(env, ["demo"]);
    const run = await startProgram(env, { program });
    try {
      // Every shown window of the program: its class is the identifier (the desktop entry's
      // StartupWMClass) and it carries the icon, the 32 × 32 default among its sizes.
      let windows = [];
      await waitFor(
        () => {
          try {
            windows = execFileSync("xdotool", ["search", "--onlyvisible", "--class", identifier], { encoding: "utf8" })
              .split("\n")
              .filter(Boolean);
          } catch {
            windows = [];
          }
          return windows.length > 0;
        },
        { what: "a window of class " + identifier },
      );
      for (const id of windows) {
        assert.match(xprop(id, "WM_CLASS"), new RegExp(`"${identifier.replaceAll(".", "\\.")}", "${identifier.replaceAll(".", "\\.")}"`));
        const icons = xprop(id, "-notype", "_NET_WM_ICON");
        for (const size of [16, 32, 48, 128]) assert.ok(icons.includes(`Icon (${size} x ${size})`), `window ${id}: no ${size} × ${size} icon`);
      }

      // The adapter: a conversation's start runs "node <adapter>", the one under the program's own folder.
      const started = await run.s.invoke("acp_start", { projectId: project.id, conversation: "main" });
      assert.ok(started.error, "the stand-in node cannot run an agent");
      const scripts = fs.readFileSync(record, "utf8").split("\n").filter(Boolean);
      assert.ok(scripts.length > 0, "no adapter was started");
      const own = path.join(path.dirname(fs.realpathSync(program)), "vendor") + path.sep;
      for (const script of scripts) {
        assert.ok(fs.realpathSync(script).startsWith(own), `${script} is not under ${own}`);
        assert.match(script, /claude-agent-acp[/]dist[/]index\.js$/);
      }

      // The .deb's copy is the package manager's: its updater says so before asking any server, and
      // About names no release history to fetch from it. The per-user copy names one.
      const about = await run.s.invoke("about");
      assert.equal(typeof about.value?.version, "string", JSON.stringify(about));
      if (name === "deb") {
        const checked = await run.s.invoke("plugin:updater|check");
        assert.match(String(checked.error ?? ""), /package manager/);
        assert.equal(about.value.history, undefined);
      } else assert.match(String(about.value.history), /\/releases\/history\.json$/);
    } finally {
      await run.stop();
      env.cleanup();
    }
  });
}
