// The page's own texts follow the chosen language where they used to keep the other one: the
// menu's key hint, About's requirements and the first-start screen's (the agent CLI is not
// installed here), and Technique's rows.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { eventually, waitFor } from "../lib/webdriver.mjs";
import { makeEnv, seedProjects } from "../lib/env.mjs";
import { openBoard, startProgram } from "../lib/program.mjs";

let env, program, s, site;
const withoutClaude = (vars) => {
  for (const k of Object.keys(vars)) if (k.startsWith("CLAUDE_CODE_")) delete vars[k];
  vars.PATH = (vars.PATH ?? "/usr/bin:/bin")
    .split(":")
    .filter((d) => !fs.existsSync(path.join(d, "claude")))
    .join(":");
};
const exists = (css) => s.execute((c) => !!document.querySelector(c), css);
const texts = (css) => s.execute((c) => [...document.querySelectorAll(c)].map((e) => e.textContent), css);

// The page from before the reload may still answer: only the new one counts.
async function setLocale(locale) {
  await s.execute((l) => {
    window.__stale = true;
    localStorage.setItem("locale", l);
    location.reload();
  }, locale);
  await waitFor(() => s.execute(() => !window.__stale && !!document.querySelector(".ws-board")), { what: `workshop in ${locale}` });
}
async function openMenu() {
  await s.click('[data-testid="titlebar-menu"]');
  await waitFor(() => exists(".tb-menu"), { what: "menu" });
}

before(async () => {
  env = makeEnv();
  [site] = seedProjects(env, ["Site"]);
  fs.writeFileSync(path.join(env.config, "prefs.json"), JSON.stringify({ personName: "Ada" }));
  // No agent CLI anywhere this run looks: About names it as missing, with the way to install it.
  withoutClaude(env.vars);
  program = await startProgram(env, { ready: () => !!document.querySelector('[data-testid="launcher"]'), what: "launcher" });
  s = program.s;
  await openBoard(s, site.id);
});

after(async () => {
  await program?.stop();
  env?.cleanup();
});

test("the menu's key hint and About's requirements in each language", async (t) => {
  t.after(() => setLocale("en"));
  for (const [locale, keys, about, missing, install] of [
    ["en", "Ctrl+Shift+N", "About pellow-marsk", "not found", /^Install it from \S+, then restart pellow-marsk\.$/],
    ["fr", "Ctrl+Maj+N", "À propos de pellow-marsk", "introuvable", /^Installe-le depuis \S+, puis relance pellow-marsk\.$/],
  ]) {
    await setLocale(locale);
    await openMenu();
    await eventually(async () => {
      const hints = await texts(".tb-menu .tb-item-hint");
      assert.ok(hints.includes(keys), `${locale}: ${hints}`);
    });
    await s.execute((l) => [...document.querySelectorAll('.tb-menu [role^="menuitem"]')].find((b) => b.textContent.startsWith(l)).click(), about);
    await waitFor(async () => (await texts('[data-testid="about-tool"]')).length === 3, { what: `About's requirements (${locale})` });
    await eventually(async () => {
      const claude = await s.execute(() => {
        const tool = document.querySelector('[data-testid="about-tool"]');
        return { detail: tool.querySelector(".ab-detail").textContent, fix: tool.querySelector(".ab-fix")?.textContent ?? null };
      });
      assert.equal(claude.detail, missing);
      assert.match(claude.fix ?? "", install);
    });
    await s.execute(() => document.querySelector(".pm-modal-head button.icon").click());
    await waitFor(async () => !(await exists(".pm-modal")), { what: "About closed" });
  }
});

test("Technique's rows in each language, the context's French labels kept", async (t) => {
  t.after(() => setLocale("en"));
  for (const [locale, item, rows] of [
    ["en", "Technique", "stateidletranscript kept0 entriessessionnew"],
    ["fr", "Technique", "étatinactiftranscription gardée0 entréesessionnouvelle"],
  ]) {
    await setLocale(locale);
    await openMenu();
    await s.execute((l) => [...document.querySelectorAll('.tb-menu [role^="menuitem"]')].find((b) => b.textContent.includes(l)).click(), item);
    await waitFor(() => exists('[data-testid="agent-rows"]'), { what: `Technique (${locale})` });
    await eventually(async () => assert.equal(await s.execute(() => document.querySelector('[data-testid="agent-rows"]').textContent), rows));
    await s.execute(() => document.querySelector(".pm-modal-head button.icon").click());
    await waitFor(async () => !(await exists(".pm-modal")), { what: "Technique closed" });
  }
});

test("the first-start screen says what is missing and how to install it, in each language", async () => {
  const fresh = makeEnv();
  withoutClaude(fresh.vars);
  const first = await startProgram(fresh, { ready: () => !!document.querySelector('[data-testid="tool-claude"]'), what: "first-start screen" });
  try {
    for (const [locale, missing, install] of [
      ["en", "not found", /^Install it from \S+, then restart pellow-marsk\.$/],
      ["fr", "introuvable", /^Installe-le depuis \S+, puis relance pellow-marsk\.$/],
    ]) {
      await first.s.execute((l) => {
        window.__stale = true;
        localStorage.setItem("locale", l);
        location.reload();
      }, locale);
      const claude = await waitFor(
        () =>
          first.s.execute(() => {
            // The page from before the reload may still answer: only the new one counts.
            if (window.__stale) return null;
            const row = document.querySelector('[data-testid="tool-claude"][data-ok="false"]');
            return row && { detail: row.querySelector(".onb-tool-detail").textContent, fix: row.querySelector(".onb-tool-fix")?.textContent ?? null };
          }),
        { what: `the missing agent CLI (${locale})` },
      );
      assert.equal(claude.detail, missing);
      assert.match(claude.fix, install);
    }
  } finally {
    await first.stop();
    fresh.cleanup();
  }
});
