// Deploy keys that fail in different ways, a locked keyring, and the Project settings and
// Deploys layouts, in the real program with a private Secret Service and a loopback fake of the
// hosting provider.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { eventually, waitFor } from "../lib/webdriver.mjs";
import { makeEnv, seedProjects } from "../lib/env.mjs";
import { startKeyring } from "../lib/keyring.mjs";
import { openBoard, startProgram } from "../lib/program.mjs";
import * as shots from "../lib/screens.mjs";

let env, keyring, program, s, site, vercel;
let revoked = false;
const LONG_BRANCH = "feature/checkout-flow-with-saved-cards-and-three-d-secure-payments";
const LOCKED_EN = "The system keyring is locked: unlock it (the desktop asks for its password), then try again.";
const LOCKED_FR = "Le trousseau du système est verrouillé : déverrouille-le (le bureau demande son mot de passe), puis réessaie.";

// alice's token is revoked once both keys are added; bob's is rate-limited on one project.
function fakeVercel(req, res) {
  const url = new URL(req.url, "http://x");
  const token = (req.headers.authorization ?? "").replace(/^Bearer /, "");
  const send = (status, body) => {
    res.writeHead(status, { "Content-Type": "application/json" });
    res.end(JSON.stringify(body));
  };
  const user = { "tok-alice": "alice", "tok-bob": "bob" }[token];
  if (!user) return send(401, { error: { message: "Not authorized" } });
  if (url.pathname === "/v2/user") return send(200, { user: { username: user } });
  if (user === "alice" && revoked) return send(401, { error: { message: "token revoked" } });
  if (url.pathname === "/v6/deployments") {
    if (url.searchParams.get("projectId") === "prj_busy") return send(429, { error: { message: "rate limited" } });
    return send(200, {
      deployments: [
        {
          uid: "dpl_shop1234567",
          url: "shop-abc.vercel.app",
          readyState: "READY",
          target: "production",
          created: Date.now() - 5 * 60000,
          meta: { githubCommitRef: LONG_BRANCH, githubCommitSha: "abc1234def", githubCommitMessage: "Fix the header of the checkout page" },
        },
        // A failed build three hours old: its row has the build-log button beside it.
        {
          uid: "dpl_shopfail123",
          url: "shop-fail.vercel.app",
          readyState: "ERROR",
          target: "production",
          created: Date.now() - 3 * 3600_000,
          meta: { githubCommitRef: LONG_BRANCH, githubCommitSha: "def5678abc", githubCommitMessage: "Move the payment form to its own page" },
        },
      ],
    });
  }
  send(404, { error: { message: "not found" } });
}

const text = (css) => s.execute((c) => document.querySelector(c)?.textContent ?? null, css);
const texts = (css) => s.execute((c) => [...document.querySelectorAll(c)].map((e) => e.textContent), css);
const exists = (css) => s.execute((c) => !!document.querySelector(c), css);
async function menu(label) {
  await s.click('[data-testid="titlebar-menu"]');
  await waitFor(() => exists(".tb-menu"), { what: "menu" });
  await waitFor(
    () =>
      s.execute((l) => {
        const item = [...document.querySelectorAll('.tb-menu [role^="menuitem"]')].find((b) => b.textContent.includes(l));
        item?.click();
        return !!item;
      }, label),
    { what: `menu item ${label}` },
  );
}
async function closeDialog() {
  await s.execute(() => document.querySelector(".pm-modal-head button.icon").click());
  await waitFor(async () => !(await exists(".pm-modal")), { what: "dialog closed" });
}
async function setLocale(locale) {
  await s.execute((l) => {
    window.__stale = true;
    localStorage.setItem("locale", l);
    location.reload();
  }, locale);
  // The page before the reload has its workshop too: wait for the new page's.
  await waitFor(() => s.execute(() => !window.__stale && !!document.querySelector(".ws-board")), { what: `workshop in ${locale}` });
}
const refreshDeploys = async () => {
  await waitFor(() => exists('[data-testid="deploys-refresh"]:not([disabled])'), { what: "refresh button" });
  await s.click('[data-testid="deploys-refresh"]');
};

before(async () => {
  env = makeEnv();
  keyring = await startKeyring(env);
  env.vars = { ...env.vars, ...keyring.vars };
  vercel = http.createServer(fakeVercel);
  await new Promise((r) => vercel.listen(0, "127.0.0.1", r));
  [site] = seedProjects(env, ["Site"]);
  fs.writeFileSync(
    path.join(env.config, "prefs.json"),
    JSON.stringify({ personName: "Ada", "vercel.base": `http://127.0.0.1:${vercel.address().port}` }),
  );
  program = await startProgram(env, { ready: () => !!document.querySelector('[data-testid="launcher"]'), what: "launcher" });
  s = program.s;
  for (const token of ["tok-alice", "tok-bob"]) assert.ok((await s.invoke("deploy_key_add", { provider: "vercel", token })).value);
  const targets = [
    { id: "t-shop", provider: "vercel", name: "shop", project: "prj_shop", team: "", branches: [] },
    { id: "t-busy", provider: "vercel", name: "busy", project: "prj_busy", team: "", branches: [] },
  ];
  assert.ok((await s.invoke("deploys_write", { projectId: site.id, targets })).value);
  revoked = true;
  await openBoard(s, site.id);
});

after(async () => {
  await program?.stop();
  keyring?.stop();
  vercel?.close();
  env?.cleanup();
});

test("every failing key is named beside its own error", async () => {
  await waitFor(() => exists('[data-testid="deploy-row"]'), { what: "the working key's row" });
  // The target's name as it is; the back end's texts in the page's words, the provider's own message kept.
  await eventually(async () =>
    assert.deepEqual(await texts('[data-testid="deploys-error"]'), ["busy: key “alice”: Vercel answered 401: token revoked; key “bob”: Vercel answered 429: rate limited"]),
  );
});

test("in French, a long branch gives way to the commit message", async (t) => {
  await setLocale("fr");
  t.after(() => setLocale("en"));
  await waitFor(() => exists('[data-testid="deploy-row"]'), { what: "row in French" });
  await shots.bothThemes(s, "deploys-long-branch");
  await eventually(async () => {
    const m = await s.execute(() => {
      const row = document.querySelector('[data-testid="deploy-row"]');
      const message = row.querySelector(".dp-message");
      const branch = row.querySelector(".dp-branch");
      return {
        row: row.getBoundingClientRect().width,
        message: message.getBoundingClientRect().width,
        fontSize: parseFloat(getComputedStyle(message).fontSize),
        branchTitle: branch.title,
      };
    });
    // At least eight characters of the message remain, and the whole branch is in the tooltip.
    assert.ok(m.message >= 8 * 0.5 * m.fontSize, JSON.stringify(m));
    assert.ok(m.message >= 0.3 * m.row, JSON.stringify(m));
    assert.equal(m.branchTitle, "feature/checkout-flow-with-saved-cards-and-three-d-secure-payments");
  });

  // The failed build's row: its age ("il y a 3 h") stays inside the row, before the log button.
  await eventually(async () => {
    const failed = await s.execute(() => {
      const row = document.querySelector('[data-testid="deploy-row"][data-state="error"]');
      const box = (e) => e.getBoundingClientRect();
      return {
        age: row.querySelector(".dp-age").textContent,
        ageRight: box(row.querySelector(".dp-age")).right,
        rowRight: box(row).right,
        logLeft: box(row.parentElement.querySelector('[data-testid="deploy-log"]')).left,
        wrapRight: box(row.parentElement).right,
        logRight: box(row.parentElement.querySelector('[data-testid="deploy-log"]')).right,
      };
    });
    assert.equal(failed.age, "il y a 3 h");
    assert.ok(failed.ageRight <= failed.rowRight + 0.5, JSON.stringify(failed));
    assert.ok(failed.rowRight <= failed.logLeft + 0.5 && failed.logRight <= failed.wrapRight + 0.5, JSON.stringify(failed));
  });
});

test("Project settings: the text fields take their line, and the chosen notch shows in the light theme", async () => {
  await menu("Project settings");
  await waitFor(() => exists('[data-testid="project-settings"]'), { what: "settings" });
  for (const theme of ["dark", "light"]) {
    await s.execute((t) => document.documentElement.setAttribute("data-theme", t), theme);
    await shots.transitionsEnded(s);
    const fields = await s.execute(() =>
      ["arbiter", "report-style"].map((id) => {
        const input = document.querySelector(`[data-testid="${id}"]`);
        const style = getComputedStyle(input);
        const ctx = document.createElement("canvas").getContext("2d");
        ctx.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
        const inner = input.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
        return { id, width: input.getBoundingClientRect().width, section: input.parentElement.clientWidth, inner, placeholder: ctx.measureText(input.placeholder).width };
      }),
    );
    for (const f of fields) {
      assert.ok(f.width >= 0.95 * f.section, JSON.stringify(f));
      assert.ok(f.placeholder <= f.inner, `placeholder clipped: ${JSON.stringify(f)}`);
    }
    const notch = await s.execute(() => {
      const current = document.querySelector('[data-testid="tasks-choice"] [aria-checked="true"]');
      const other = document.querySelector('[data-testid="tasks-choice"] [aria-checked="false"]');
      const c = getComputedStyle(current);
      const o = getComputedStyle(other);
      return { background: c.backgroundColor, otherBackground: o.backgroundColor, shadow: c.boxShadow };
    });
    // The chosen notch differs from the others by its surface, and in the light theme by its edge.
    assert.notEqual(notch.background, notch.otherBackground, JSON.stringify(notch));
    if (theme === "light") assert.notEqual(notch.shadow, "none", JSON.stringify(notch));
  }
  await shots.bothThemes(s, "project-settings-fields");
  await closeDialog();
});

test("a locked keyring is never an absent key, in both languages", async (t) => {
  keyring.lock();
  await menu("Project settings");
  await waitFor(() => exists('[data-testid="project-settings"]'), { what: "settings" });
  // The dialog asks whether a key is stored as its field takes the focus.
  await s.execute(() => document.querySelector('[data-testid="key-field"]').focus());
  await waitFor(async () => (await text('[data-testid="settings-error"]')) === LOCKED_EN, { what: "locked on asking" });
  assert.equal(await exists('[data-testid="key-stored"]'), false);
  await s.type('[data-testid="key-field"]', "sk-deepinfra-test");
  await s.click('[data-testid="key-save"]');
  await waitFor(async () => (await s.execute(() => document.querySelector('[data-testid="key-save"]').textContent)) === "Save", { what: "saved" });
  await eventually(async () => assert.equal(await text('[data-testid="settings-error"]'), LOCKED_EN));
  await shots.bothThemes(s, "project-settings-locked");
  await closeDialog();

  await setLocale("fr");
  t.after(() => setLocale("en"));
  await menu("Réglages du projet");
  await waitFor(() => exists('[data-testid="project-settings"]'), { what: "settings in French" });
  await s.execute(() => document.querySelector('[data-testid="key-field"]').focus());
  await waitFor(async () => (await text('[data-testid="settings-error"]')) === LOCKED_FR, { what: "locked in French" });
  await closeDialog();

  // The deploy keys' tokens are in the same keyring: it is said once, locked and not missing,
  // however many keys and targets it kept from being read, and each target says it could not be
  // read rather than that it has no deployments.
  for (const [locale, locked, unreadable] of [
    ["fr", LOCKED_FR, "Les déploiements n'ont pas pu être lus."],
    ["en", LOCKED_EN, "The deployments could not be read."],
  ]) {
    if (locale === "en") await setLocale("en");
    await refreshDeploys();
    const errors = await waitFor(async () => {
      const list = await texts('[data-testid="deploys-error"]');
      return list.length === 1 && list[0] === locked ? list : null;
    }, { what: `locked deploy keys (${locale})` });
    assert.deepEqual(errors, [locked]);
    // Once read (the line may be the last read's while this one is on its way).
    await waitFor(() => exists('[data-testid="deploys-refresh"]:not([disabled])'), { what: `read (${locale})` });
    await eventually(async () => {
      assert.deepEqual(await texts('[data-testid="deploys-error"]'), [locked]);
      assert.deepEqual(await texts('[data-testid="deploys-empty"]'), [unreadable, unreadable], await text(".dp-body"));
      assert.equal(await exists('[data-testid="deploy-row"]'), false);
    });
  }
  await setLocale("fr");

  // Dictation reads its key from the same keyring: locked, it says so, not that the key is missing.
  const voice = await s.invoke("voice_transcribe", { projectId: site.id, audio: [65, 66], mime: "audio/webm" });
  assert.equal(voice.error, "the system keyring is locked: unlock it, then try again");
});

// Last: it ends the keyring (the bus stays). Without a Secret Service the dialog says so in the
// page's words, never the bus's own text.
test("a missing keyring reads in the page's language, without the bus's words", async (t) => {
  keyring.stopService();
  for (const [locale, item, expected] of [
    ["en", "Project settings", "The system keyring cannot be reached: is a keyring service (GNOME Keyring, KWallet) running?"],
    ["fr", "Réglages du projet", "Le trousseau du système est injoignable : un service de trousseau (GNOME Keyring, KWallet) tourne-t-il ?"],
  ]) {
    await setLocale(locale);
    if (locale === "fr") t.after(() => setLocale("en"));
    await menu(item);
    await waitFor(() => exists('[data-testid="project-settings"]'), { what: `settings (${locale})` });
    await s.type('[data-testid="key-field"]', "sk-deepinfra-test");
    await s.click('[data-testid="key-save"]');
    await eventually(async () => assert.equal(await text('[data-testid="settings-error"]'), expected));
    await closeDialog();
  }
  // The back end's whole text is in its log.
  await eventually(() => assert.match(env.logText(), /secret_set failed: coffre indisponible : /));
});
