// A fresh HOME and XDG folders per program run, the paths of its files, and small helpers.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import zlib from "node:zlib";
import { fileURLToPath } from "node:url";

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
export const binary = process.env.PM_BINARY || path.join(root, "build", "pellow-marsk");
export const identifier = "org.pellowmarsk.workbench";

export function makeEnv(extra = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "pm-e2e-"));
  const e = {
    dir,
    home: path.join(dir, "home"),
    config: path.join(dir, "config", identifier),
    data: path.join(dir, "data", identifier),
  };
  for (const p of [e.home, e.config, e.data, path.join(dir, "cache")]) fs.mkdirSync(p, { recursive: true });
  e.vars = {
    ...process.env,
    HOME: e.home,
    XDG_CONFIG_HOME: path.join(dir, "config"),
    XDG_DATA_HOME: path.join(dir, "data"),
    XDG_CACHE_HOME: path.join(dir, "cache"),
    // The page follows the system's colour scheme until a theme is chosen: a dark desktop.
    GTK_THEME: "Adwaita:dark",
    // Mesa writes its shader cache from exiting processes, racing the clean-up of the folder.
    MESA_SHADER_CACHE_DISABLE: "true",
    ...extra,
  };
  e.logText = () => {
    try {
      return fs.readFileSync(path.join(e.data, "logs", "pellow-marsk.log"), "utf8");
    } catch {
      return "";
    }
  };
  e.mark = path.join(e.config, "running.mark");
  // WebKit's helper processes may still be writing their caches for a moment after a session ends.
  // A folder left behind in /tmp is harmless; a failed test run over it is not.
  e.cleanup = () => {
    try {
      fs.rmSync(dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
    } catch (err) {
      console.error(`e2e: could not remove ${dir}: ${err.code || err.message}`);
    }
  };
  return e;
}

// Stand-ins for Node and the agent's program, first on the run's PATH: "node" answers its version
// and records each adapter a start names, one a line, in the file it answers.
export function nodeStandIns(env) {
  const bin = path.join(env.dir, "stand-ins");
  fs.mkdirSync(bin);
  const record = path.join(env.dir, "node-starts.txt");
  fs.writeFileSync(
    path.join(bin, "node"),
    `#!/bin/sh\ncase "$1" in --version|-v) echo v22.12.0; exit 0;; *.js) printf '%s\\n' "$1" >> '${record}';; esac\nexit 1\n`,
    { mode: 0o755 },
  );
  fs.writeFileSync(path.join(bin, "claude"), "#!/bin/sh\necho 2.0.0\n", { mode: 0o755 });
  env.vars.PATH = `${bin}:${process.env.PATH}`;
  env.vars.CLAUDE_CODE_EXECUTABLE = path.join(bin, "claude");
  return record;
}

function fnv1a(text) {
  let h = 0xcbf29ce484222325n;
  for (const b of Buffer.from(text, "utf8")) {
    h ^= BigInt(b);
    h = (h * 0x100000001b3n) & 0xffffffffffffffffn;
  }
  return h.toString(16).padStart(16, "0");
}

// Registers project folders by writing projects.json before the program starts. Each entry is
// a name, or an object with `name` and any fields of the record to set (`folder`: the folder's
// name when it differs from the project's).
export function seedProjects(e, entries) {
  const projects = entries.map((entry, i) => {
    const { name, folder: folderName = name, ...fields } = typeof entry === "string" ? { name: entry } : entry;
    const folder = path.join(e.dir, "projects", folderName);
    fs.mkdirSync(folder, { recursive: true });
    return {
      id: fnv1a(folder),
      path: folder,
      name,
      status: "active",
      createdAt: 1700000000000 + i,
      lastOpenedAt: null,
      missing: false,
      accent: 0,
      group: "",
      ...fields,
    };
  });
  fs.writeFileSync(path.join(e.config, "projects.json"), JSON.stringify({ projects }, null, 2));
  return projects;
}

// A PNG's pixels (8-bit RGB or RGBA, not interlaced, as WebKit and the program write them):
// `width`, `height` and `at(x, y)`, the RGB of one pixel.
export function pngImage(png) {
  let pos = 8, width = 0, height = 0, colorType = 0;
  const idat = [];
  while (pos < png.length) {
    const len = png.readUInt32BE(pos);
    const type = png.toString("ascii", pos + 4, pos + 8);
    const data = png.subarray(pos + 8, pos + 8 + len);
    if (type === "IHDR") {
      width = data.readUInt32BE(0);
      height = data.readUInt32BE(4);
      colorType = data[9];
    } else if (type === "IDAT") idat.push(data);
    pos += 12 + len;
  }
  const bpp = colorType === 6 ? 4 : 3;
  const raw = zlib.inflateSync(Buffer.concat(idat));
  const stride = width * bpp;
  const rows = [];
  let prev = Buffer.alloc(stride);
  for (let row = 0; row < height; row++) {
    const filter = raw[row * (stride + 1)];
    const src = raw.subarray(row * (stride + 1) + 1, (row + 1) * (stride + 1));
    const line = Buffer.alloc(stride);
    for (let i = 0; i < stride; i++) {
      const a = i >= bpp ? line[i - bpp] : 0, b = prev[i], c = i >= bpp ? prev[i - bpp] : 0;
      let p = 0;
      if (filter === 1) p = a;
      else if (filter === 2) p = b;
      else if (filter === 3) p = (a + b) >> 1;
      else if (filter === 4) {
        const q = a + b - c, pa = Math.abs(q - a), pb = Math.abs(q - b), pc = Math.abs(q - c);
        p = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      line[i] = (src[i] + p) & 0xff;
    }
    rows.push(line);
    prev = line;
  }
  const at = (x, y) => [rows[y][x * bpp], rows[y][x * bpp + 1], rows[y][x * bpp + 2]];
  return { width, height, at };
}

// The RGB of one pixel of a PNG.
export function pngPixel(png, x, y) {
  return pngImage(png).at(x, y);
}
