/// <reference types="node" />
// The page's layering, read from its sources: no file imports itself back through others, no
// folder uses a folder that uses it, as the back end's build enforces between its libraries, and
// each entry of ui/README.md's "Layout" list uses only those listed under it. A folder is one
// directly under src/ (a feature with its subfolders); a file at the top of src/ stands alone.
// Within a feature, no two of its subfolders use each other either (its top files may share
// with a subfolder both ways: a view and the hooks it was split into). A test stands above what
// it tests, so the files of tests (`*.test.*` and src/test/) take part in the check between
// files but give no folder a use of another.
import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

const SRC = dirname(fileURLToPath(import.meta.url));

// Comments become blanks and strings stay, so that an import in a comment is none.
const TOKENS = /("(?:\\.|[^"\\\n])*"|'(?:\\.|[^'\\\n])*'|`(?:\\.|[^`\\])*`)|\/\/[^\n]*|\/\*[\s\S]*?\*\//g;
const FORMS = [
  /\b(?:import|export)\s+(?:type\s+)?[\w$*{},\s]*?\bfrom\s*["']([^"']+)["']/g, // import … from, export … from
  /\bimport\s*["']([^"']+)["']/g, // import for its effect
  /\bimport\s*\(\s*["']([^"']+)["']\s*\)/g, // import(), also in `typeof import()`
];

const codeOf = (source: string) => source.replace(TOKENS, (_, text: string | undefined) => text ?? " ");

/** The relative module names a source imports, in every form. */
function importsOf(source: string): string[] {
  const code = codeOf(source);
  const names = FORMS.flatMap((form) => [...code.matchAll(form)].map((m) => m[1]));
  return names.filter((name) => name.startsWith("./") || name.startsWith("../"));
}

/**
 * The import() calls whose name is not one quoted string (a template, a variable, a sum): their
 * target cannot be read from the source, so they would pass every check below unseen.
 */
function unreadImportsOf(source: string): string[] {
  const code = codeOf(source);
  return [...code.matchAll(/\bimport\s*\(/g)]
    .filter((m) => !/^\s*(?:"[^"\\\n]*"|'[^'\\\n]*')\s*\)/.test(code.slice(m.index + m[0].length)))
    .map((m) => code.slice(m.index).split("\n")[0].trim());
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

function sourcesUnder(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sourcesUnder(path);
    return /\.tsx?$/.test(name) ? [path] : [];
  });
}

function resolveImport(from: string, name: string): string | null {
  // A bundler query ("icon.svg?raw") names the file before it.
  const base = resolve(dirname(from), name.replace(/\?[^/]*$/, ""));
  for (const path of [base, `${base}.ts`, `${base}.tsx`, join(base, "index.ts"), join(base, "index.tsx")]) {
    if (existsSync(path) && statSync(path).isFile()) return path;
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
  it.each([
    {
      what: "named and type imports over lines",
      source: 'import { a,\n  type B } from "./a";\nimport C from "../c/C";',
      names: ["./a", "../c/C"],
    },
    { what: "exports from", source: 'export * from "./d";\nexport { e, type F } from "../e";', names: ["./d", "../e"] },
    { what: "an import for its effect", source: 'import type { H } from "./h";\nimport "./g.css";', names: ["./h", "./g.css"] },
    { what: "an import()", source: 'const view = () => import("../i/View").then((m) => m.View);', names: ["../i/View"] },
    { what: "no comment", source: '// import x from "./j";\n/* import("./k") */\nconst url = "https://x//y";', names: [] },
    { what: "no package", source: 'import { useState } from "react";\nimport { X } from "lucide-react";', names: [] },
  ])("reads $what", ({ source, names }) => {
    expect(importsOf(source)).toEqual(names);
  });

  it.each([
    { what: "a template", source: "const api = await import(`../deploys/api`);", calls: ["import(`../deploys/api`);"] },
    { what: "a substitution", source: "void import(`./${name}`);", calls: ["import(`./${name}`);"] },
    { what: "a name", source: "const m = import(\n  path);", calls: ["import("] },
    { what: "a sum", source: 'import("./a" + b);', calls: ['import("./a" + b);'] },
    { what: "no quoted name", source: "import(\"./a\");\ntype T = typeof import('../b');", calls: [] },
  ])("refuses an import() of $what", ({ source, calls }) => {
    expect(unreadImportsOf(source)).toEqual(calls);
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
  const files = sourcesUnder(SRC)
    .map((path) => relative(SRC, path))
    .filter((file) => file !== self);
  const fileGraph = new Map<string, Set<string>>();
  const folderGraph = new Map<string, Set<string>>();
  const subfolderGraph = new Map<string, Set<string>>();
  // One file edge for each folder edge, to show where a folder cycle comes from.
  const through = new Map<string, string>();
  const unresolved: string[] = [];
  for (const file of files) {
    fileGraph.set(file, new Set());
    for (const name of importsOf(readFileSync(join(SRC, file), "utf8"))) {
      const path = resolveImport(join(SRC, file), name);
      if (path === null) {
        unresolved.push(`${file}: ${name}`);
        continue;
      }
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
  const layout = layoutOf(readFileSync(join(SRC, "..", "README.md"), "utf8"));
  const entryOf = (file: string) => (layout.includes(file) ? file : folderOf(file));
  const named = (cycles: string[][]) =>
    cycles.map((cycle) =>
      cycle
        .slice(1)
        .map((b, i) => `${cycle[i]} → ${b} (${through.get(`${cycle[i]} ${b}`)})`)
        .join(", "),
    );

  it("names every import() with one quoted string", () => {
    expect(files.flatMap((file) => unreadImportsOf(readFileSync(join(SRC, file), "utf8")).map((c) => `${file}: ${c}`))).toEqual([]);
  });

  it("reads every relative import to a file", () => {
    expect(fileGraph.get("shell/slots.tsx")).toContain("workspace/Workspace.tsx");
    expect(unresolved).toEqual([]);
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
