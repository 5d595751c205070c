import { createHash } from "node:crypto";
import { fileURLToPath } from "node:url";
import { defineConfig, type Plugin } from "vitest/config";
import react from "@vitejs/plugin-react";

// The native shell serves index.html with a content security policy that lists the
// sha256 of every inline script, so the built document must hold exactly one inline
// script (the boot script) and one module script. This plugin checks that and writes
// the boot script's hash next to the document for the shell's build.
function inlineScriptHashes(): Plugin {
  return {
    name: "pm-inline-script-hashes",
    apply: "build",
    enforce: "post",
    generateBundle(_options, bundle) {
      const html = bundle["index.html"];
      if (!html || html.type !== "asset") return;
      const text = typeof html.source === "string" ? html.source : new TextDecoder().decode(html.source);
      const scripts = [...text.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
      const inline = scripts.filter((m) => !/\bsrc=/.test(m[1]));
      const modules = scripts.filter((m) => /\btype="module"/.test(m[1]) && /\bsrc=/.test(m[1]));
      if (inline.length !== 1 || modules.length !== 1 || scripts.length !== 2) {
        this.error(`index.html must hold one inline and one module script, found ${inline.length} inline and ${modules.length} module`);
      }
      if (!/<style nonce="__PM_STYLE_NONCE__">/.test(text)) this.error("index.html lost its style nonce placeholder");
      const hashes = inline.map((m) => `sha256-${createHash("sha256").update(m[2], "utf8").digest("base64")}`);
      this.emitFile({ type: "asset", fileName: "inline-script-hashes.txt", source: hashes.join("\n") + "\n" });
    },
  };
}

// The outside packages the built page carries (their folders as package-lock.json names them, one
// a line, in bundled-packages.txt): the .deb's copyright file lists those and no other. The
// workers' own builds add theirs, before the page's bundle is written.
const carried = new Set<string>();
const pageRoot = fileURLToPath(new URL(".", import.meta.url));
function packageOf(id: string): string | null {
  const file = id.replace(/^\0/, "").replace(/[?#].*$/, "");
  if (!file.startsWith(pageRoot)) return null;
  const parts = file.slice(pageRoot.length).split("/");
  const key: string[] = [];
  for (let i = 0; parts[i] === "node_modules" && i + 1 < parts.length; ) {
    const width = parts[i + 1].startsWith("@") ? 2 : 1;
    key.push("node_modules", ...parts.slice(i + 1, i + 1 + width));
    i += 1 + width;
  }
  return key.length ? key.join("/") : null;
}
function bundledPackages(emit: boolean): Plugin {
  return {
    name: "pm-bundled-packages",
    apply: "build",
    generateBundle(_options, bundle) {
      for (const chunk of Object.values(bundle))
        if (chunk.type === "chunk")
          for (const id of chunk.moduleIds) {
            const p = packageOf(id);
            if (p) carried.add(p);
          }
      if (emit) this.emitFile({ type: "asset", fileName: "bundled-packages.txt", source: [...carried].sort().join("\n") + "\n" });
    },
  };
}

// A worker has no DOM: the Markdown parser's decoder of character references is taken in its
// build that needs none (the browser one decodes through a DOM element).
function workerDecoder(): Plugin {
  const plain = fileURLToPath(new URL("./node_modules/decode-named-character-reference/index.js", import.meta.url));
  return {
    name: "pm-worker-decoder",
    enforce: "pre",
    resolveId: (id) => (id === "decode-named-character-reference" ? plain : null),
  };
}

export default defineConfig({
  plugins: [react(), inlineScriptHashes(), bundledPackages(true)],
  base: "/",
  // The logo is the desktop icon's drawing, in config/desktop/.
  server: { host: "127.0.0.1", port: 1431, strictPort: true, fs: { allow: [".", "../config/desktop"] } },
  preview: { host: "127.0.0.1", port: 1431, strictPort: true },
  // The Markdown worker is a module served from the page's own origin, as its scripts are.
  worker: { format: "es", plugins: () => [workerDecoder(), bundledPackages(false)] },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "safari16",
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    rolldownOptions: {
      output: {
        entryFileNames: "assets/index-[hash].js",
        chunkFileNames: "assets/[name]-[hash].js",
        // One style sheet, named like the script so the shell finds the pair.
        assetFileNames: (info) =>
          info.names.some((n) => n.endsWith(".css")) ? "assets/index-[hash][extname]" : "assets/[name]-[hash][extname]",
      },
    },
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["src/test/setup.ts"],
    restoreMocks: true,
    // 5 s by default: a limit on a hung test, not a figure, and a busy machine runs them slower.
    testTimeout: 60000,
    hookTimeout: 60000,
  },
});
