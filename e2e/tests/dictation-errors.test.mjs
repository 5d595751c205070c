// Dictation in the main conversation when the speech service fails: each failure (a refused key,
// a forbidden one, too many requests, a server error, a time-out, no keyring) has its own words in
// each language, shown under the message box. A loopback fake answers for the service, the key is
// in a real Secret Service, and the microphone is a Web Audio tone put in place of getUserMedia.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { eventually, waitFor } from "../lib/webdriver.mjs";
import { makeEnv, seedProjects } from "../lib/env.mjs";
import { startKeyring } from "../lib/keyring.mjs";
import { fakeMicrophone, startProgram } from "../lib/program.mjs";

let env, keyring, program, s, site, stt;
let mode = 401;
const held = [];

// The service answers with the status the test asks for; "hang" never answers.
function fakeSpeech(req, res) {
  req.resume();
  req.on("end", () => {
    if (mode === "hang") return held.push(res);
    res.writeHead(mode, { "Content-Type": "application/json" });
    res.end(JSON.stringify({ detail: `status ${mode}` }));
  });
}

const text = (css) => s.execute((c) => document.querySelector(c)?.textContent ?? null, css);
const exists = (css) => s.execute((c) => !!document.querySelector(c), css);

async function setLocale(locale) {
  await s.execute((l) => {
    localStorage.setItem("locale", l);
    window.__replaced = true;
    location.reload();
  }, locale);
  // The new page, not the one the reload is replacing: the tone goes in the page that dictates.
  await waitFor(() => s.execute(() => !window.__replaced && !!document.querySelector('[data-testid="dictate"]')), {
    what: `dictation button (${locale})`,
  });
  await fakeMicrophone(s);
}

// One dictation of a second, and the words it ends with.
async function dictate(what) {
  if (await exists('[data-testid="dictation-error"]')) await s.click('[data-testid="dictation-error"]');
  await s.click('[data-testid="dictate"]');
  // Recording once the microphone answered; the second press then stops that recording.
  await waitFor(() => exists('[data-testid="dictate"].listening'), { what: `${what}: listening` });
  await new Promise((r) => setTimeout(r, 1200));
  await s.click('[data-testid="dictate"]');
  return waitFor(() => text('[data-testid="dictation-error"]'), { what, timeout: 60000 });
}

before(async () => {
  env = makeEnv();
  keyring = await startKeyring(env);
  env.vars = { ...env.vars, ...keyring.vars };
  stt = http.createServer(fakeSpeech);
  await new Promise((r) => stt.listen(0, "127.0.0.1", r));
  [site] = seedProjects(env, ["Site"]);
  fs.writeFileSync(
    path.join(env.config, "prefs.json"),
    JSON.stringify({ personName: "Ada", "deepinfra.base": `http://127.0.0.1:${stt.address().port}`, "deepinfra.timeoutMs": "2000" }),
  );
  program = await startProgram(env, { ready: () => !!document.querySelector('[data-testid="launcher"]'), what: "launcher" });
  s = program.s;
  assert.deepEqual(await s.invoke("secret_set", { projectId: site.id, name: "deepinfra", value: "sk-test" }), { value: null });
  await s.execute((id) => localStorage.setItem(`mode:${id}`, "conversations"), site.id);
  await s.click(`[data-testid="project-${site.id}"]`);
  await waitFor(() => exists('[data-testid="dictate"]'), { what: "dictation button" });
});

after(async () => {
  await program?.stop();
  keyring?.stop();
  for (const res of held) res.destroy();
  stt?.close();
  env?.cleanup();
});

const WORDS = {
  en: {
    401: "The speech service refused this project's DeepInfra key. Check it in the top-left menu → Project settings.",
    403: "The speech service does not allow this DeepInfra key to transcribe. Check the key's rights on DeepInfra.",
    429: "The speech service is receiving too many requests for this key. Wait a moment, then try again.",
    500: "The speech service failed (500). Try again in a moment.",
    503: "The speech service failed (503). Try again in a moment.",
    hang: "The service did not answer in time. Try again in a moment.",
    keyring: "The system keyring cannot be reached: is a keyring service (GNOME Keyring, KWallet) running?",
  },
  fr: {
    401: "Le service de dictée a refusé la clé DeepInfra de ce projet. Vérifie-la dans le menu en haut à gauche → Réglages du projet.",
    403: "Le service de dictée n'autorise pas cette clé DeepInfra à transcrire. Vérifie les droits de la clé chez DeepInfra.",
    429: "Le service de dictée reçoit trop de demandes pour cette clé. Attends un moment, puis réessaie.",
    500: "Le service de dictée a échoué (500). Réessaie dans un moment.",
    503: "Le service de dictée a échoué (503). Réessaie dans un moment.",
    hang: "Le service n'a pas répondu à temps. Réessaie dans un moment.",
    keyring: "Le trousseau du système est injoignable : un service de trousseau (GNOME Keyring, KWallet) tourne-t-il ?",
  },
};

test("each failure of the speech service has its own words, in both languages", async (t) => {
  t.after(() => setLocale("en"));
  for (const locale of ["en", "fr"]) {
    await setLocale(locale);
    for (const status of [401, 403, 429, 500, 503, "hang"]) {
      mode = status;
      assert.equal(await dictate(`${locale} ${status}`), WORDS[locale][status], `${locale} ${status}`);
    }
  }
  // The service's own answer is in the program's log, not on the screen.
  await eventually(() => assert.match(env.logText(), /DeepInfra answered 401 Unauthorized: \{"detail":"status 401"\}/));
});

// Last: it ends the keyring. The key may well be there: dictation says the keyring is gone, not
// that a key is missing.
test("without a keyring, dictation says so rather than asking for a key", async (t) => {
  keyring.stopService();
  t.after(() => setLocale("en"));
  for (const locale of ["en", "fr"]) {
    await setLocale(locale);
    assert.equal(await dictate(`${locale} keyring`), WORDS[locale].keyring);
  }
});
