// A picture named alone on a line of a sent message: its tile in the stream, the larger preview
// while the mouse rests on it, and its Copy menu putting the picture and the path on the clipboard.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import zlib from "node:zlib";
import { KEY, eventually, waitFor } from "../lib/webdriver.mjs";
import { makeEnv, seedProjects } from "../lib/env.mjs";
import { startProgram } from "../lib/program.mjs";
import { scriptedAgent } from "../lib/agent.mjs";

let env, program, s, agent, shot;

// A plain RGB picture of one colour.
function png(width, height, [r, g, b]) {
  const table = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const byte of buf) c = table[(c ^ byte) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
    const out = Buffer.alloc(body.length + 8);
    out.writeUInt32BE(data.length, 0);
    body.copy(out, 4);
    out.writeUInt32BE(crc(body), body.length + 4);
    return out;
  };
  const head = Buffer.alloc(13);
  head.writeUInt32BE(width, 0);
  head.writeUInt32BE(height, 4);
  head.set([8, 2, 0, 0, 0], 8);
  const row = Buffer.concat([Buffer.from([0]), Buffer.alloc(width * 3).map((_, i) => [r, g, b][i % 3])]);
  const raw = Buffer.concat(Array.from({ length: height }, () => row));
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", head),
    chunk("IDAT", zlib.deflateSync(raw)),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

async function mouse(actions) {
  await s.cmd("POST", "/actions", { actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions }] });
  await s.cmd("DELETE", "/actions");
}

before(async () => {
  env = makeEnv();
  agent = scriptedAgent(env.dir);
  Object.assign(env.vars, agent.vars);
  const [site] = seedProjects(env, ["Demo"]);
  fs.writeFileSync(path.join(env.config, "prefs.json"), JSON.stringify({ personName: "Ada" }));
  shot = path.join(env.dir, "screen shot.png");
  fs.writeFileSync(shot, png(400, 300, [200, 30, 30]));
  program = await startProgram(env, { ready: () => !!document.querySelector('[data-testid="launcher"]'), what: "launcher", program: agent.program });
  s = program.s;
  // The board's own view of the main conversation: its footer button shows it in place of the board.
  await s.execute((id) => localStorage.setItem(`mode:${id}`, "board"), site.id);
  await s.click(`[data-testid="project-${site.id}"]`);
  await waitFor(
    () =>
      s.execute(() => {
        if (document.querySelector('[data-testid="main-conversation"]')) return true;
        [...document.querySelectorAll(".ws-footer button")].find((b) => b.textContent === "Conversation")?.click();
        return false;
      }),
    { what: "conversation" },
  );
});

after(async () => {
  await program?.stop();
  env?.cleanup();
});

test("a picture tile previews on hover and copies the picture with its path", async () => {
  const status = () => s.execute(() => document.querySelector('[data-testid="status-text"]')?.textContent);
  await waitFor(async () => (await status()) === "ready", { what: "agent started" });
  await s.execute((t) => {
    const el = document.querySelector('[data-testid="conversation-input"]');
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(el, t);
    el.dispatchEvent(new Event("input", { bubbles: true }));
  }, `Look at this\n${shot}`);
  await s.type('[data-testid="conversation-input"]', KEY.enter);
  const tile = await waitFor(() => s.find(".cs-user .pill-tile img"), { what: "picture tile" });

  await mouse([{ type: "pointerMove", origin: { "element-6066-11e4-a52e-4f735466cecf": tile }, x: 0, y: 0 }]);
  // Shown, the preview is placed once the picture has loaded: its settled place is the one to read.
  await eventually(async () => {
    const preview = await s.execute(() => {
      const img = document.querySelector("img.shot-preview");
      const tileBox = document.querySelector(".cs-user .pill-tile").getBoundingClientRect();
      if (!img || getComputedStyle(img).visibility === "hidden") return null;
      const r = img.getBoundingClientRect();
      const gap = Math.round(r.left >= tileBox.right ? r.left - tileBox.right : tileBox.left - r.right);
      const inside = r.left >= 10 && r.top >= 10 && r.right <= innerWidth - 10 && r.bottom <= innerHeight - 10;
      return { big: img.naturalWidth > tileBox.width, src: img.src.slice(0, 22), gap, inside };
    });
    assert.deepEqual(preview, { big: true, src: "data:image/png;base64,", gap: 8, inside: true });
  });
  await mouse([{ type: "pointerMove", origin: "viewport", x: 2, y: 2 }]);
  await waitFor(() => s.execute(() => !document.querySelector("img.shot-preview")), { what: "preview hidden" });

  await s.contextClick(".cs-user .pill-tile");
  await eventually(async () => assert.deepEqual(await s.execute(() => [...document.querySelectorAll(".pm-menu-item")].map((e) => e.textContent)), ["Copy"]));
  await s.click(".pm-menu-item");
  const targets = await waitFor(() => {
    try {
      const out = execFileSync("xclip", ["-selection", "clipboard", "-t", "TARGETS", "-o"], { timeout: 30000, stdio: ["ignore", "pipe", "ignore"] }).toString();
      return out.includes("image/png") ? out : null;
    } catch {
      return null;
    }
  }, { what: "picture on the clipboard" });
  assert.match(targets, /text\/plain|UTF8_STRING/);
  // The program answers the clipboard's reads itself: a busy machine makes it slow to.
  const text = execFileSync("xclip", ["-selection", "clipboard", "-t", "UTF8_STRING", "-o"], { timeout: 30000 }).toString();
  assert.equal(text, shot);
  const picture = execFileSync("xclip", ["-selection", "clipboard", "-t", "image/png", "-o"], { timeout: 30000 });
  assert.equal(picture.readUInt32BE(16), 2000);  // the 2,000 picture, fitted to its box
});
