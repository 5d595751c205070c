// The preview window's own interface in the real program: the address bar with its history
// and star, the bookmarks home of a new tab, the error line, and the window going away with
// its last tab. Screenshots of the bar and the home in both themes go to e2e/out/.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { KEY, eventually, sleep, waitFor } from "../lib/webdriver.mjs";
import { makeEnv, pngPixel, seedProjects } from "../lib/env.mjs";
import { startProgram } from "../lib/program.mjs";
import { transitionsEnded } from "../lib/screens.mjs";

const GREEN = [10, 200, 30];
const notSame = (a, b) => a.some((v, i) => v !== b[i]);
const out = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "out");
let env, program, s, site, server, base, label, chrome, launcher;

before(async () => {
  server = http.createServer((req, res) => {
    const name = req.url === "/b" ? "Page B" : "Page A";
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    res.end(
      `<!doctype html><title>${name}</title><body style="margin:0;padding:40px;font:24px sans-serif;background:rgb(${GREEN})">${name}</body>`,
    );
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  base = `127.0.0.1:${server.address().port}`;
  env = makeEnv();
  [site] = seedProjects(env, ["Site"]);
  program = await startProgram(env);
  s = program.s;
  label = `preview-${site.id}`;
});

after(async () => {
  if (chrome && (await s.handles()).includes(chrome)) {
    await s.switchTo(chrome).catch(() => {});
    const { value: tabs } = await s.invoke("preview_tabs", { label });
    for (const t of tabs ?? []) await s.invoke("preview_tab_close", { label, id: t.id }).catch(() => {});
  }
  await program?.stop();
  env.cleanup();
  server?.close();
});

const field = () => s.execute(() => document.querySelector("[data-testid=preview-address]")?.value ?? null);
const tabLabels = () => s.execute(() => [...document.querySelectorAll(".pm-tab")].map((t) => t.textContent));

async function screenshot(name) {
  // Once the colour transitions have ended.
  await transitionsEnded(s);
  fs.mkdirSync(out, { recursive: true });
  fs.writeFileSync(path.join(out, name), await s.screenshot());
}

async function bothThemes(name) {
  for (const theme of ["dark", "light"]) {
    await s.execute((t) => document.documentElement.setAttribute("data-theme", t), theme);
    await screenshot(`${name}-${theme}.png`);
  }
  await s.execute(() => document.documentElement.setAttribute("data-theme", "dark"));
}

// Types into the address field as a user would: the whole text replaced, then Enter.
async function typeAddress(text) {
  await s.click("[data-testid=preview-address]");
  await s.chord(KEY.ctrl, "a");
  await s.type("[data-testid=preview-address]", text + KEY.enter);
}

test("a typed address opens in the tab, and Back returns", async () => {
  launcher = await s.handle();
  assert.deepEqual(await s.invoke("open_preview", { url: `http://${base}/a`, title: "Site", projectId: site.id }), {
    value: null,
  });
  chrome = await s.switchToLabel(`${label}-chrome`);
  // The page reports its title once loaded; the tab takes it as its label.
  await waitFor(async () => ((await tabLabels()).join() === "Page A" ? true : null), { what: "tab titled Page A" });
  // The tabs and the address bar come in files of their own: either may draw first.
  await waitFor(async () => ((await field()) === `http://${base}/a` ? true : null), { what: "address /a" });

  await typeAddress(`${base}/b`);
  await waitFor(async () => ((await field()) === `http://${base}/b` ? true : null), { what: "address /b" });
  await waitFor(async () => ((await tabLabels()).join() === "Page B" ? true : null), { what: "tab titled Page B" });

  await s.click("button[aria-label=Back]");
  await waitFor(async () => ((await field()) === `http://${base}/a` ? true : null), { what: "back on /a" });
  await waitFor(async () => ((await tabLabels()).join() === "Page A" ? true : null), { what: "tab titled Page A again" });
});

test("the star keeps the page in bookmarks.json", async () => {
  const file = path.join(site.path, ".pellow-marsk", "bookmarks.json");
  await eventually(async () => assert.equal(await s.execute(() => document.querySelector("[data-testid=preview-star]")?.getAttribute("aria-pressed")), "false"));
  await s.click("[data-testid=preview-star]");
  await eventually(() => assert.deepEqual(fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, "utf8")) : null, [{ url: `http://${base}/a`, title: "Page A" }]));
  await waitFor(async () =>
    (await s.execute(() => document.querySelector("[data-testid=preview-star]").getAttribute("aria-pressed"))) === "true"
      ? true
      : null,
  );
  await bothThemes("preview-bar");
});

test("the page lies on the area the interface reports, under the address bar", async () => {
  const shot = await s.invoke("preview_shot", {
    label,
    projectId: site.id,
    stamp: "2026-12-16T18:30:05",
    x: 0,
    y: 0,
    width: 100,
    height: 50,
  });
  const png = fs.readFileSync(path.join(site.path, ".pellow-marsk", shot.value));
  // The shot has a 24 px margin: its (24, 24) is the page's top left corner.
  assert.deepEqual(pngPixel(png, 30, 30), GREEN);
  assert.notDeepEqual(pngPixel(png, 30, 10), GREEN); // the address bar above
  await eventually(async () => {
    const bar = await s.execute(() => document.querySelector(".pv-bar").getBoundingClientRect().bottom);
    const area = await s.execute(() => document.querySelector("[data-testid=preview-area]").getBoundingClientRect().top);
    assert.equal(area, bar);
  });

  // The error line takes room at the bottom: the page moves out of its way.
  await typeAddress("[bad");
  await waitFor(() => s.execute(() => document.querySelector("[data-testid=preview-error]")?.textContent ?? null));
  const height = await s.execute(() => document.querySelector("[data-testid=preview-area]").getBoundingClientRect().height);
  // The page view follows the area once the program has placed it: shots until it has.
  const low = await waitFor(async () => {
    const bottom = await s.invoke("preview_shot", {
      label,
      projectId: site.id,
      stamp: "2026-12-16T18:30:06",
      x: 0,
      y: height - 50,
      width: 100,
      height: 50,
    });
    const png = fs.readFileSync(path.join(site.path, ".pellow-marsk", bottom.value));
    return notSame(pngPixel(png, 30, 24 + 55), GREEN) ? png : null;
  }, { what: "the page above the error line", interval: 200 });
  assert.deepEqual(pngPixel(low, 30, 24 + 45), GREEN);
  assert.notDeepEqual(pngPixel(low, 30, 24 + 55), GREEN); // the error line below
  await s.click("[data-testid=preview-error] button");
  await s.chord(KEY.escape);
});

test("+ opens the bookmarks home with the card", async () => {
  await s.click(`button[aria-label="New tab"]`);
  await waitFor(async () => ((await tabLabels()).join() === "Page A,New tab" ? true : null), { what: "a new tab" });
  await eventually(async () => {
    const home = await s.execute(() => {
      const h = document.querySelector(".pvh");
      return h ? { head: h.querySelector("h2")?.textContent, cards: [...h.querySelectorAll("[data-testid=bookmark-card]")].map((c) => c.textContent) } : null;
    });
    assert.deepEqual(home, { head: "Project bookmarks", cards: [`PPage A${base}/a`] });
  });
  // The field of an empty tab is there to be typed into.
  await eventually(async () => assert.equal(await s.execute(() => document.activeElement?.dataset.testid), "preview-address"));
  await bothThemes("preview-home");
});

test("a card double-clicked with 350 ms between the clicks (inside the desktop's 400) is renamed, not opened", async () => {
  assert.equal(await s.execute(() => window.__PM__.doubleClickMs), 400); // GTK's default: Xvfb has no settings daemon
  const id = await waitFor(() => {
    try {
      return execFileSync("xdotool", ["search", "--name", "^Site — preview$"], { encoding: "utf8" }).trim().split("\n")[0];
    } catch {
      return null;
    }
  }, { what: "preview window" });
  const [, x, y] = /Position: (\d+),(\d+)/.exec(execFileSync("xdotool", ["getwindowgeometry", id], { encoding: "utf8" }));
  const card = await s.execute(() => {
    const r = document.querySelector("[data-testid=bookmark-card]").getBoundingClientRect();
    return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };
  });
  execFileSync("xdotool", ["windowfocus", "--sync", id]);
  execFileSync("xdotool", ["mousemove", "--sync", String(Number(x) + card.x), String(Number(y) + card.y), "click", "--repeat", "2", "--delay", "350", "1"]);
  await waitFor(() => s.execute(() => !!document.querySelector(".pvh-card.renaming")), { what: "the rename field" });
  await sleep(600); // an opening timer would have fired by now
  assert.deepEqual(await tabLabels(), ["Page A", "New tab"]);
  assert.ok(await s.execute(() => !!document.querySelector(".pvh-card.renaming")));
  await s.chord(KEY.escape);
  await waitFor(() => s.execute(() => !document.querySelector(".pvh-card.renaming")), { what: "rename ended" });
});

test("a bad address goes to the error line until closed", async () => {
  await typeAddress("[bad");
  // The back end's "adresse illisible : …" in the page's words.
  await eventually(async () => {
    assert.match((await s.execute(() => document.querySelector("[data-testid=preview-error]")?.textContent)) ?? "", /^This address cannot be opened\./);
    assert.equal(await field(), "[bad");
  });
  await bothThemes("preview-error");
  await s.click("[data-testid=preview-error] button");
  await waitFor(async () => ((await s.execute(() => !document.querySelector("[data-testid=preview-error]"))) ? true : null));
});

test("closing the last tab closes the window", async () => {
  const title = (name) => {
    try {
      // Quiet: a window going away while xdotool reads it makes it complain on stderr.
      return execFileSync("xdotool", ["search", "--name", name], { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] }).trim() || null;
    } catch {
      return null;
    }
  };
  assert.ok(title("^Site — preview$"));
  await s.click(".pm-tab.active .pm-tab-close");
  await waitFor(async () => ((await tabLabels()).length === 1 ? true : null), { what: "one tab left" });
  // The last one goes through the page's own close button too; the window goes with it.
  s.click(".pm-tab .pm-tab-close").catch(() => {});
  await waitFor(() => (title("^Site — preview$") ? null : true), { what: "the window gone" });
  await s.switchTo(launcher);
  await eventually(async () => assert.ok(!(await s.handles()).includes(chrome)));
});
