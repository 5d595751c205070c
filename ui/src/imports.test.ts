/// <reference types="node" />
// The page's layering, read from its sources: no file imports itself back through others, no
// folder uses a folder that uses it, as the back end's build enforces between its libraries, and
// each entry of ui/README.md's "Layout" list uses only those listed under it. A folder is one
// directly under src/ (a feature with its subfolders); a file at the top of src/ stands alone.
// Within a feature, no two of its subfolders use each other either (its top files may share
// with a subfolder both ways: a view and the hooks it was split into). A test stands above what
// it tests, so the files of tests (`*.test.*` and src/test/) take part in the check between
// files but give no folder a use of another. The sources are read with TypeScript's own parser,
// so that no string, comment, template or regular expression is taken for code or code for one.
import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { type Node, type SourceFile, SyntaxKind } from "typescript/unstable/ast";
import * as is from "typescript/unstable/ast/is";
import { createVirtualFileSystem } from "typescript/unstable/fs";
import { API } from "typescript/unstable/sync";
import { describe, expect, it } from "vitest";

const SRC = dirname(fileURLToPath(import.meta.url));
const UI = resolve(SRC, "..");
/** The shell's object on the window: bridge.ts alone reaches it (no global type declares it). */
const BRIDGE_GLOBAL = "__PM__";

/** What a source takes from other modules, and where it names the shell's global. */
interface Reading {
  /**
   * The module names and glob patterns it names, in every form that loads one: `import … from`,
   * `export … from`, an import for its effect, `import()` and `typeof import()`,
   * `import x = require()`, `require()`, `import.meta.glob` and `new URL(…, import.meta.url)`.
   */
  names: string[];
  /** Those forms whose target is not one quoted string: they would pass every check below unseen. */
  unread: string[];
  /** Each name or string that holds the shell's global. */
  globals: string[];
}

const isMeta = (node: Node | undefined, property: string): boolean =>
  node !== undefined &&
  is.isPropertyAccessExpression(node) &&
  is.isMetaProperty(node.expression) &&
  node.expression.keywordToken === SyntaxKind.ImportKeyword &&
  is.isIdentifier(node.name) &&
  node.name.text === property;

function readingOf(file: SourceFile): Reading {
  const reading: Reading = { names: [], unread: [], globals: [] };
  const where = (node: Node) => `${file.getLineAndCharacterOfPosition(node.getStart()).line + 1}: ${node.getText().split("\n")[0].trim()}`;
  const take = (node: Node, arg: Node | undefined) => {
    if (arg !== undefined && is.isStringLiteral(arg)) reading.names.push(arg.text);
    else reading.unread.push(where(node));
  };
  const visit = (node: Node): undefined => {
    if ((is.isImportDeclaration(node) || is.isExportDeclaration(node)) && node.moduleSpecifier) take(node, node.moduleSpecifier);
    else if (is.isExternalModuleReference(node)) take(node, node.expression);
    else if (is.isImportTypeNode(node)) take(node, is.isLiteralTypeNode(node.argument) ? node.argument.literal : undefined);
    else if (is.isCallExpression(node)) {
      const callee = node.expression;
      if (callee.kind === SyntaxKind.ImportKeyword) take(node, node.arguments[0]);
      else if (is.isIdentifier(callee) && callee.text === "require") take(node, node.arguments[0]);
      else if (isMeta(callee, "glob")) {
        const arg = node.arguments[0];
        for (const pattern of arg !== undefined && is.isArrayLiteralExpression(arg) ? [...arg.elements] : [arg]) take(node, pattern);
      }
    } else if (is.isNewExpression(node)) {
      const args = [...(node.arguments ?? [])];
      if (args.slice(1).some((arg) => isMeta(arg, "url"))) take(node, args[0]);
    } else if (
      (is.isIdentifier(node) ||
        is.isPrivateIdentifier(node) ||
        is.isStringLiteral(node) ||
        is.isNoSubstitutionTemplateLiteral(node) ||
        is.isTemplateHead(node) ||
        is.isTemplateMiddle(node) ||
        is.isTemplateTail(node)) &&
      node.text.includes(BRIDGE_GLOBAL)
    )
      reading.globals.push(where(node));
    return node.forEachChild(visit);
  };
  visit(file);
  return reading;
}

/** Reads each source (a path under src/, and its text) through one run of TypeScript's parser. */
function readAll(sources: Record<string, string>): Map<string, Reading> {
  const root = "/page";
  const options = { noLib: true, noResolve: true, types: [], jsx: "preserve", target: "esnext", module: "esnext" };
  const files: Record<string, string> = {
    [`${root}/tsconfig.json`]: JSON.stringify({ compilerOptions: { ...options, moduleResolution: "bundler" }, include: ["**/*"] }),
  };
  for (const [name, text] of Object.entries(sources)) files[`${root}/${name}`] = text;
  const api = new API({ cwd: root, fs: createVirtualFileSystem(files) });
  try {
    const program = api.updateSnapshot({ openProject: `${root}/tsconfig.json` }).getProjects()[0].program;
    return new Map(Object.keys(sources).map((name) => [name, readingOf(program.getSourceFile(`${root}/${name}`)!)]));
  } finally {
    api.close();
  }
}

// A "?" ends a name at its bundler query ("icon.svg?raw"); within a glob it is one character.
const isGlob = (name: string) => /[*{[]/.test(name) || name.startsWith("!");
/** A pattern of `import.meta.glob` (`*`, `**`, `?`, `{a,b}`, `[…]`) as an expression over paths. */
function globToRegExp(glob: string): RegExp {
  const escaped = glob.replace(/[.+^$()|\\]/g, "\\$&").replace(/\{([^}]*)\}/g, (_, alts: string) => `(?:${alts.split(",").join("|")})`);
  return new RegExp(
    `^${escaped.replace(/\*\*\/?|\*|\?/g, (m) => (m === "?" ? "[^/]" : m === "*" ? "[^/]*" : m === "**" ? ".*" : "(?:.*/)?"))}$`,
  );
}

/** One cycle per strongly connected part of the graph, as a path that ends where it starts. */
function cyclesOf(graph: Map<string, Set<string>>): string[][] {
  const index = new Map<string, number>();
  const low = new Map<string, number>();
  const stack: string[] = [];
  const parts: string[][] = [];
  const visit = (v: string) => {
    index.set(v, index.size);
    low.set(v, index.get(v)!);
    stack.push(v);
    for (const w of graph.get(v) ?? []) {
      if (!index.has(w)) {
        visit(w);
        low.set(v, Math.min(low.get(v)!, low.get(w)!));
      } else if (stack.includes(w)) low.set(v, Math.min(low.get(v)!, index.get(w)!));
    }
    if (low.get(v) === index.get(v)) {
      const part: string[] = [];
      let w: string;
      do {
        w = stack.pop()!;
        part.push(w);
      } while (w !== v);
      if (part.length > 1 || graph.get(v)?.has(v)) parts.push(part);
    }
  };
  for (const v of [...graph.keys()].sort()) if (!index.has(v)) visit(v);
  // Within a part, the shortest way from its first node back to it.
  return parts.map((part) => {
    const inPart = new Set(part);
    const start = [...part].sort()[0];
    const from = new Map<string, string>();
    const queue = [start];
    while (queue.length && !from.has(start)) {
      const v = queue.shift()!;
      for (const w of [...graph.get(v)!].sort()) {
        if (!inPart.has(w) || from.has(w)) continue;
        from.set(w, v);
        if (w === start) break;
        queue.push(w);
      }
    }
    const between: string[] = [];
    for (let v = from.get(start)!; v !== start; v = from.get(v)!) between.unshift(v);
    return [start, ...between, start];
  });
}

function filesUnder(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? filesUnder(path) : [path];
  });
}

/**
 * The files a name reaches from a source: a relative name (or one from the page's root, "/…")
 * as the bundler finds it, a glob as every file of src/ it matches; null when it reaches none.
 * A package's name and a glob's exclusion ("!…") reach no file of the page.
 */
function resolveName(from: string, name: string, every: string[]): string[] | null {
  if (!/^(\.{1,2})?\//.test(name)) return [];
  const base = name.startsWith("/") ? join(UI, name) : resolve(dirname(from), name);
  if (isGlob(name)) {
    const pattern = globToRegExp(base);
    const found = every.filter((path) => pattern.test(path));
    return found.length ? found : null;
  }
  // A bundler query ("icon.svg?raw") names the file before it.
  const file = base.replace(/\?[^/]*$/, "");
  for (const path of [file, `${file}.ts`, `${file}.tsx`, join(file, "index.ts"), join(file, "index.tsx")]) {
    if (existsSync(path) && statSync(path).isFile()) return [path];
  }
  return null;
}

/**
 * The entries of the "Layout" list of ui/README.md, from the top: `src/<folder>/` as the folder's
 * name, `src/<file>` as the file. Nested items describe the entry above them.
 */
function layoutOf(readme: string): string[] {
  const section = /^## Layout\n([\s\S]*?)(?=^## |(?![\s\S]))/m.exec(readme)?.[1] ?? "";
  return [...section.matchAll(/^- `src\/([^`]+)`/gm)].map((m) => m[1].replace(/\/$/, ""));
}

const isTest = (file: string) => /\.test\.tsx?$/.test(file) || file.startsWith("test/");
const folderOf = (file: string) => (file.includes("/") ? file.slice(0, file.indexOf("/")) : file);
/** The subfolder of a feature a file is in ("conversation/composer"), or null at its top. */
const subfolderOf = (file: string) => {
  const dir = dirname(file);
  return dir.includes("/") ? dir : null;
};
const add = (graph: Map<string, Set<string>>, from: string, to: string) => {
  if (!graph.has(from)) graph.set(from, new Set());
  graph.get(from)!.add(to);
};

describe("the page's imports", () => {
  const reads = [
    {
      what: "named and type imports over lines",
      source: 'import { a,\n  type B } from "./a";\nimport C from "../c/C";',
      names: ["./a", "../c/C"],
    },
    {
      what: "exports from",
      source: 'export * from "./d";\nexport { e, type F } from "../e";\nexport * as ns from "./n";',
      names: ["./d", "../e", "./n"],
    },
    {
      what: "a re-export between two regular expressions",
      source: 'const a = /x\\/*/;\nexport { b } from "./b";\nconst c = /x*/;',
      names: ["./b"],
    },
    { what: "an import for its effect", source: 'import type { H } from "./h";\nimport "./g.css";', names: ["./h", "./g.css"] },
    {
      what: "an import() and a typeof import()",
      source: 'const view = () => import("../i/View").then((m) => m.View);\ntype T = typeof import("./t");',
      names: ["../i/View", "./t"],
    },
    { what: "an import = require()", source: 'import x = require("./r");\nconst y = require("./s");', names: ["./r", "./s"] },
    {
      what: "the bundler's globs",
      source:
        'const one = import.meta.glob("../deploys/*.ts");\nconst many = import.meta.glob(["./a/**/*.tsx", "!./a/b.tsx"], { eager: true });',
      names: ["../deploys/*.ts", "./a/**/*.tsx", "!./a/b.tsx"],
    },
    { what: "a worker's URL", source: 'new Worker(new URL("../x.ts", import.meta.url), { type: "module" });', names: ["../x.ts"] },
    {
      what: "no comment or string",
      source:
        '// import x from "./j";\n/* import("./k") */\nconst s = "import y from \'./l\'";\nconst t = `export * from "./m"`;\nconst u = new URL("./v", base);',
      names: [],
    },
    { what: "a package", source: 'import { useState } from "react";\nimport { X } from "lucide-react";', names: ["react", "lucide-react"] },
  ];
  const refuses = [
    { what: "an import() of a template", source: "const api = await import(`../deploys/api`);", unread: ["1: import(`../deploys/api`)"] },
    { what: "an import() of a substitution", source: "void import(`./${name}`);", unread: ["1: import(`./${name}`)"] },
    { what: "an import() of a name", source: "const m = import(\n  path);", unread: ["1: import("] },
    { what: "an import() of a sum", source: 'import("./a" + b);', unread: ['1: import("./a" + b)'] },
    { what: "a glob of a name", source: "const m = import.meta.glob(pattern);", unread: ["1: import.meta.glob(pattern)"] },
    { what: "a URL of a name", source: "new Worker(new URL(path, import.meta.url));", unread: ["1: new URL(path, import.meta.url)"] },
    { what: "nothing quoted once", source: "import(\"./a\");\ntype T = typeof import('../b');", unread: [] },
  ];
  const globals = [
    { what: "a property", source: 'window.__PM__?.invoke("secret_delete", {});', found: ["1: __PM__"] },
    { what: "a string", source: 'const pm = (window as any)["__PM__"];\nconst k = `x${1}__PM__`;', found: ['1: "__PM__"', "2: }__PM__`"] },
    { what: "no other name", source: "window.__PM_PAGE_UP__?.();", found: [] },
  ];
  // Every example through one run of the parser.
  const all = [...reads, ...refuses, ...globals];
  const examples = readAll(Object.fromEntries(all.map((e, i) => [`example${i}.ts`, e.source])));
  const example = (source: string) => examples.get(`example${all.findIndex((e) => e.source === source)}.ts`)!;

  it.each(reads)("reads $what", ({ source, names }) => {
    expect(example(source).names).toEqual(names);
  });

  it.each(refuses)("refuses $what", ({ source, unread }) => {
    expect(example(source).unread).toEqual(unread);
  });

  it.each(globals)("finds the shell's global in $what", ({ source, found }) => {
    expect(example(source).globals).toEqual(found);
  });

  it.each([
    { glob: "/p/a/*.ts", path: "/p/a/b.ts", matches: true },
    { glob: "/p/a/*.ts", path: "/p/a/c/b.ts", matches: false },
    { glob: "/p/**/*.ts", path: "/p/b.ts", matches: true },
    { glob: "/p/**/*.ts", path: "/p/a/c/b.ts", matches: true },
    { glob: "/p/{a,c}/?.tsx", path: "/p/c/b.tsx", matches: true },
    { glob: "/p/a.ts", path: "/p/aXts", matches: false },
  ])("matches $glob against $path: $matches", ({ glob, path, matches }) => {
    expect(globToRegExp(glob).test(path)).toBe(matches);
  });

  it("reads the Layout list's entries in order, not their nested items", () => {
    const readme = [
      "# Page",
      "## Layout",
      "Text `src/x/`.",
      "- `src/main.tsx`: start.",
      "- `src/a/`: A.",
      "  - `B` is a part.",
      "- `src/styles/global.css`: styles.",
      "## Next",
      "- `src/z/`: not listed.",
    ].join("\n");
    expect(layoutOf(readme)).toEqual(["main.tsx", "a", "styles/global.css"]);
  });

  it("names a cycle from its first node", () => {
    const graph = new Map([
      ["a", new Set(["b"])],
      ["b", new Set(["c", "d"])],
      ["c", new Set(["a"])],
      ["d", new Set<string>()],
      ["e", new Set(["e"])],
    ]);
    expect(cyclesOf(graph)).toEqual([
      ["a", "b", "c", "a"],
      ["e", "e"],
    ]);
  });

  // This file's examples are no imports of its own.
  const self = relative(SRC, fileURLToPath(import.meta.url));
  const every = filesUnder(SRC);
  const files = every
    .filter((path) => /\.tsx?$/.test(path))
    .map((path) => relative(SRC, path))
    .filter((file) => file !== self);
  const readings = readAll(Object.fromEntries(files.map((file) => [file, readFileSync(join(SRC, file), "utf8")])));
  const fileGraph = new Map<string, Set<string>>();
  const folderGraph = new Map<string, Set<string>>();
  const subfolderGraph = new Map<string, Set<string>>();
  // One file edge for each folder edge, to show where a folder cycle comes from.
  const through = new Map<string, string>();
  const unresolved: string[] = [];
  for (const file of files) {
    fileGraph.set(file, new Set());
    for (const name of readings.get(file)!.names) {
      if (name.startsWith("!")) continue; // a glob's exclusion
      const paths = resolveName(join(SRC, file), name, every);
      if (paths === null) {
        unresolved.push(`${file}: ${name}`);
        continue;
      }
      for (const path of paths) {
        if (!/\.tsx?$/.test(path)) continue; // style sheets and pictures import nothing
        const target = relative(SRC, path);
        add(fileGraph, file, target);
        if (isTest(file)) continue;
        const [a, b] = [folderOf(file), folderOf(target)];
        const [subA, subB] = [subfolderOf(file), subfolderOf(target)];
        if (a === b && subA !== null && subB !== null && subA !== subB) {
          add(subfolderGraph, subA, subB);
          if (!through.has(`${subA} ${subB}`)) through.set(`${subA} ${subB}`, `${file} → ${target}`);
        }
        if (a === b) continue;
        add(folderGraph, a, b);
        if (!through.has(`${a} ${b}`)) through.set(`${a} ${b}`, `${file} → ${target}`);
      }
    }
  }
  const layout = layoutOf(readFileSync(join(SRC, "..", "README.md"), "utf8"));
  const entryOf = (file: string) => (layout.includes(file) ? file : folderOf(file));
  const named = (cycles: string[][]) =>
    cycles.map((cycle) =>
      cycle
        .slice(1)
        .map((b, i) => `${cycle[i]} → ${b} (${through.get(`${cycle[i]} ${b}`)})`)
        .join(", "),
    );

  it("names every import(), glob and URL with one quoted string", () => {
    expect(files.flatMap((file) => readings.get(file)!.unread.map((c) => `${file}:${c}`))).toEqual([]);
  });

  it("reads every relative import to a file, the worker's URL among them", () => {
    expect(fileGraph.get("shell/slots.tsx")).toContain("workspace/Workspace.tsx");
    expect(fileGraph.get("conversation/model/markdownParser.ts")).toContain("conversation/model/markdownWorker.ts");
    expect(unresolved).toEqual([]);
  });

  it("reaches the shell's global from bridge.ts alone (tests stand in for the shell)", () => {
    const reaching = files.filter((file) => file !== "bridge.ts" && !isTest(file));
    expect(reaching.flatMap((file) => readings.get(file)!.globals.map((g) => `${file}:${g}`))).toEqual([]);
    expect(readings.get("bridge.ts")!.globals).not.toEqual([]);
  });

  it("has no cycle between files", () => {
    expect(cyclesOf(fileGraph).map((cycle) => cycle.join(" → "))).toEqual([]);
  });

  it("has no cycle between folders", () => {
    expect(named(cyclesOf(folderGraph))).toEqual([]);
  });

  it("has no cycle between the subfolders of a feature", () => {
    expect(named(cyclesOf(subfolderGraph))).toEqual([]);
  });

  it("lists every folder and top file in ui/README.md's Layout, each using only those under it", () => {
    const sources = [...new Set(files.filter((file) => !isTest(file)).map(entryOf))].sort();
    expect(sources.filter((entry) => !layout.includes(entry))).toEqual([]);
    const upward = [...folderGraph].flatMap(([a, uses]) =>
      [...uses]
        .filter((b) => layout.indexOf(b) < layout.indexOf(a))
        .map((b) => `${a} uses ${b}, listed above it (${through.get(`${a} ${b}`)})`),
    );
    expect(upward).toEqual([]);
  });
});
