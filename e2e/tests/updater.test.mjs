// About and the self-update in a test-option build installed for a user in a temporary folder (with
// scripts/install-user.sh): a loopback update server, a key pair made now with minisign, and a
// package (a tarball whose program is a script recording how it was started) that replaces the
// install and is started in its place.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { sleep, waitFor } from "../lib/webdriver.mjs";
import { makeEnv, root } from "../lib/env.mjs";
import { startProgram } from "../lib/program.mjs";
import { transitionsEnded } from "../lib/screens.mjs";

const out = path.join(import.meta.dirname, "..", "out");
// The test-option program, built beside the program in build/; a release build ignores the overrides.
const testBinary = process.env.PM_TEST_OPTION_BINARY || path.join(root, "build", "pellow-marsk-testopt");
const skip = fs.existsSync(testBinary) ? false : `no test-option build at ${testBinary}`;
const installer = path.join(root, "scripts", "install-user.sh");

let keys, server, origin;
let manifest = null;
let pkg = { bytes: Buffer.alloc(0), chunked: false, slow: false, cut: false };

function sign(file, key) {
  execFileSync("minisign", ["-S", "-W", "-s", path.join(keys, `${key}.key`), "-t", "pellow-marsk 0.4.12", "-m", file, "-x", `${file}.minisig`], {
    stdio: "ignore",
  });
  return fs.readFileSync(`${file}.minisig`).toString("base64");
}

const platformKey = process.arch === "arm64" ? "linux-aarch64" : "linux-x86_64";

// The server's requests since the copy started, each with its time from the start in ms.
let served = [];
let startedAt = 0;

async function serve(req, res) {
  const url = new URL(req.url, "http://x");
  served.push(`${url.pathname} at ${Date.now() - startedAt}`);
  const cors = { "Access-Control-Allow-Origin": "*" };
  if (url.pathname === "/releases/latest.json") {
    res.writeHead(200, { ...cors, "Content-Type": "application/json" });
    return res.end(JSON.stringify(manifest));
  }
  if (url.pathname === "/releases/history.json") {
    res.writeHead(200, { ...cors, "Content-Type": "application/json" });
    return res.end(JSON.stringify([{ version: "0.4.12", date: "2025-05-01T10:00:00Z", notes: "<b>x</b> — faster start" }]));
  }
  if (url.pathname === "/pkg") {
    const head = { "Content-Type": "application/octet-stream" };
    if (!pkg.chunked) head["Content-Length"] = String(pkg.bytes.length);
    res.writeHead(200, head);
    const half = Math.floor(pkg.bytes.length / 2);
    res.write(pkg.bytes.subarray(0, half));
    if (pkg.cut) {
      await sleep(200);
      return res.destroy();
    }
    if (pkg.slow) await sleep(2500);
    return res.end(pkg.bytes.subarray(half));
  }
  res.writeHead(404);
  res.end();
}

// A fresh copy of the test-option build in its own folder, started under the driver.
async function startCopy() {
  const env = makeEnv();
  const pub = fs.readFileSync(path.join(keys, "trusted.pub")).toString("base64");
  env.vars = { ...env.vars, PM_UPDATE_ORIGIN: origin, PM_UPDATER_PUBKEY: pub };
  fs.writeFileSync(path.join(env.config, "prefs.json"), JSON.stringify({ personName: "Ada" }));
  // The program as a package's tree, installed as a person would.
  const tree = path.join(env.dir, "unpacked", "pellow-marsk-0.4.11");
  fs.mkdirSync(path.join(tree, "lib", "pellow-marsk"), { recursive: true });
  fs.copyFileSync(testBinary, path.join(tree, "lib", "pellow-marsk", "pellow-marsk"));
  fs.chmodSync(path.join(tree, "lib", "pellow-marsk", "pellow-marsk"), 0o755);
  const prefix = path.join(env.dir, "local");
  fs.copyFileSync(installer, path.join(tree, "install-user.sh"));
  execFileSync("bash", [path.join(tree, "install-user.sh")], { env: { ...process.env, PM_INSTALL_PREFIX: prefix }, stdio: "ignore" });
  fs.rmSync(path.join(env.dir, "unpacked"), { recursive: true, force: true });
  const exe = path.join(prefix, "lib", "pellow-marsk", "pellow-marsk");
  const versions = path.join(prefix, "lib", "pellow-marsk-versions");
  served = [];
  startedAt = Date.now();
  // A start that fails half-way stops the driver and the program it started.
  const program = await startProgram(env, { program: exe, ready: () => !!document.querySelector('[data-testid="launcher"]'), what: "launcher" }).catch(
    (err) => {
      env.cleanup();
      throw err;
    },
  );
  return {
    env,
    exe,
    versions,
    s: program.s,
    driver: program.driver,
    stop: async () => {
      await program.stop();
      env.cleanup();
    },
  };
}

const text = (s, css) => s.execute((c) => document.querySelector(c)?.textContent ?? null, css);
// What About's check row and the program's log say, for a wait on About that runs out.
const aboutSeen = (p) => async () => ({
  row: await text(p.s, ".ab-check-row"),
  at: Date.now() - startedAt,
  served,
  log: p.env
    .logText()
    .split("\n")
    .filter((l) => l.includes("updater"))
    .slice(-4),
});
async function openAbout(s) {
  await s.click('[data-testid="titlebar-menu"]');
  await waitFor(() => s.execute(() => !!document.querySelector(".tb-menu")), { what: "menu" });
  await s.execute(() => [...document.querySelectorAll('.tb-menu [role^="menuitem"]')].find((b) => b.textContent.startsWith("About")).click());
  await waitFor(async () => (await text(s, ".pm-modal-subtitle")) === "Version 0.4.11", { what: "About" });
  // The release history comes after the version and grows the dialog, which stays centred: its
  // buttons move up. A press aimed before that lands beside the button.
  await waitFor(async () => (await text(s, ".ab-notes")) === "<b>x</b> — faster start", { what: "history" });
}

// A package (the tarball of a program's tree with its installer) whose program records its path
// and arguments when started, then ends.
function makePackage(record, key = "trusted", extra = "") {
  const made = fs.mkdtempSync(path.join(keys, "package-"));
  const lib = path.join(made, "pellow-marsk-0.4.12", "lib", "pellow-marsk");
  fs.mkdirSync(lib, { recursive: true });
  const program = `#!/bin/sh\nprintf '%s\\n' "$0" "$@" > '${record}'\n${extra}`;
  fs.writeFileSync(path.join(lib, "pellow-marsk"), program, { mode: 0o755 });
  fs.copyFileSync(installer, path.join(made, "pellow-marsk-0.4.12", "install-user.sh"));
  const file = path.join(keys, "package");
  execFileSync("tar", ["-C", made, "-czf", file, "pellow-marsk-0.4.12"]);
  fs.rmSync(made, { recursive: true, force: true });
  return { bytes: fs.readFileSync(file), program, signature: sign(file, key) };
}
// The version folders of an install (its lists of what it made, `.links` and `.made`, beside them).
const versionsIn = (p) => fs.readdirSync(p.versions).filter((n) => !n.startsWith("."));

const offerFor = (signature, version = "0.4.12") => ({
  version,
  notes: "Faster start",
  pub_date: "2025-05-01T10:00:00Z",
  platforms: { [platformKey]: { url: `${origin}/pkg`, signature } },
});

before(async () => {
  if (skip) return;
  keys = fs.mkdtempSync("/tmp/pm-e2e-keys-");
  for (const name of ["trusted", "other"])
    execFileSync("minisign", ["-G", "-f", "-W", "-p", path.join(keys, `${name}.pub`), "-s", path.join(keys, `${name}.key`)], { stdio: "ignore" });
  server = http.createServer((req, res) => serve(req, res).catch(() => res.destroy()));
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  origin = `http://127.0.0.1:${server.address().port}`;
  fs.mkdirSync(out, { recursive: true });
});

after(() => {
  server?.close();
  if (keys) fs.rmSync(keys, { recursive: true, force: true });
});

test("the same version: up to date, and no toast", { skip }, async () => {
  manifest = offerFor("c2ln", "0.4.11");
  const p = await startCopy();
  try {
    await openAbout(p.s);
    await p.s.click('[data-testid="about-check"]');
    await waitFor(async () => (await text(p.s, '[data-testid="about-state"]')) === "You're up to date.", { what: "up to date", report: aboutSeen(p) });
    assert.equal(await p.s.execute(() => !!document.querySelector('[data-testid="update-toast"]')), false);
  } finally {
    await p.stop();
  }
});

test("a manifest without this platform gives the no-build text", { skip }, async () => {
  manifest = { version: "0.4.12", notes: "", pub_date: "2025-05-01T10:00:00Z", platforms: { "windows-x86_64": { url: `${origin}/pkg`, signature: "c2ln" } } };
  const p = await startCopy();
  try {
    await openAbout(p.s);
    await p.s.click('[data-testid="about-check"]');
    await waitFor(async () => (await text(p.s, '[data-testid="about-error"]')) === "No build published for this platform — build from source to update.", {
      what: "no build",
      report: aboutSeen(p),
    });
  } finally {
    await p.stop();
  }
});

const REFUSED_SIGNATURE =
  "Update refused: its signature does not verify. Nothing was installed; this version is no longer offered until the next start.";
const REFUSED_INCOMPLETE = "Update refused: the download was incomplete. Nothing was installed; this version is offered again at the next start.";

// The signature file with another trusted comment: the global signature no longer covers it.
function withTrustedComment(signature, comment) {
  const lines = Buffer.from(signature, "base64").toString("utf8").split("\n");
  lines[2] = `trusted comment: ${comment}`;
  return Buffer.from(lines.join("\n")).toString("base64");
}

for (const c of [
  { what: "a package signed by another key", via: "about", make: (r) => makePackage(r, "other"), refused: REFUSED_SIGNATURE },
  {
    what: "a package whose bytes changed",
    via: "toast",
    make: (r) => {
      const made = makePackage(r);
      return { ...made, bytes: Buffer.concat([made.bytes, Buffer.from("\n# changed\n")]) };
    },
    refused: REFUSED_SIGNATURE,
  },
  {
    what: "a package whose trusted comment changed",
    via: "about",
    make: (r) => {
      const made = makePackage(r);
      return { ...made, signature: withTrustedComment(made.signature, "pellow-marsk 9.9.9") };
    },
    refused: REFUSED_SIGNATURE,
  },
  { what: "a cut download", via: "toast", make: (r) => makePackage(r), cut: true, refused: REFUSED_INCOMPLETE },
])
  test(`${c.what} is refused, says why, leaves the program as it was and is offered no more`, { skip }, async () => {
    const record = path.join(keys, `refused-record-${c.via}-${c.cut ? "cut" : "sig"}`);
    const made = c.make(record);
    pkg = { bytes: made.bytes, chunked: false, slow: false, cut: !!c.cut };
    manifest = offerFor(made.signature);
    const p = await startCopy();
    try {
      const before = fs.readFileSync(p.exe);
      if (c.via === "about") {
        // The window's own toast offers the same version meanwhile.
        await waitFor(async () => (await text(p.s, '[data-testid="update-toast"]'))?.includes("Version 0.4.12 available"), { what: "toast" });
        await openAbout(p.s);
        await p.s.click('[data-testid="about-check"]');
        await waitFor(async () => (await text(p.s, '[data-testid="about-state"]')) === "Version 0.4.12 available", { what: "offer", report: aboutSeen(p) });
        await p.s.click('[data-testid="about-install"]');
        await waitFor(async () => (await text(p.s, '[data-testid="about-error"]')) === c.refused, { what: "refused package", report: aboutSeen(p) });
        assert.equal(await p.s.execute(() => !!document.querySelector('[data-testid="about-install"]')), false);
        // Refused in About, the version is no longer offered by the toast either.
        await waitFor(async () => !(await p.s.execute(() => !!document.querySelector('[data-testid="update-install"]'))), {
          what: "toast's offer gone",
        });
      } else {
        await waitFor(async () => (await text(p.s, '[data-testid="update-toast"]'))?.includes("Version 0.4.12 available"), { what: "toast" });
        await p.s.click('[data-testid="update-install"]');
        await waitFor(async () => (await text(p.s, '[data-testid="update-refused"]')) === c.refused, { what: "refused in the toast" });
        assert.equal(await p.s.execute(() => !!document.querySelector('[data-testid="update-install"]')), false);
        await p.s.execute(() => document.querySelector('[data-testid="update-toast"] button[aria-label="Dismiss"]').click());
      }
      assert.ok(fs.readFileSync(p.exe).equals(before));
      assert.equal(versionsIn(p).length, 1, `left in the versions: ${fs.readdirSync(p.versions)}`);
      assert.equal(fs.existsSync(record), false);

      // In this run the version is not offered again: a new page has no toast, and a check says why.
      // (The new page, not the one the reload is replacing.)
      await p.s.execute(() => {
        window.__old = true;
        location.reload();
      });
      await waitFor(() => p.s.execute(() => !window.__old && !!document.querySelector('[data-testid="launcher"]')), { what: "launcher again" });
      await openAbout(p.s);
      await p.s.click('[data-testid="about-check"]');
      await waitFor(async () => (await text(p.s, '[data-testid="about-error"]')) === c.refused, { what: "refused again", report: aboutSeen(p) });
      assert.equal(await p.s.execute(() => !!document.querySelector('[data-testid="update-toast"]')), false);
    } finally {
      await p.stop();
    }
  });

for (const chunked of [false, true])
  test(`the toast installs a signed package${chunked ? " sent in chunks" : ""} and restarts into it`, { skip }, async () => {
    const record = path.join(keys, `record-${chunked}`);
    const made = makePackage(record);
    pkg = { bytes: made.bytes, chunked, slow: true };
    manifest = offerFor(made.signature);
    const p = await startCopy();
    try {
      await waitFor(async () => (await text(p.s, '[data-testid="update-toast"]'))?.includes("Version 0.4.12 available"), { what: "toast" });
      if (!chunked) {
        await openAbout(p.s);
        await p.s.click('[data-testid="about-check"]');
        await waitFor(async () => (await text(p.s, '[data-testid="about-state"]')) === "Version 0.4.12 available", { what: "offer", report: aboutSeen(p) });
        for (const theme of ["dark", "light"]) {
          await p.s.execute((t) => document.documentElement.setAttribute("data-theme", t), theme);
          await transitionsEnded(p.s);
          fs.writeFileSync(path.join(out, `about-offer-${theme}.png`), await p.s.screenshot());
        }
        await p.s.execute(() => document.documentElement.setAttribute("data-theme", "dark"));
        await p.s.execute(() => document.querySelector(".pm-modal-head button.icon").click());
      }
      const pid = await p.driver.browserPid();
      const args = fs.readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0").filter(Boolean);
      await p.s.click('[data-testid="update-install"]');
      // Half the package comes at once, the rest 2.5 s later.
      const seen = await waitFor(async () => {
        const t = await text(p.s, '[data-testid="update-toast"]');
        return t && (chunked ? t.startsWith("Installing…") : /^Installing… [1-9]\d* %$/.test(t)) ? t : null;
      }, { what: "installing" });
      if (chunked) assert.equal(seen, "Installing…");
      else {
        assert.match(seen, /^Installing… [1-9]\d* %$/);
        await p.s.executeAsync(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        fs.writeFileSync(path.join(out, "update-toast-dark.png"), await p.s.screenshot());
      }
      await waitFor(() => fs.existsSync(record), { what: "the package started", timeout: 60000 });
      assert.equal(fs.readFileSync(p.exe, "utf8"), made.program);
      // The version it replaced stays until the new one has started as the program.
      assert.equal(versionsIn(p).length, 2, `in the versions: ${fs.readdirSync(p.versions)}`);
      assert.deepEqual(fs.readFileSync(record, "utf8").trimEnd().split("\n"), [p.exe, ...args.slice(1)]);
    } finally {
      await p.stop();
    }
  });
