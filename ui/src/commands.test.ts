/// <reference types="node" />
// The page's wrappers of the back end, read from its sources: each command and event has one
// typed wrapper, a single call of the bridge's `invoke` or `listen` that names it, in an api.ts;
// each command is one the back end registers (the names of src/<folder>/commands.cpp, or a
// plugin command the shell answers itself) and each event one it sends. Two wrappers of one
// command drift apart in their types and arguments, and a call outside an api.ts is one no reader
// finds by its folder.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { basename, dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

const SRC = dirname(fileURLToPath(import.meta.url));
const ROOT = resolve(SRC, "..", "..");

// Comments become blanks and strings stay, so that a call in a comment is none.
const TOKENS = /("(?:\\.|[^"\\\n])*"|'(?:\\.|[^'\\\n])*'|`(?:\\.|[^`\\])*`)|\/\/[^\n]*|\/\*[\s\S]*?\*\//g;
const codeOf = (source: string) => source.replace(TOKENS, (_, text: string | undefined) => text ?? " ");

type Kind = "invoke" | "listen";
interface Call {
  kind: Kind;
  /** The command or event named, or null when the call names none that can be read. */
  name: string | null;
  text: string;
}

/** The local names a source gives the bridge's `invoke` and `listen` (`bridge` is its path). */
function boundNames(code: string, isBridge: (name: string) => boolean): { names: Map<string, Kind>; whole: string[] } {
  const names = new Map<string, Kind>();
  const whole: string[] = [];
  for (const m of code.matchAll(/\bimport\s+(?:type\s+)?([^;]*?)\s*\bfrom\s*["']([^"']+)["']/g)) {
    if (!isBridge(m[2])) continue;
    const spec = m[1];
    if (/\*\s*as\s+[\w$]+/.test(spec)) whole.push(m[0]);
    const braces = /\{([^}]*)\}/.exec(spec)?.[1] ?? "";
    for (const part of braces.split(",")) {
      const item = /^\s*(?:type\s+)?([\w$]+)(?:\s+as\s+([\w$]+))?\s*$/.exec(part);
      if (item && (item[1] === "invoke" || item[1] === "listen") && !/^\s*type\s/.test(part)) names.set(item[2] ?? item[1], item[1]);
    }
  }
  return { names, whole };
}

/** Past a type argument list at `i` (nested `<>`, `=>` inside), or `i` itself when none starts there. */
function skipTypeArguments(code: string, i: number): number {
  if (code[i] !== "<") return i;
  let depth = 0;
  for (; i < code.length; i++) {
    if (code[i] === "<") depth++;
    else if (code[i] === ">" && code[i - 1] !== "=" && --depth === 0) return i + 1;
  }
  return i;
}

/** The top-level quoted keys of each interface of the sources, and the interfaces each extends. */
function interfacesOf(codes: string[]): Map<string, { keys: string[]; bases: string[] }[]> {
  const found = new Map<string, { keys: string[]; bases: string[] }[]>();
  for (const code of codes) {
    for (const m of code.matchAll(/\binterface\s+([\w$]+)\s*(?:extends\s+([^{]*))?\{/g)) {
      let depth = 1;
      let i = m.index + m[0].length;
      const start = i;
      for (; i < code.length && depth > 0; i++) depth += code[i] === "{" ? 1 : code[i] === "}" ? -1 : 0;
      const body = code.slice(start, i - 1);
      let level = 0;
      const keys: string[] = [];
      for (const k of body.matchAll(/[{}]|(?:^|[;,\n])\s*"([^"]+)"\s*\??:/g)) {
        if (k[0] === "{") level++;
        else if (k[0] === "}") level--;
        else if (level === 0) keys.push(k[1]);
      }
      const bases = (m[2] ?? "")
        .split(",")
        .map((b) => b.trim())
        .filter(Boolean);
      found.set(m[1], [...(found.get(m[1]) ?? []), { keys, bases }]);
    }
  }
  return found;
}

/** The keys of an event map and of those it extends; null unless each is declared exactly once. */
function keysOf(name: string, interfaces: Map<string, { keys: string[]; bases: string[] }[]>): string[] | null {
  const decl = interfaces.get(name);
  if (decl?.length !== 1) return null;
  const inherited = decl[0].bases.map((b) => keysOf(b, interfaces));
  if (inherited.some((keys) => keys === null)) return null;
  return [...inherited.flatMap((keys) => keys!), ...decl[0].keys];
}

/**
 * The calls a source makes of the bridge's `invoke` and `listen`, with the name each passes: a
 * quoted string, or for a `listen<Events[E]>(event, …)` over an event map, each key of the map.
 * A bound name used other than by a call is reported as a call that names none: passed on, it
 * would call the bridge from anywhere unseen.
 */
function callsOf(source: string, isBridge: (name: string) => boolean, interfaces = interfacesOf([codeOf(source)])): Call[] {
  const code = codeOf(source);
  const { names, whole } = boundNames(code, isBridge);
  const calls: Call[] = whole.map((text) => ({ kind: "invoke", name: null, text }));
  for (const [local, kind] of names) {
    for (const m of code.matchAll(new RegExp(`(?<![\\w$.])${local.replace(/\$/g, "\\$")}(?![\\w$])`, "g"))) {
      const before = code.slice(0, m.index);
      if (/\bimport\s+(?:type\s+)?\{[^}]*$/.test(before)) continue; // the import itself
      const text = code.slice(m.index).split("\n")[0].trim();
      let i = m.index + m[0].length;
      const typeStart = i;
      i = skipTypeArguments(code, i);
      const typeArgs = code.slice(typeStart, i);
      while (/\s/.test(code[i] ?? "")) i++;
      if (code[i] !== "(") {
        calls.push({ kind, name: null, text });
        continue;
      }
      const first = /^\(\s*(?:"([^"\\\n]*)"|'([^'\\\n]*)')\s*[,)]/.exec(code.slice(i));
      if (first) {
        calls.push({ kind, name: first[1] ?? first[2], text });
        continue;
      }
      const map = kind === "listen" ? /^<\s*([\w$]+)\s*\[\s*[\w$]+\s*\]\s*>$/.exec(typeArgs.trim()) : null;
      const keys = map ? keysOf(map[1], interfaces) : null;
      if (keys) calls.push(...keys.map((name) => ({ kind, name, text })));
      else calls.push({ kind, name: null, text });
    }
  }
  return calls;
}

/** The command names a commands.cpp registers. */
const registeredIn = (cpp: string) => [...codeOf(cpp).matchAll(/\.(?:sync|async)\(\s*"([^"]+)"/g)].map((m) => m[1]);

/** "plugin:<plugin>|<command>": a command the shell answers itself, ahead of the command table. */
const PLUGIN = /^plugin:([\w-]+)\|([\w-]+)$/;

function sourcesUnder(dir: string, test: RegExp): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sourcesUnder(path, test);
    return test.test(name) ? [path] : [];
  });
}

// The examples name bare modules, which the page's import test leaves out.
const onlyBridge = (name: string) => name === "bridge";

describe("reading the bridge's calls", () => {
  it.each([
    {
      what: "named calls, a renamed import, type arguments over lines",
      source: [
        'import { invoke as call, listen, type UnlistenFn } from "bridge";',
        'const a = () => call<Array<{ id: string }>>(\n  "tasks_list", { projectId });',
        "const b = () => listen<(x: number) => void>('tasks://changed', () => {});",
      ].join("\n"),
      calls: [
        ["invoke", "tasks_list"],
        ["listen", "tasks://changed"],
      ],
    },
    {
      what: "no call of another module's or a method's name, none in a comment",
      source: [
        'import { invoke } from "other";',
        'import { listenWithDisposer } from "bridge";',
        'invoke("a"); store.listen("b"); function listen() {}',
        '// invoke("c")',
      ].join("\n"),
      calls: [],
    },
    {
      what: "an event map's keys, its bases' included",
      source: [
        'import { listen } from "bridge";',
        'interface Base { "a://one": string; }',
        'export interface Events extends Base {\n  "a://two": { nested: { "x": 1 } };\n  "a://three"?: number;\n}',
        "export const on = <E extends keyof Events>(event: E) => listen<Events[E]>(event, () => {});",
      ].join("\n"),
      calls: [
        ["listen", "a://one"],
        ["listen", "a://two"],
        ["listen", "a://three"],
      ],
    },
    {
      what: "a name it cannot read, the function passed on, the bridge imported whole",
      source: [
        'import { invoke } from "bridge";',
        'import * as bridge from "bridge";',
        "const a = (cmd: string) => invoke(cmd, {});",
        "const b = invoke;",
      ].join("\n"),
      calls: [
        ["invoke", null],
        ["invoke", null],
        ["invoke", null],
      ],
    },
  ])("reads $what", ({ source, calls }) => {
    expect(callsOf(source, onlyBridge).map((c) => [c.kind, c.name])).toEqual(calls);
  });

  it("reads the names a commands.cpp registers, not those of its comments", () => {
    const cpp = [
      "void register_x_commands(CommandTable& t) {",
      '  // t.sync("old_name", old);',
      '  t.sync("x_read", x_read_command);',
      '  t.async(\n      "plugin:updater|check", check);',
      "  stop_async(x);",
      "}",
    ].join("\n");
    expect(registeredIn(cpp)).toEqual(["x_read", "plugin:updater|check"]);
  });
});

describe("the page's wrappers of the back end", () => {
  const isProgram = (file: string) => !/\.test\.tsx?$/.test(file) && !file.startsWith("test/") && file !== "bridge.ts";
  const files = sourcesUnder(SRC, /\.tsx?$/)
    .map((path) => relative(SRC, path))
    .filter(isProgram);
  const sources = new Map(files.map((file) => [file, readFileSync(join(SRC, file), "utf8")]));
  const interfaces = interfacesOf([...sources.values()].map(codeOf));
  const calls = files.flatMap((file) =>
    callsOf(sources.get(file)!, (name) => resolve(SRC, dirname(file), name) === join(SRC, "bridge"), interfaces).map((c) => ({
      ...c,
      file,
    })),
  );

  const commandFiles = sourcesUnder(join(ROOT, "src"), /^commands\.cpp$/);
  const registered = new Set(commandFiles.flatMap((path) => registeredIn(readFileSync(path, "utf8"))));
  const shellBridge = codeOf(readFileSync(join(ROOT, "src", "shell", "bridge.cpp"), "utf8"));
  const backEnd = sourcesUnder(join(ROOT, "src"), /\.(?:cpp|hpp)$/)
    .map((path) => codeOf(readFileSync(path, "utf8")))
    .join("\n");

  it("finds the calls and the back end's table", () => {
    expect(calls.some((c) => c.file === "tasks/api.ts" && c.name === "tasks_list")).toBe(true);
    expect(commandFiles.length).toBeGreaterThan(10);
    expect(registered.has("tasks_list")).toBe(true);
  });

  it("calls the bridge only from an api.ts, each time with a name it can read", () => {
    const stray = calls.filter((c) => basename(c.file) !== "api.ts" || c.name === null);
    expect(stray.map((c) => `${c.file}: ${c.text}`)).toEqual([]);
  });

  it("has one wrapper for each command and each event", () => {
    const where = new Map<string, string[]>();
    for (const c of calls) {
      if (c.name === null) continue;
      const key = `${c.kind} ${c.name}`;
      where.set(key, [...(where.get(key) ?? []), c.file]);
    }
    const twice = [...where].filter(([, at]) => at.length > 1).map(([key, at]) => `${key}: ${at.join(", ")}`);
    expect(twice).toEqual([]);
  });

  it("invokes only commands the back end registers or the shell answers", () => {
    const unknown = calls
      .filter((c) => c.kind === "invoke" && c.name !== null)
      .filter((c) => {
        const plugin = PLUGIN.exec(c.name!);
        if (!plugin) return !registered.has(c.name!);
        if (registered.has(c.name!)) return false;
        return !shellBridge.includes(`plugin == "${plugin[1]}"`) || !shellBridge.includes(`cmd == "${plugin[2]}"`);
      });
    expect(unknown.map((c) => `${c.file}: ${c.name}`)).toEqual([]);
  });

  it("listens only to events the back end sends", () => {
    const unsent = calls.filter((c) => c.kind === "listen" && c.name !== null && !backEnd.includes(`"${c.name}"`));
    expect(unsent.map((c) => `${c.file}: ${c.name}`)).toEqual([]);
  });
});
