// The page's alert and confirm reach the native dialogs, and outside links the system's opener;
// in automation mode both are answered by the test doubles.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { waitFor } from "../lib/webdriver.mjs";
import { makeEnv } from "../lib/env.mjs";
import { startProgram } from "../lib/program.mjs";

let env, program, s, dialogs, opened;

before(async () => {
  env = makeEnv();
  dialogs = path.join(env.dir, "dialogs.json");
  opened = path.join(env.dir, "opened.jsonl");
  fs.writeFileSync(dialogs, JSON.stringify([{ confirm: true }]));
  env.vars.PM_TEST_DIALOGS = dialogs;
  env.vars.PM_TEST_OPENER = opened;
  program = await startProgram(env);
  s = program.s;
});

after(async () => {
  await program?.stop();
  env.cleanup();
});

test("confirm answers asynchronously from the dialog, alert shows a message", async () => {
  const r = await s.executeAsync(async () => [await window.confirm("Supprimer ?"), await window.confirm("Encore ?")]);
  assert.deepEqual(r.value, [true, false]);  // the second finds no answer left: cancelled
  await s.execute(() => window.alert("Fini"));
  const shown = await waitFor(() => {
    const lines = fs.existsSync(`${dialogs}.log`) ? fs.readFileSync(`${dialogs}.log`, "utf8").trim().split("\n") : [];
    return lines.length === 3 ? lines.map((l) => JSON.parse(l)) : null;
  }, { what: "three dialogs" });
  assert.deepEqual(shown.map((d) => [d.kind, d.text]), [["confirm", "Supprimer ?"], ["confirm", "Encore ?"], ["message", "Fini"]]);
});

test("outside links go to the opener only for the designed schemes and clicks", async () => {
  await s.execute(() => {
    const add = (href, target) => {
      const a = document.createElement("a");
      a.href = href;
      if (target) a.target = target;
      a.textContent = href;
      document.body.appendChild(a);
      return a;
    };
    add("https://example.com/docs", "_blank").click();
    add("mailto:someone@example.com", "_blank").click();
    add("file:///etc/passwd", "_blank").click();  // not a scheme the opener takes
    add("https://example.com/plain").addEventListener("click", (e) => e.preventDefault());
    document.querySelector('a[href="https://example.com/plain"]').click();  // no target, no modifier
    add("https://example.com/ctrl").dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, ctrlKey: true }));
  });
  const lines = await waitFor(() => {
    const l = fs.existsSync(opened) ? fs.readFileSync(opened, "utf8").trim().split("\n") : [];
    return l.length >= 3 ? l : null;
  }, { what: "opened links" });
  await new Promise((r) => setTimeout(r, 300));
  // Each open is its own command on a worker thread: the order of arrival is not fixed.
  assert.deepEqual(fs.readFileSync(opened, "utf8").trim().split("\n").map((l) => JSON.parse(l).open).sort(), [
    "https://example.com/ctrl",
    "https://example.com/docs",
    "mailto:someone@example.com",
  ]);
  assert.equal(lines.length, 3);
});
