// Voice remarks in the real program: a loopback site in a preview window, the speech-to-text
// fake on loopback, the key in a real Secret Service. The chrome view's microphone is a Web Audio
// tone put in place of getUserMedia through WebDriver; xdotool holds Alt and presses on the page.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { eventually, sleep, waitFor } from "../lib/webdriver.mjs";
import { makeEnv, pngImage, seedProjects } from "../lib/env.mjs";
import { startKeyring } from "../lib/keyring.mjs";
import { fakeMicrophone, startProgram } from "../lib/program.mjs";
import { previewWindow, xdotool } from "../lib/preview.mjs";
import { transitionsEnded } from "../lib/screens.mjs";
import { installScriptedAgent, reply } from "../lib/agent.mjs";

const out = path.join(import.meta.dirname, "..", "out");
let env, keyring, program, s, site, web, stt, label, chrome;
let pageA, pageB;
const heard = [];
let sttHold = null;
let sttText = "le bouton est décalé";
let agent;

const PAGE = (title, body) =>
  `<!doctype html><title>${title}</title><body style="margin:0;background:#f4f1ea;font:16px sans-serif">${body}</body>`;
// A hostile page: it looks for the program's loopback routes in its Resource Timing (where the
// layer's posts were once listed, pass included) and, if it finds one, posts a forged remark and a
// body of 100,000 nested arrays there. It reports what it found: "none", or "start" and "stop".
const FORGE = `<script>
const q = new URLSearchParams(location.search);
const report = (at) => fetch("/report?at=" + at);
const isRoute = (n) => /\\/(annotate|open|mcp)\\//.test(n) && !n.startsWith(location.origin);
window.addEventListener("load", async () => {
  let route = null;
  for (let i = 0; i < 30 && !route; i++) {
    route = performance.getEntriesByType("resource").map((e) => e.name).find(isRoute) || null;
    if (!route) await new Promise((r) => setTimeout(r, 100));
  }
  report(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.pm_layer ? "handler" : "no-handler");
  if (!route) return report("none");
  const post = (o) => fetch(route, { method: "POST", mode: "no-cors", body: typeof o === "string" ? o : JSON.stringify({ project: q.get("project"), tab: q.get("tab"), ...o }) });
  await post("[".repeat(100000));
  await post({ phase: "start", url: location.href, x: 5, y: 5, scroll: { x: 0, y: 0 }, viewport: { w: innerWidth, h: innerHeight },
    element: { label: "forged", selector: "body", tag: "body", rect: { x: 0, y: 0, w: 100, h: 100 } } });
  report("start");
  setTimeout(async () => { await post({ phase: "stop" }); report("stop"); }, 1500);
});
</script>`;
const reports = [];
const BUTTON = '<button id="pay" style="position:absolute;left:100px;top:100px;width:160px;height:48px">Payer</button>';

before(async () => {
  web = http.createServer((req, res) => {
    if (req.url.startsWith("/report")) {
      reports.push(new URL(req.url, "http://x").searchParams.get("at"));
      res.writeHead(204);
      return res.end();
    }
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    if (req.url.startsWith("/forge")) return res.end(PAGE("F", FORGE));
    res.end(req.url.startsWith("/b") ? PAGE("B", '<p id="other" style="margin:300px 0 0 40px">Autre</p>') : PAGE("A", BUTTON));
  });
  await new Promise((r) => web.listen(0, "127.0.0.1", r));
  pageA = `http://127.0.0.1:${web.address().port}/a`;
  pageB = `http://127.0.0.1:${web.address().port}/b`;

  stt = http.createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", async () => {
      const body = Buffer.concat(chunks).toString("latin1");
      heard.push({ url: req.url, auth: req.headers.authorization, filename: /filename="([^"]*)"/.exec(body)?.[1] ?? "" });
      if (sttHold) await sttHold;
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(JSON.stringify({ text: sttText }));
    });
  });
  await new Promise((r) => stt.listen(0, "127.0.0.1", r));

  env = makeEnv();
  keyring = await startKeyring(env);
  env.vars = { ...env.vars, ...keyring.vars };
  [site] = seedProjects(env, ["Site"]);
  fs.writeFileSync(
    path.join(env.config, "prefs.json"),
    JSON.stringify({ personName: "Ada", "deepinfra.base": `http://127.0.0.1:${stt.address().port}` }),
  );
  agent = installScriptedAgent(env, {
    replies: [
      reply("ça casse tout", "À DISCUTER : needs a migration"),
      { match: "tout est cassé", say: ["@exit 3"] },
      { match: "tour du projet", say: ["@sleep 3000", "@chunk fini"] },
      reply("Ajustement demandé", "FAIT : bouton aligné"),
    ],
  });
  program = await startProgram(env);
  s = program.s;
  label = `preview-${site.id}`;
  fs.mkdirSync(out, { recursive: true });
});

after(async () => {
  if (chrome) {
    await s.switchTo(chrome).catch(() => {});
    for (const n of [1, 2, 3]) await s.invoke("preview_tab_close", { label, id: `${label}-tab${n}` }).catch(() => {});
  }
  await program?.stop();
  keyring?.stop();
  web?.close();
  stt?.close();
  env?.cleanup();
});

const exists = (css) => s.execute((c) => !!document.querySelector(c), css);
const text = (css) => s.execute((c) => document.querySelector(c)?.textContent ?? null, css);
const captures = () => {
  try {
    return fs.readFileSync(path.join(site.path, ".pellow-marsk", "captures.md"), "utf8");
  } catch {
    return "";
  }
};

// The pictures in the captures folder.
const shotFiles = () => {
  try {
    return fs.readdirSync(path.join(site.path, ".pellow-marsk", "captures")).sort();
  } catch {
    return [];
  }
};

// The stored shots, oldest first.
const shotsStored = () => [...captures().matchAll(/!\[\]\((captures\/[^)]+\.png)\)/g)].map((m) => m[1]);

// Pixels of a stored shot in the annotation layer's own colours: the frame's border and the pins
// of every state. A shot shows the page alone.
const MARKS = [[0xb8, 0x6b, 0x6b], [0xb8, 0x93, 0x5c], [0x7f, 0xa3, 0x83], [0xe0, 0xb8, 0x77]];
function marksIn(shot) {
  const img = pngImage(fs.readFileSync(path.join(site.path, ".pellow-marsk", shot)));
  let n = 0;
  for (let y = 0; y < img.height; y++)
    for (let x = 0; x < img.width; x++) {
      const p = img.at(x, y);
      if (MARKS.some((m) => m.every((v, i) => Math.abs(v - p[i]) <= 8))) n++;
    }
  return n;
}

let win = null;

// The chrome view in both themes.
async function shots(name) {
  const was = await s.execute(() => document.documentElement.getAttribute("data-theme"));
  for (const theme of ["dark", "light"]) {
    await s.execute((t) => document.documentElement.setAttribute("data-theme", t), theme);
    await transitionsEnded(s);
    fs.writeFileSync(path.join(out, `${name}-${theme}.png`), await s.screenshot());
  }
  await s.execute((t) => (t === null ? document.documentElement.removeAttribute("data-theme") : document.documentElement.setAttribute("data-theme", t)), was);
}

// Holds Alt and the mouse on the page at (x, y) of the page area for `ms`.
async function press(x, y, ms) {
  const area = await s.execute(() => {
    const r = document.querySelector('[data-testid="preview-area"]').getBoundingClientRect();
    return { x: r.left, y: r.top };
  });
  const at = xdotool("getwindowgeometry", win);
  const [, wx, wy] = /Position: (\d+),(\d+)/.exec(at).map(Number);
  xdotool("windowraise", win);
  xdotool("windowfocus", "--sync", win);
  const sx = Math.round(wx + area.x + x);
  const sy = Math.round(wy + area.y + y);
  xdotool("mousemove", String(sx), String(sy));
  await new Promise((r) => setTimeout(r, 150));
  xdotool("keydown", "alt");
  await new Promise((r) => setTimeout(r, 150));
  xdotool("mousemove", String(sx + 1), String(sy));
  await new Promise((r) => setTimeout(r, 100));
  xdotool("mousedown", "1");
  await new Promise((r) => setTimeout(r, ms));
  xdotool("mouseup", "1");
  await new Promise((r) => setTimeout(r, 100));
  xdotool("keyup", "alt");
}

test("armed, a remark without a key says the key is missing", async () => {
  assert.deepEqual(await s.invoke("open_preview", { url: pageA, title: "web", projectId: site.id }), { value: null });
  chrome = await s.switchToLabel(`${label}-chrome`);
  win = await previewWindow("web");
  xdotool("windowfocus", "--sync", win);
  await fakeMicrophone(s);
  await s.execute(() => {
    window.__notes = [];
    window.__PM__.listen("preview://annotate", (p) => window.__notes.push(p));
  });
  await s.invoke("preview_history", { label, action: "reload" });
  await waitFor(async () => (await s.execute(() => window.__notes.some((n) => n.phase === "ready"))) || null, { what: "ready" });
  await s.click('[data-testid="annotation-mic"]');
  await waitFor(async () => (await s.execute(() => document.querySelector('[data-testid="annotation-mic"]').getAttribute("aria-pressed"))) === "true", {
    what: "armed",
  });
  await press(180, 124, 2000);
  const error = await waitFor(() => text('[data-testid="preview-error"]'), { what: "error line" });
  assert.match(error, /Voice needs a DeepInfra API key for this project\. Add it in the top-left menu → Project settings\./);
  assert.equal(captures(), "");
  // The remark stored nothing: its shot does not stay behind.
  await eventually(() => assert.deepEqual(shotFiles(), []));
});

test("armed, a 2 s remark on a button gives pin 1, the sidebar item and the section in captures.md", async () => {
  assert.deepEqual(await s.invoke("secret_set", { projectId: site.id, name: "deepinfra", value: "sk-test" }), { value: null });
  await s.click('[data-testid="preview-error"] button');
  await press(180, 124, 2000);
  await waitFor(() => exists('[data-testid="capture-item"]'), { what: "sidebar item", timeout: 60000 });
  assert.equal(await text('[data-testid="capture-item"] [data-testid="capture-rank"]'), "1");
  await waitFor(() => exists('[data-testid="capture-thumb"]'), { what: "thumbnail" });
  // captures.md as the program wrote it, its shot and the transcription in.
  const md = await eventually(() => {
    const md = captures();
    assert.match(md, /<!-- contexte --> web · http:\/\/127\.0\.0\.1:\d+\/a · « Payer » · #pay · vue \d+×\d+/);
    assert.match(md, /<!-- repere --> \{"url":"http:\/\/127\.0\.0\.1:\d+\/a","selector":"#pay"/);
    assert.match(md, /!\[\]\(captures\/[0-9T-]+\.png\)/);
    // The frame drawn around the button before the press is not in the picture.
    assert.equal(marksIn(shotsStored()[0]), 0, "the layer's frame in the shot");
    assert.match(md, /\nle bouton est décalé\n/);
    return md;
  });
  assert.equal(heard.length, 1);
  assert.equal(heard[0].auth, "bearer sk-test");
  assert.match(heard[0].filename, /^note\.\w+$/);
  const stamp = /\n## (\S+)\n/.exec(md)[1];
  assert.match(await text('[data-testid="capture-item"]'), new RegExp(stamp));
  await shots("annotation-sidebar");
});

test("a 300 ms press stores nothing and leaves no shot", async () => {
  const before = captures();
  const pictures = shotFiles();
  await press(180, 124, 300);
  // The remark ends when the page says it was too short; its shot, if one was taken, goes then.
  await waitFor(async () => /remark too short/.test((await text('[data-testid="preview-error"]')) ?? "") || null, { what: "too short" });
  await eventually(() => assert.deepEqual(shotFiles(), pictures));
  assert.equal(captures(), before);
  assert.equal(heard.length, 1);
});

const tasks = async () => (await s.invoke("tasks_list", { projectId: site.id })).value ?? [];

test("Resolve 2 captures sends both adjustment prompts in turn; both end a_valider and their pins turn ok", async () => {
  sttText = "le titre est trop gros";
  await press(180, 124, 1200);
  await waitFor(async () => ((await s.execute(() => document.querySelectorAll('[data-testid="capture-item"]').length)) === 2) || null, {
    what: "two captures",
    timeout: 60000,
  });
  assert.equal(await text('[data-testid="captures-resolve"]'), "Resolve 2 captures");
  // Pin 1 stood on the button during the second press: not in its picture.
  await eventually(() => assert.equal(marksIn(shotsStored()[1]), 0, "the layer's pin in the shot"));
  await s.click('[data-testid="captures-resolve"]');
  await waitFor(async () => (await tasks()).filter((t) => t.capture && t.state === "a_valider").length === 2 || null, {
    what: "two tasks a_valider",
    timeout: 120000,
  });
  const sent = agent.prompts().filter((p) => p.includes("Ajustement demandé sur "));
  assert.equal(sent.length, 2);
  assert.match(sent[0], /transcrite : le titre est trop gros\n/);
  assert.match(sent[1], /transcrite : le bouton est décalé\n/);
  for (const t of (await tasks()).filter((t) => t.capture)) assert.equal(t.result, "FAIT : bouton aligné");
  await waitFor(
    async () =>
      (await s.execute(() => [...document.querySelectorAll('[data-testid="capture-rank"]')].every((e) => e.className.includes("ok")))) || null,
    { what: "ok pins" },
  );
  assert.equal(await exists('[data-testid="captures-resolve"]'), false);
});

test("three quick remarks with the transcription held show the counter with 3", async () => {
  let release;
  sttHold = new Promise((r) => (release = r));
  sttText = "encore";
  for (let i = 0; i < 3; i++) await press(180, 124, 700);
  const counter = await waitFor(async () => {
    const t = await text('[data-testid="transcription-counter"]');
    return t === "3 notes being transcribed" ? t : null;
  }, { what: "counter 3", timeout: 60000 });
  assert.equal(counter, "3 notes being transcribed");
  release();
  sttHold = null;
  await waitFor(async () => !(await exists('[data-testid="transcription-counter"]')) || null, { what: "counter gone", timeout: 60000 });
  await eventually(async () => assert.equal(await s.execute(() => document.querySelectorAll('[data-testid="capture-item"]').length), 5));
  const stamps = [...captures().matchAll(/\n## (.+)\n/g)].map((m) => m[1]);
  assert.equal(new Set(stamps).size, stamps.length);
});

test("a séance sends a remark at once and shows the agent's question", async () => {
  await s.click('[data-testid="annotation-seance"]');
  const seance = await waitFor(async () => (await tasks()).find((t) => t.title.startsWith("Séance sur ")) ?? null, { what: "séance task" });
  assert.match(seance.title, /^Séance sur \/a — \d{2}\/\d{2} \d{2}:\d{2}$/);
  assert.equal(seance.request, `Retouches au fil de l'eau sur ${pageA}`);
  sttText = "ça casse tout";
  await press(180, 124, 1200);
  const question = await waitFor(() => text('[data-testid="seance-question"]'), { what: "question", timeout: 120000 });
  assert.match(question, /^needs a migrationretryset aside$/);
  // The séance button: pressed, in the danger colour while the question shows.
  assert.deepEqual(
    await s.execute(() => {
      const b = document.querySelector('[data-testid="annotation-seance"]');
      return [b.getAttribute("aria-pressed"), b.classList.contains("alert")];
    }),
    ["true", true],
  );
  // The remark's task takes its state when the program has written it.
  const sub = await eventually(async () => {
    const sub = (await tasks()).find((t) => t.parent === seance.id);
    assert.equal(sub?.state, "bloquee");
    assert.equal(sub.request, "ça casse tout");
    return sub;
  });
  await shots("annotation-question");
  await s.execute(() => [...document.querySelectorAll('[data-testid="seance-question"] button')].find((b) => b.textContent === "set aside").click());
  await waitFor(async () => !(await exists('[data-testid="seance-question"]')) || null, { what: "question gone" });
  await s.click('[data-testid="annotation-seance"]');
  await waitFor(async () => (await tasks()).find((t) => t.id === seance.id)?.state === "terminee" || null, { what: "séance closed" });
  assert.equal((await tasks()).find((t) => t.id === sub.id).state, "bloquee");
});

test("in a séance, the agent dying during a remark fails it; six waiting remarks hold the queue until one goes", async () => {
  await s.click('[data-testid="annotation-seance"]');
  const seance = await waitFor(async () => (await tasks()).find((t) => t.title.startsWith("Séance sur ") && t.state !== "terminee") ?? null, {
    what: "séance",
  });
  sttText = "tout est cassé";
  await press(180, 124, 1200);
  const failed = await waitFor(async () => (await tasks()).find((t) => t.parent === seance.id && t.state === "echouee") ?? null, {
    what: "failed remark",
    timeout: 120000,
  });
  assert.equal(failed.request, "tout est cassé");
  await eventually(async () =>
    assert.match((await text('[data-testid="preview-error"]')) ?? "", /the agent stopped mid-turn — send your message again to resume|l'agent s'est arrêté en plein tour/),
  );

  await s.click('[data-testid="annotation-seance"]');
  await waitFor(async () => (await tasks()).find((t) => t.id === seance.id)?.state === "terminee" || null, { what: "séance closed" });

  // Six remarks waiting before the window sees their séance: it joins it by itself, held.
  const sent = agent.prompts().length;
  const held = "20990101000100";
  const ids = [];
  for (let i = 0; i < 6; i++) {
    const id = `2099010100000${i}`;
    ids.push(id);
    const r = await s.invoke("task_create", {
      projectId: site.id, title: `semée ${i}`, request: `remarque semée ${i}`, parent: held,
      capture: null, shot: null, stamp: "2099-01-01T00:00:00", id,
    });
    assert.ok(r.value, JSON.stringify(r));
  }
  await s.invoke("task_create", {
    projectId: site.id, title: "Séance semée", request: `Retouches au fil de l'eau sur ${pageA}`, parent: null,
    capture: null, shot: null, stamp: "2099-01-01T00:00:00", id: held,
  });
  const notice = await waitFor(() => text('[data-testid="seance-queue"]'), { what: "queue notice" });
  assert.equal(notice, "6 remarks waiting — the queue stops there. Let it empty, or close the session.");
  await sleep(1500);
  assert.equal(agent.prompts().length, sent);
  await s.invoke("task_delete", { projectId: site.id, id: ids[5] });
  await waitFor(() => agent.prompts().some((p) => p.includes("remarque semée 0")) || null, { what: "first seeded remark sent", timeout: 120000 });
  await waitFor(async () => (await tasks()).filter((t) => t.parent === held && t.state === "a_valider").length === 5 || null, {
    what: "five remarks done",
    timeout: 180000,
  });
  const order = agent.prompts().filter((p) => p.includes("remarque semée")).map((p) => /remarque semée (\d)/.exec(p)[1]);
  await eventually(async () =>
    assert.match(await s.execute(() => document.querySelector('[data-testid="annotation-seance"]').title), /^Session running — 0 waiting/),
  );
  assert.deepEqual(order, ["0", "1", "2", "3", "4"]);
  await s.click('[data-testid="annotation-seance"]');
  await waitFor(async () => (await tasks()).find((t) => t.id === held)?.state === "terminee" || null, { what: "seeded séance closed" });
  await s.click('[data-testid="preview-error"] button');
});

test("with main held by a turn sent from elsewhere, a séance remark goes out after it as its own prompt", async () => {
  await s.click('[data-testid="annotation-seance"]');
  const seance = await waitFor(async () => (await tasks()).find((t) => t.title.startsWith("Séance sur ") && t.state !== "terminee") ?? null, {
    what: "séance",
  });
  // A turn the page's own controller did not send (the project window's, through the bridge).
  assert.ok((await s.invoke("acp_start", { projectId: site.id, conversation: "main", kind: "work" })).value !== undefined);
  await s.execute((projectId) => {
    window.__held = window.__PM__.invoke("acp_prompt", { projectId, conversation: "main", text: "tour du projet", bare: false });
    return true;
  }, site.id);
  // The other turn has reached the agent: main is held.
  await waitFor(() => agent.prompts().some((p) => p.includes("tour du projet")) || null, { what: "the other turn sent" });
  sttText = "la marge est trop grande";
  await press(180, 124, 1200);
  await waitFor(async () => (await tasks()).some((t) => t.parent === seance.id && t.request === "la marge est trop grande") || null, {
    what: "remark stored",
    timeout: 60000,
  });
  const prompts = () => agent.prompts().filter((p) => p.includes("tour du projet") || p.includes("la marge est trop grande"));
  assert.equal(prompts().length, 1, "the remark waited for the other turn");
  await waitFor(() => prompts().length === 2 || null, { what: "remark sent", timeout: 60000 });
  assert.match(prompts()[0], /tour du projet/);
  assert.doesNotMatch(prompts()[1], /tour du projet/);
  await waitFor(async () => (await tasks()).find((t) => t.parent === seance.id && t.request === "la marge est trop grande")?.state === "a_valider" || null, {
    what: "remark done",
  });
  await s.click('[data-testid="annotation-seance"]');
  await waitFor(async () => (await tasks()).find((t) => t.id === seance.id)?.state === "terminee" || null, { what: "séance closed" });
});

test("going to a capture of another page loads that page", async () => {
  await s.invoke("preview_navigate", { label, url: pageB });
  await waitFor(async () => (await s.execute(() => document.querySelector('[data-testid="preview-address"]').value)) === pageB || null, {
    what: "page B",
  });
  // Page A's pins go once the sidebar follows the new address.
  await eventually(async () => assert.equal(await exists('[data-testid="capture-rank"]'), false));
  const go = await s.execute(() => document.querySelector('[data-testid="capture-go"]').getAttribute("title"));
  assert.equal(go, `Go to ${pageA}`);
  await s.click('[data-testid="capture-go"]');
  await waitFor(async () => (await s.execute(() => document.querySelector('[data-testid="preview-address"]').value)) === pageA || null, {
    what: "back on page A",
  });
  await waitFor(() => exists('[data-testid="capture-rank"]'), { what: "ranks on page A" });
});

test("a site page that reads its resource entries finds no route to post to: nothing is recorded and the program lives", async () => {
  const tabs = (await s.invoke("preview_tabs", { label })).value;
  assert.equal(tabs.length, 1);
  const active = tabs[0].id;
  const before = { files: shotFiles(), md: captures(), heard: heard.length };
  const armed = () => s.execute(() => document.querySelector('[data-testid="annotation-mic"]').getAttribute("aria-pressed"));
  assert.equal(await armed(), "true");
  reports.length = 0;
  const url = `${pageA.replace(/\/a$/, "/forge")}?project=${site.id}&tab=${encodeURIComponent(active)}`;
  await s.invoke("preview_navigate", { label, url });
  await waitFor(() => reports.includes("none") || reports.includes("stop") || null, { what: "the page's search" });
  // The layer posted its "ready" for this page meanwhile, through the shell: the page saw none of it.
  assert.deepEqual(reports, ["no-handler", "none"]);
  await sleep(2000);
  assert.deepEqual(shotFiles(), before.files);
  assert.equal(captures(), before.md);
  assert.equal(heard.length, before.heard);
  // The program still answers, and the layer still speaks for the page it is in.
  assert.equal((await s.invoke("preview_tabs", { label })).value.length, 1);
  await waitFor(async () => (await s.invoke("preview_tabs", { label })).value[0].title === "F" || null, { what: "the layer's ready title" });
  await s.invoke("preview_navigate", { label, url: pageA });
});

test("reopening the window on the page of an open séance joins it without a click", async () => {
  await s.click('[data-testid="annotation-seance"]');
  const seance = await waitFor(async () => (await tasks()).find((t) => t.title.startsWith("Séance sur ") && t.state !== "terminee") ?? null, {
    what: "second séance",
  });
  // The window closes under the script: its answer never comes back.
  await s.invoke("preview_tab_close", { label, id: `${label}-tab1` }).catch(() => {});
  await waitFor(async () => {
    try {
      xdotool("search", "--name", "^web — preview$");
      return null;
    } catch {
      return true;
    }
  }, { what: "window closed" });
  await s.switchTo((await s.handles())[0]);
  assert.deepEqual(await s.invoke("open_preview", { url: pageA, title: "web", projectId: site.id }), { value: null });
  chrome = await s.switchToLabel(`${label}-chrome`);
  await waitFor(async () => (await s.execute(() => document.querySelector('[data-testid="annotation-seance"]')?.getAttribute("aria-pressed"))) === "true" || null, {
    what: "séance joined",
  });
  await s.click('[data-testid="annotation-seance"]');
  await waitFor(async () => (await tasks()).find((t) => t.id === seance.id)?.state === "terminee" || null, { what: "closed" });
});
