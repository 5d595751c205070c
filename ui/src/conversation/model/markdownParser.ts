// Parsing a streamed answer's pieces in a worker, so that the page's main thread only turns the
// trees into React: a growing piece keeps showing its last tree until the newer one comes, and
// only its newest text is sent while one is being parsed. Where no worker can run (the tests'
// DOM, or a worker that fails to start), `useMarkdownTree` says so and the piece is parsed in
// place, as `Markdown` does.
import type { Root } from "hast";
import { useEffect, useRef, useState } from "react";
import { inputWaiting } from "../../lib/inputFirst";
import { measure } from "../../lib/marks";

/** A piece as parsed: the HTML of plain Markdown (see `plainHtml`), or else its tree. */
export type Parsed = Root | string;

export interface TreeParser {
  /**
   * Parses `text`; `done` gets its tree, or null when the parser has failed for good. Answers a
   * function that takes the request back while no worker has it yet (true when it did).
   */
  parse(text: string, done: (tree: Parsed | null) => void): () => boolean;
  /** Whether the parser has failed (pieces are then parsed in place). */
  readonly failed: boolean;
}

type Port = Pick<Worker, "postMessage" | "addEventListener">;

/** Requests the worker holds at once; the rest wait on the page, where they can still change. */
const IN_FLIGHT = 2;
/** Answers handed over in one frame at most; the rest wait for the next. */
const FLUSH_MOST = 16;

interface Job {
  id: number;
  text: string;
  done: (tree: Parsed | null) => void;
  dropped: boolean;
}

/**
 * A parser over a worker-like port. The worker is handed a few requests at a time and the rest
 * wait on the page, newest first: in a stream the newest piece is the one in view, and a piece
 * that leaves the view (or changes) before its turn takes its request back, so the worker never
 * parses what nobody will see. Each answer is matched to its request by id. The answers of a
 * frame are handed over together at its start (up to `FLUSH_MOST`), so that the page draws them
 * in one pass and lays out once, not once for each piece.
 */
export function portParser(port: Port): TreeParser {
  const sent = new Map<number, Job>();
  let waiting: Job[] = [];
  // Requests taken back that still wait: they leave when they come to the top, or all at once
  // when they are most of what waits.
  let stale = 0;
  let next = 0;
  let ready: [(tree: Parsed | null) => void, Parsed][] = [];
  let flushing = false;
  const flush = () => {
    flushing = false;
    // Trees swapped in now would be laid out in the frame a key waits for.
    if (inputWaiting()) return later();
    const now = ready.splice(0, FLUSH_MOST);
    for (const [done, tree] of now) done(tree);
    if (ready.length) later();
  };
  const later = () => {
    if (flushing) return;
    flushing = true;
    if (typeof requestAnimationFrame === "function") requestAnimationFrame(flush);
    else setTimeout(flush, 0);
  };
  const fail = () => {
    if (parser.failed) return;
    parser.failed = true;
    const all = [...sent.values(), ...waiting];
    sent.clear();
    waiting = [];
    stale = 0;
    for (const job of all) if (!job.dropped) job.done(null);
  };
  const pump = () => {
    while (waiting.length && sent.size < IN_FLIGHT && !parser.failed) {
      const job = waiting.pop()!;
      if (job.dropped) {
        stale--;
        continue;
      }
      sent.set(job.id, job);
      port.postMessage({ id: job.id, text: job.text });
    }
  };
  port.addEventListener("message", (e: MessageEvent<{ id: number; tree?: Root; html?: string; error?: string; ms?: number }>) => {
    // The worker's parse, ended as its answer came.
    if (typeof e.data.ms === "number") measure("pm:parse", performance.now() - e.data.ms, e.data.ms);
    const job = sent.get(e.data.id);
    sent.delete(e.data.id);
    const parsed = typeof e.data.html === "string" ? e.data.html : e.data.tree;
    if (!parsed) return fail();
    if (job && !job.dropped) {
      ready.push([job.done, parsed]);
      later();
    }
    pump();
  });
  port.addEventListener("error", fail);
  port.addEventListener("messageerror", fail);
  const parser = {
    failed: false,
    parse(text: string, done: (tree: Parsed | null) => void) {
      if (parser.failed) {
        done(null);
        return () => false;
      }
      const job: Job = { id: ++next, text, done, dropped: false };
      waiting.push(job);
      pump();
      return () => {
        if (sent.has(job.id) || job.dropped || parser.failed) return false;
        job.dropped = true;
        if (++stale > 64 && stale * 2 > waiting.length) {
          waiting = waiting.filter((j) => !j.dropped);
          stale = 0;
        }
        return true;
      };
    },
  };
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
 * While `wait`, the text is not sent: the last tree stays.
 */
export function useMarkdownTree(text: string, wait = false): { tree: Parsed | null; inPlace: boolean } {
  const parser = sharedParser();
  const [shown, setShown] = useState<{ text: string; tree: Parsed } | null>(null);
  const [failed, setFailed] = useState(false);
  const ask = useRef({ want: text, wait, busy: false, alive: true, takeBack: (): boolean => false });
  useEffect(() => {
    const a = ask.current;
    a.alive = true;
    return () => {
      // A piece that leaves the view before its turn is not parsed.
      a.alive = false;
      a.takeBack();
    };
  }, []);
  useEffect(() => {
    const a = ask.current;
    a.want = text;
    a.wait = wait;
    if (!parser) return;
    const send = (t: string) => {
      a.busy = true;
      a.takeBack = parser.parse(t, (tree) => {
        a.busy = false;
        if (!a.alive) return;
        if (!tree) return setFailed(true);
        setShown({ text: t, tree });
        if (a.want !== t && !a.wait) send(a.want);
      });
    };
    // A request still waiting for a worker is changed for the newest text.
    if (a.busy && !a.takeBack()) return;
    a.busy = false;
    if (shown?.text !== text && !wait) send(text);
  }, [text, parser, shown, wait]);
  const inPlace = !parser || failed || parser.failed;
  return { tree: inPlace ? null : (shown?.tree ?? null), inPlace };
}
