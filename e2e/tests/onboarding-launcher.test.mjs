// First start and the launcher in the real program: the onboarding, the Preferences' language,
// groups, banners, opening and leaving a project; screenshots and the filter's timing.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { KEY, eventually, sleep, waitFor } from "../lib/webdriver.mjs";
import { makeEnv, seedProjects } from "../lib/env.mjs";
import { startProgram } from "../lib/program.mjs";

const DAY = 24 * 60 * 60 * 1000;
const out = path.join(import.meta.dirname, "..", "out");

// One program run: a fresh HOME with the given projects and preferences.
async function start({ projects = [], prefs = null, vars = {} } = {}) {
  const env = makeEnv(vars);
  const seeded = seedProjects(env, projects);
  if (prefs) fs.writeFileSync(path.join(env.config, "prefs.json"), JSON.stringify(prefs));
  const program = await startProgram(env, { ready: () => !!document.querySelector(".tb") });
  const s = program.s;
  const run = {
    env,
    s,
    seeded,
    byName: (name) => seeded.find((p) => p.name === name),
    prefs: () => JSON.parse(fs.readFileSync(path.join(env.config, "prefs.json"), "utf8")),
    title: async () => (await s.invoke("plugin:window|title")).value,
    text: (css) => s.execute((c) => document.querySelector(c)?.innerText ?? null, css),
    stop: async () => {
      await program.stop();
      env.cleanup();
    },
  };
  return run;
}

// A screenshot once the page has painted its latest change.
async function shoot(s, name) {
  await s.executeAsync(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  fs.mkdirSync(out, { recursive: true });
  fs.writeFileSync(path.join(out, name), await s.screenshot());
}

async function setTheme(s, theme) {
  await s.execute((t) => {
    window.__stale = true;
    localStorage.setItem("theme", t);
    location.reload();
  }, theme);
  await waitFor(() => s.execute(() => !window.__stale && !!document.querySelector(".tb")), { what: "reloaded page" });
}

// A real click on the first element matching `css` whose text is `text`.
async function clickText(s, css, text) {
  await waitFor(
    () => s.execute((c, t) => {
      const el = [...document.querySelectorAll(c)].find((e) => e.innerText.trim() === t);
      if (el) el.dataset.e2eTarget = "";
      return !!el;
    }, css, text),
    { what: `${css} "${text}"` },
  );
  await s.click("[data-e2e-target]");
  await s.execute(() => document.querySelector("[data-e2e-target]")?.removeAttribute("data-e2e-target"));
}

async function openTitleMenuItem(s, label) {
  await s.click('[data-testid="titlebar-menu"]');
  await s.click(`.tb-menu [aria-label="${label}"]`);
}

describe("first start and the launcher", () => {
  let r, s;
  const now = Date.now();
  const recent = (i) => now - 3600_000 - i;
  // At most 30 days old as long as the page reads the list within ten minutes of the seeding.
  const edgeOpened = now - 30 * DAY + 10 * 60_000;

  before(async () => {
    r = await start({
      projects: [
        { name: "zoe-app", group: "Zoé", lastOpenedAt: recent(0) },
        { name: "alpha-one", group: "alpha", lastOpenedAt: recent(1) },
        { name: "ete-site", group: "Été", lastOpenedAt: recent(2) },
        { name: "my-app.next", lastOpenedAt: recent(3) },
        { name: "loose", lastOpenedAt: recent(4) },
        { name: "spare", lastOpenedAt: recent(5) },
        { name: "gamma", lastOpenedAt: recent(6) },
        { name: "delta", lastOpenedAt: recent(7) },
        { name: "stale", lastOpenedAt: now - 31 * DAY },
        { name: "edge", lastOpenedAt: edgeOpened },
      ],
      // The agent program is named but absent: its check fails, and the onboarding goes on.
      vars: { CLAUDE_CODE_EXECUTABLE: "/nonexistent/claude" },
    });
    s = r.s;
  });
  after(() => r?.stop());

  test("the onboarding checks the tools, needs a name, stores it trimmed and leaves for the launcher", async () => {
    await waitFor(() => s.execute(() => !!document.querySelector('[data-testid="onboarding"]')), { what: "onboarding" });
    await eventually(async () => assert.equal(await r.text(".onb-title"), "Welcome to pellow-marsk"));
    // The rows replace "Checking…" when the answer comes; Check again clears them first.
    await waitFor(() => s.execute(() => document.querySelectorAll(".onb-tool").length === 3), { what: "tool rows" });
    await s.execute(() => {
      window.__checking = [];
      new MutationObserver(() => {
        const c = document.querySelector(".onb-checking");
        if (c) window.__checking.push(c.textContent);
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    await s.click(".onb-actions .btn.ghost");
    await waitFor(() => s.execute(() => document.querySelectorAll(".onb-tool").length === 3), { what: "tool rows again" });
    assert.equal(await s.execute(() => window.__checking[0]), "Checking…");
    await eventually(async () => {
      const rows = await s.execute(() =>
        [...document.querySelectorAll(".onb-tool")].map((li) => ({
          name: li.querySelector(".onb-tool-name")?.textContent,
          ok: li.dataset.ok,
          detail: li.querySelector(".onb-tool-detail")?.textContent,
          fix: li.querySelector(".onb-tool-fix")?.textContent ?? "",
        })),
      );
      assert.deepEqual(rows.slice(0, 2).map((x) => [x.name, x.ok]), [["Claude Code", "false"], ["Node", "true"]]);
      assert.equal(rows[2].name, "Sign-in");
      assert.equal(rows[0].detail, "not found");
      assert.match(rows[0].fix, /^Install it from .*, then restart pellow-marsk\.$/);
      assert.match(rows[1].detail, /^v\d+\.\d+\.\d+ — \//);
    });

    await s.click(".onb-actions .btn.primary");
    const field = ".onb-name";
    await waitFor(() => s.execute((c) => document.activeElement === document.querySelector(c), field), { what: "name field focused" });
    const start = ".onb-actions .btn.primary";
    await s.type(field, "   ");
    await eventually(async () => assert.equal(await s.execute((c) => document.querySelector(c)?.disabled, start), true));
    await s.type(field, KEY.enter);
    await sleep(300);
    assert.ok(await s.execute(() => !!document.querySelector('[data-testid="onboarding"]')));
    assert.equal(fs.existsSync(path.join(r.env.config, "prefs.json")), false);

    await s.execute((c) => (document.querySelector(c).select(), null), field);
    await s.type(field, "  Ada Lovelace  " + KEY.enter);
    await waitFor(() => s.execute(() => !!document.querySelector('[data-testid="launcher"]')), { what: "launcher" });
    await waitFor(() => r.prefs().personName === "Ada Lovelace", { what: "the name in prefs.json" });
    await eventually(() => assert.deepEqual(r.prefs(), { personName: "Ada Lovelace", personProfile: "dev" }));
  });

  test("groups in French collation order, Projects last; initials; New group names in English", async () => {
    await waitFor(() => s.execute(() => document.querySelectorAll(".lch-section").length >= 4), { what: "sections" });
    const sections = () =>
      s.execute(() =>
        [...document.querySelectorAll(".lch-section:not([hidden])")].map((x) => x.querySelector(".lch-section-name")?.textContent ?? "(editing)"),
      );
    await eventually(async () => {
      assert.deepEqual(await sections(), ["alpha", "Été", "Zoé", "Projects"]);
      assert.equal(await s.execute((id) => document.querySelector(`[data-testid="project-${id}"] .lch-chip`)?.textContent, r.byName("my-app.next").id), "MA");
    });

    await newGroupFor("loose", "New group", "New group");
    await newGroupFor("spare", "New group", "New group 2");
    await eventually(async () => assert.deepEqual(await sections(), ["alpha", "Été", "New group", "New group 2", "Zoé", "Projects"]));
  });

  // Chooses the new-group entry on a project's row: the new group's title is being edited.
  async function newGroupFor(name, entry, expected) {
    await s.contextClick(`[data-testid="project-${r.byName(name).id}"]`);
    await clickText(s, ".pm-menu-item", entry);
    const editing = await waitFor(
      () => s.execute(() => {
        const f = document.querySelector('[data-testid="group-title-field"]');
        return f && document.activeElement === f && f.selectionStart === 0 && f.selectionEnd === f.value.length ? f.value : null;
      }),
      { what: "group title in edit mode" },
    );
    assert.equal(editing, expected);
    await s.type('[data-testid="group-title-field"]', KEY.escape);
    await waitFor(() => s.execute(() => !document.querySelector('[data-testid="group-title-field"]')), { what: "edit ended" });
  }

  test("Preferences: the monogram of the name, and French at once", async () => {
    await openTitleMenuItem(s, "Preferences");
    await eventually(async () => assert.equal(await r.text(".pm-avatar.monogram"), "AL"));
    await s.execute(() => (window.__loaded = true));
    await clickText(s, '[data-testid="prefs-language"] button', "Français");
    // Redrawn in place, the dialog and the list behind it, without a reload.
    await waitFor(async () => (await r.text(".pm-modal-title")) === "Préférences", { what: "French dialog" });
    await eventually(async () => {
      assert.equal(await s.execute(() => document.querySelector(".lch-filter")?.placeholder), "Filtrer…");
      assert.equal(await s.execute(() => localStorage.getItem("locale")), "fr");
    });
    assert.equal(await s.execute(() => window.__loaded), true);
    await s.chord(KEY.escape);
    await waitFor(() => s.execute(() => !document.querySelector("[role=dialog]")), { what: "dialog closed" });

    await newGroupFor("gamma", "Nouveau groupe", "Nouveau groupe");
    await newGroupFor("delta", "Nouveau groupe", "Nouveau groupe 2");
    // The ungrouped section is titled in the page's language.
    await eventually(async () => assert.equal(await s.execute(() => document.querySelector('[data-testid="group-none"] .lch-section-name')?.textContent), "Projets"));
  });

  test("the untouched banner: over 30 days only, its text and its action in French, whatever the filter", async () => {
    const banner = () =>
      s.execute(() => {
        const b = document.querySelector('[data-testid="banner-untouched"]');
        return b && `${b.querySelector(".lch-banner-text")?.textContent} [${b.querySelector("button")?.textContent}]`;
      });
    await eventually(async () => assert.equal(await banner(), "1 projet sans ouverture depuis plus de 30 jours [Archiver]"));
    await s.type(".lch-filter", "zzz");
    await waitFor(() => s.execute(() => document.querySelectorAll(".lch-section:not([hidden])").length === 0), { what: "sections hidden" });
    assert.equal(await banner(), "1 projet sans ouverture depuis plus de 30 jours [Archiver]");
    await s.chord(KEY.escape);
    await eventually(async () => assert.equal(await s.execute(() => document.querySelector(".lch-filter")?.value), ""));

    // The boundary on the page's own clock: "edge" exactly 30 days old, then one millisecond more.
    // A fresh launcher (back from a project) reads the clock with the list.
    for (const [extra, expected] of [[0, "1 projet"], [1, "2 projets"]]) {
      await s.execute((t) => (Date.now = () => t), edgeOpened + 30 * DAY + extra);
      await s.click(`[data-testid="project-${r.byName("zoe-app").id}"]`);
      await waitFor(async () => (await r.title()) === "zoe-app — pellow-marsk", { what: "project opened" });
      await openTitleMenuItem(s, "Projets");
      await eventually(async () => assert.equal(await banner(), `${expected} sans ouverture depuis plus de 30 jours [Archiver]`));
    }
  });

  test("opening a project in place, going back releases it, and a project held elsewhere is brought forward", async () => {
    const loose = r.byName("loose");
    const home = await s.handle();
    await s.click(`[data-testid="project-${loose.id}"]`);
    await waitFor(async () => (await r.title()) === "loose — pellow-marsk", { what: "project title" });
    await eventually(async () => {
      assert.equal(await s.execute(() => location.search), `?project=${loose.id}`);
      assert.equal(await r.text(".tb-title"), "loose");
    });

    await openTitleMenuItem(s, "Projets");
    await waitFor(async () => (await r.title()) === "pellow-marsk — projets", { what: "launcher title" });
    await eventually(async () => assert.equal(await s.execute(() => location.search), ""));

    // Released: a second launcher can take it, in place.
    await s.invoke("new_window");
    await waitFor(async () => (await s.handles()).length === 2, { what: "second window" });
    const second = (await s.handles()).find((h) => h !== home);
    await s.switchTo(second);
    await s.click(`[data-testid="project-${loose.id}"]`);
    await waitFor(async () => (await r.title()) === "loose — pellow-marsk", { what: "opened in the second window" });
    await s.invoke("plugin:window|minimize");

    await s.switchTo(home);
    await s.click(`[data-testid="project-${loose.id}"]`);
    await s.switchTo(second);
    await waitFor(async () => (await s.invoke("plugin:window|is_focused")).value === true, { what: "holder focused" });
    await s.switchTo(home);
    assert.equal(await r.title(), "pellow-marsk — projets");
    assert.equal(await s.execute(() => location.search), "");
    assert.ok(await s.execute(() => !!document.querySelector('[data-testid="launcher"]')));

    await s.switchTo(second);
    await s.execute(() => void setTimeout(() => window.__PM__.invoke("plugin:window|close"), 50));
    await s.switchTo(home);
    await waitFor(async () => (await s.handles()).length === 1, { what: "second window closed" });
  });
});

describe("screenshots of the onboarding and of twenty projects in three groups", () => {
  let r, s;
  const now = Date.now();
  const groups = ["Clients", "Outils internes", "Expériences"];
  const projects = Array.from({ length: 20 }, (_, i) => ({
    name: [`site-${i}`, `api_${i}`, `Outil ${i}`, `x`][i % 4],
    folder: `p${i}`,
    group: i < 15 ? groups[i % 3] : "",
    lastOpenedAt: i === 19 ? null : now - [0, 1, 3, 10, 45, 400][i % 6] * DAY - 60_000,
    accent: i % 12,
  }));
  // Long names and paths, truncated in their rows.
  projects[1].name = "a-rather-long-project-name-that-does-not-fit-in-half-a-row";
  projects[2].folder = "clients/2024/very/deep/folder/structure/with/many/levels/p2";

  before(async () => {
    r = await start({ projects });
    s = r.s;
    // A missing folder shows its tag.
    fs.rmSync(r.byName("x").path, { recursive: true });
  });
  after(() => r?.stop());

  test("onboarding and launcher, both themes", async () => {
    for (const theme of ["dark", "light"]) {
      await setTheme(s, theme);
      await waitFor(() => s.execute(() => document.querySelectorAll(".onb-tool").length === 3), { what: "tool rows" });
      await shoot(s, `onboarding-checks-${theme}.png`);
      await s.click(".onb-actions .btn.primary");
      await s.type(".onb-name", "Grace Hopper");
      await shoot(s, `onboarding-you-${theme}.png`);
    }
    await s.type(".onb-name", KEY.enter);
    for (const theme of ["dark", "light"]) {
      await setTheme(s, theme);
      await waitFor(() => s.execute(() => document.querySelectorAll(".lch-row").length === 20), { what: "twenty rows" });
      // Icons are read per row; let them land.
      await sleep(300);
      await shoot(s, `launcher-twenty-${theme}.png`);
    }
    // Long texts stay on one line, cut inside their row.
    await eventually(async () => {
      const cut = await s.execute(() =>
        [...document.querySelectorAll(".lch-name, .lch-path")]
          .filter((el) => el.scrollWidth > el.clientWidth)
          .map((el) => [el.className, el.getBoundingClientRect().height < 20, el.closest(".lch-row").getBoundingClientRect().right <= innerWidth]),
      );
      assert.ok(cut.some(([c]) => c === "lch-name") && cut.some(([c]) => c === "lch-path"), JSON.stringify(cut));
      assert.ok(cut.every(([, oneLine, inside]) => oneLine && inside), JSON.stringify(cut));
    });
  });
});

describe("the filter with 500 projects", () => {
  let r, s;
  before(async () => {
    r = await start({
      projects: Array.from({ length: 500 }, (_, i) => ({ name: `project-${i}`, group: i % 5 ? `group ${i % 7}` : "" })),
      prefs: { personName: "Ada" },
    });
    s = r.s;
  });
  after(() => r?.stop());

  test("time from a keystroke to the next paint (reported)", async (t) => {
    await waitFor(() => s.execute(() => document.querySelectorAll(".lch-cell").length === 500), { what: "500 cells" });
    await s.execute(() => {
      window.__paints = [];
      document.querySelector(".lch-filter").addEventListener("input", () => {
        const t0 = performance.now();
        requestAnimationFrame(() => requestAnimationFrame(() => window.__paints.push(performance.now() - t0)));
      });
    });
    // Alternately narrowing to a few rows and widening back to all 500: the heavy case.
    // Each keystroke waits for the paint of the one before, so frames never queue up behind input.
    const painted = (n) => waitFor(() => s.execute((k) => window.__paints.length >= k, n), { what: `paint ${n}` });
    for (let i = 0; i < 25; i++) {
      await s.type(".lch-filter", "9");
      await painted(2 * i + 1);
      await s.type(".lch-filter", "\uE003"); // Backspace
      await painted(2 * i + 2);
    }
    const times = await waitFor(() => s.execute(() => (window.__paints.length >= 50 ? window.__paints : null)), { what: "50 paints" });
    const sorted = [...times].sort((a, b) => a - b);
    const median = sorted[Math.floor(sorted.length / 2)];
    const p90 = sorted[Math.floor(sorted.length * 0.9)];
    t.diagnostic(`filter keystroke to next paint over ${times.length} keystrokes: median ${median.toFixed(1)} ms, p90 ${p90.toFixed(1)} ms, max ${sorted.at(-1).toFixed(1)} ms`);
    console.log(`e2e timing: filter keystroke to paint, 500 projects: median ${median.toFixed(1)} ms, p90 ${p90.toFixed(1)} ms`);
  });
});
