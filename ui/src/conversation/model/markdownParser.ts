// Parsing a streamed answer's pieces in a worker, so that the page's main thread only turns the
// trees into React: a growing piece keeps showing its last tree until the newer one comes, and
// only its newest text is sent while one is being parsed. Where no worker can run (the tests'
// DOM, or a worker that fails to start), `useMarkdownTree` says so and the piece is parsed in
// place, as `Markdown` does.
import type { Root } from "hast";
import { useEffect, useRef, useState } from "react";

export interface TreeParser {
  /** Parses `text`; `done` gets its tree, or null when the parser has failed for good. */
  parse(text: string, done: (tree: Root | null) => void): void;
  /** Whether the parser has failed (pieces are then parsed in place). */
  readonly failed: boolean;
}

/**
 * A parser over a worker-like port: each answer is matched to its request by id. The answers of
 * a frame are handed over together at its start, so that the page draws them in one pass and
 * lays out once, not once for each piece.
 */
export function portParser(port: Pick<Worker, "postMessage" | "addEventListener">): TreeParser {
  const waiting = new Map<number, (tree: Root | null) => void>();
  let next = 0;
  let ready: [(tree: Root | null) => void, Root][] = [];
  let flushing = false;
  const flush = () => {
    flushing = false;
    const all = ready;
    ready = [];
    for (const [done, tree] of all) done(tree);
  };
  const parser = {
    failed: false,
    parse(text: string, done: (tree: Root | null) => void) {
      if (parser.failed) return done(null);
      waiting.set(++next, done);
      port.postMessage({ id: next, text });
    },
  };
  const fail = () => {
    parser.failed = true;
    const all = [...waiting.values()];
    waiting.clear();
    for (const done of all) done(null);
  };
  port.addEventListener("message", (e: MessageEvent<{ id: number; tree?: Root; error?: string }>) => {
    const done = waiting.get(e.data.id);
    waiting.delete(e.data.id);
    if (!e.data.tree) return fail();
    if (!done) return;
    ready.push([done, e.data.tree]);
    if (flushing) return;
    flushing = true;
    if (typeof requestAnimationFrame === "function") requestAnimationFrame(flush);
    else setTimeout(flush, 0);
  });
  port.addEventListener("error", fail);
  port.addEventListener("messageerror", fail);
  return parser;
}

let shared: TreeParser | null | undefined;

function sharedParser(): TreeParser | null {
  if (shared !== undefined) return shared;
  shared = null;
  if (typeof Worker === "undefined") return null;
  try {
    shared = portParser(new Worker(new URL("./markdownWorker.ts", import.meta.url), { type: "module" }));
  } catch {
    shared = null;
  }
  return shared;
}

/** Whether pieces are parsed in a worker (shown on the answer, for the end-to-end checks). */
export function workerParses(): boolean {
  const p = sharedParser();
  return !!p && !p.failed;
}

/** For tests: the parser pieces use from now on (null: parse in place). */
export function setTreeParser(p: TreeParser | null): void {
  shared = p;
}

/**
 * The tree of `text` as far as it has been parsed: `tree` is the last one that came (null
 * before the first), `inPlace` tells that no worker parses and the caller must parse itself.
 */
export function useMarkdownTree(text: string): { tree: Root | null; inPlace: boolean } {
  const parser = sharedParser();
  const [shown, setShown] = useState<{ text: string; tree: Root } | null>(null);
  const [failed, setFailed] = useState(false);
  const ask = useRef({ want: text, busy: false, alive: true });
  useEffect(() => {
    const a = ask.current;
    a.alive = true;
    return () => {
      a.alive = false;
    };
  }, []);
  useEffect(() => {
    const a = ask.current;
    a.want = text;
    if (!parser || a.busy) return;
    const send = (t: string) => {
      a.busy = true;
      parser.parse(t, (tree) => {
        a.busy = false;
        if (!a.alive) return;
        if (!tree) return setFailed(true);
        setShown({ text: t, tree });
        if (a.want !== t) send(a.want);
      });
    };
    if (shown?.text !== text) send(text);
  }, [text, parser, shown]);
  const inPlace = !parser || failed || parser.failed;
  return { tree: inPlace ? null : (shown?.tree ?? null), inPlace };
}
