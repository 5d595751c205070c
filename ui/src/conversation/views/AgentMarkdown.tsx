// An agent's answer as Markdown, drawn as it streams from the pieces `BlockSplitter` cuts: each
// piece is parsed once, when it stops growing, and drawn in parts that are skipped by identity
// and kept out of layout once far from the view; only the growing piece is parsed again at a change.
// The open block sits where it stays once closed, so closing it parses nothing again. In a long
// answer, groups far from view show their raw text until they come near it, so that opening a
// window on a 2 MB answer parses only what is seen.
import { memo, type ReactNode, useEffect, useLayoutEffect, useMemo, useReducer, useRef, useState } from "react";
import { CopyButton } from "../../components/CopyButton";
import { Markdown, MarkdownHtml, MarkdownTree } from "../../components/Markdown";
import { type Translate, useTexts } from "../../i18n";
import { inputWaiting } from "../../lib/inputFirst";
import { measure } from "../../lib/marks";
import { BlockSplitter, blockSource, LINE_PIECE, piecesOf, type MdBlock, withoutMarkers } from "../model/blocks";
import type { Entry } from "../model/entries";
import { useMarkdownTree, workerParses } from "../model/markdownParser";
import { growthSince } from "../model/state";
import { streamScrollerOf } from "./streamScroller";

/** Answers longer than this parse their groups as they come near the view. */
export const LAZY_AT = 48 * 1024;
/** How near the view (px) a group gets parsed. */
const NEAR = "1500px 0px";

// Whether an element that may go lazy is near the view (always, when it may not): what is far
// shows its raw text, so a long answer keeps only what is seen as Markdown. What is far is also
// kept out of layout, at the height it had when it went: only then, since WebKit leaves a box
// newly kept out of layout empty until the next frame, at a guessed height, which near the view
// would show as a blank that comes and goes.
function useNear(lazy: boolean) {
  const box = useRef<HTMLDivElement>(null);
  const [state, setState] = useState<{ seen: boolean; height: number }>(() => ({
    seen: !lazy || typeof IntersectionObserver === "undefined",
    height: 0,
  }));
  useEffect(() => {
    if (!lazy || !box.current || typeof IntersectionObserver === "undefined") {
      setState((s) => (s.seen ? s : { seen: true, height: 0 }));
      return;
    }
    const io = new IntersectionObserver(
      (list) => {
        const last = list[list.length - 1];
        if (!last) return;
        const seen = last.isIntersecting;
        setState((s) => (s.seen === seen ? s : { seen, height: seen ? 0 : Math.round(last.boundingClientRect?.height ?? 0) }));
      },
      { root: streamScrollerOf(box.current), rootMargin: NEAR },
    );
    io.observe(box.current);
    return () => io.disconnect();
  }, [lazy]);
  const far = !state.seen;
  return {
    box,
    seen: state.seen,
    // The class and the height that keep a far element out of layout.
    farClass: far ? " far" : "",
    farStyle: far && state.height ? { containIntrinsicSize: `auto ${state.height}px` } : undefined,
  };
}

// One piece, parsed in the worker where there is one: until its first tree comes (a frame or
// two) it shows its text as flowing words, and while it grows it shows the last tree that came.
// The piece a stream grows while the page is behind it waits to be parsed until it stops
// growing: it would be parsed and laid out again at each frame, and it stops within the next.
const Piece = memo(function Piece({ text, projectId, growing }: { text: string; projectId: string; growing: boolean }) {
  const plain = plainParagraph(text);
  const { tree, inPlace } = useMarkdownTree(text, growing || plain);
  // A paragraph with nothing for the parser to do is drawn as its paragraph at once: laid out
  // once, not once as words waiting and again as their tree (a chunk of megabytes with no
  // space is mostly such pieces, and its layout is the costly part).
  if (plain)
    return (
      <div className="pm-md selectable">
        <p dir="auto">{text.trimEnd()}</p>
      </div>
    );
  if (inPlace) return <Markdown text={text} projectId={projectId} />;
  if (!tree)
    return (
      <div className="pm-md cs-md-pending selectable" dir="auto">
        {withoutMarkers(text)}
      </div>
    );
  if (typeof tree === "string") return <MarkdownHtml html={tree} />;
  return <MarkdownTree tree={tree} projectId={projectId} />;
});

// Text that parses as one paragraph of itself: no character Markdown gives a meaning to, no line
// break, nothing at its start that opens a block, nothing an address could be found in.
const PLAIN = /^[^\s\d+=-][^*_`[\]<>!#|~\\&:@\n\r]*$/;
const plainParagraph = (s: string) => s.length > 0 && PLAIN.test(s) && !/www\./i.test(s);

const endsInSpace = (s: string) => /\s/.test(s.charAt(s.length - 1));

// Pieces of one block; a table's rows are parsed after its head, which shows on the first only.
// In a long block, a full part far from the view shows its raw text.
const PiecePart = memo(function PiecePart({
  pieces,
  first,
  flow,
  head,
  projectId,
  lazy,
  growing,
}: {
  pieces: string[];
  /** The part's place in its block (a table's head shows in the first part's first piece). */
  first: number;
  /** Its pieces continue one paragraph. */
  flow: boolean;
  head: string;
  projectId: string;
  lazy: boolean;
  /** Its last piece is the one the stream grows, while the page is behind. */
  growing: boolean;
}) {
  const { box, seen, farClass, farStyle } = useNear(lazy);
  return (
    <div ref={box} className={"cs-md-part" + (flow ? " flow" : "") + farClass} style={farStyle}>
      {seen ? (
        pieces.map((p, i) => (
          <div key={i} className={"cs-md-piece" + (head && (first > 0 || i > 0) ? " more" : "")}>
            <Piece text={head ? head + "\n" + p : p} projectId={projectId} growing={growing && i === pieces.length - 1} />
            {/* A piece cut at a space or a line end gives back the space its parse dropped where
                the next piece flows on (selected and copied with them). */}
            {flow && i < pieces.length - 1 && endsInSpace(p) ? " " : null}
          </div>
        ))
      ) : (
        <div className="pm-md cs-md-raw selectable" dir="auto">
          {withoutMarkers(pieces.join(""))}
        </div>
      )}
    </div>
  );
});

const FencePart = memo(function FencePart({ lines }: { lines: string[] }) {
  return (
    <>
      {lines.map((l, i) => (
        <span key={i} className="cs-fence-part">
          {l}
        </span>
      ))}
    </>
  );
});

// A code fence as the Markdown view draws one, its lines in parts laid out each on its own.
function FenceBlock({ block }: { block: MdBlock }) {
  const t = useTexts();
  const text = useMemo(() => (block.open ? "" : piecesOf(block).join("")), [block]);
  const lang = block.fence?.lang;
  return (
    <div className="pm-md selectable">
      <div className="pm-md-pre">
        <pre>
          <code className={"pm-md-code" + (lang ? ` language-${lang}` : "")}>
            {block.parts.map((p, i) => (
              <FencePart key={i} lines={p} />
            ))}
          </code>
        </pre>
        {!block.open && <CopyButton className="pm-md-copy" text={text} title={t("common.copyCode")} />}
      </div>
    </div>
  );
}

/** Groups of an answer, and parts of a long block, are kept in bands of this many. */
const BAND = 32;

// A band of groups or parts: far from the view, it is kept out of layout as a whole. WebKit's
// work at each frame grows with the number of elements kept out of layout that it visits, and
// a far band is one however much it holds.
function Band({ lazy, children }: { lazy: boolean; children: ReactNode }) {
  const { box, farClass, farStyle } = useNear(lazy);
  return (
    <div ref={box} className={"cs-md-band" + farClass} style={farStyle}>
      {children}
    </div>
  );
}

// Items drawn in bands of `BAND`; the last band, where a stream grows, is never far. An item
// keeps its band and place as the list grows, so nothing already drawn is drawn again.
function inBands<T>(items: T[], lazy: boolean, draw: (item: T, i: number) => ReactNode): ReactNode[] {
  const bands: ReactNode[] = [];
  const count = Math.ceil(items.length / BAND);
  for (let b = 0; b < count; b++)
    bands.push(
      <Band key={b} lazy={lazy && b < count - 1}>
        {items.slice(b * BAND, (b + 1) * BAND).map((item, j) => draw(item, b * BAND + j))}
      </Band>,
    );
  return bands;
}

const Block = memo(function Block({
  block,
  projectId,
  lazy,
  growing,
}: {
  block: MdBlock;
  projectId: string;
  lazy: boolean;
  growing: boolean;
}) {
  if (block.fence) return <FenceBlock block={block} />;
  const long = block.parts.length > 1 || block.parts[0].length > 1;
  return (
    <div className={"cs-md-block" + (block.head ? " table" : "") + (long ? " long" : "")}>
      {inBands(block.parts, lazy, (p, i) => (
        <PiecePart
          key={i % BAND}
          pieces={p}
          first={i}
          flow={block.flow && p.length > 1}
          head={block.head}
          projectId={projectId}
          lazy={lazy && i < block.parts.length - 2}
          growing={growing && block.open && i === block.parts.length - 1}
        />
      ))}
    </div>
  );
});

// A group is parsed while near the view and goes back to its raw text once far from it, and so
// are the full parts of a long block in it: a long answer keeps only what is seen as Markdown,
// so the page's work (and its collector's) does not grow with the answer.
const BlockGroup = memo(function BlockGroup({
  blocks,
  projectId,
  lazy,
  long,
  growing,
}: {
  blocks: MdBlock[];
  projectId: string;
  lazy: boolean;
  long: boolean;
  /** Its last block is the one the stream grows, while the page is behind. */
  growing: boolean;
}) {
  const { box, seen, farClass, farStyle } = useNear(lazy);
  return (
    <div ref={box} className={"cs-md-group" + farClass} style={farStyle}>
      {seen ? (
        blocks.map((b, i) => <Block key={i} block={b} projectId={projectId} lazy={long} growing={growing && i === blocks.length - 1} />)
      ) : (
        <div className="pm-md cs-md-raw selectable" dir="auto">
          {withoutMarkers(blocks.map(blockSource).join("\n\n"))}
        </div>
      )}
    </div>
  );
});

/** Characters of a stream's growth drawn in one frame, at first and at most, as far as frames
 * cost what the page can hold, and at least `CATCH_UP` of what waits. Once the page is behind
 * (`PACE_AFTER`), what waits is taken at a pace set by time (`CATCH_UP_MS`), so a busy machine,
 * whose frames are slow, draws more per frame, not less. The rest waits, shown meanwhile as its
 * text once it has waited long (see `Tail`). */
const BUDGET = 4096;
const MIN_BUDGET = 256;
/** The least a frame takes when a worker parses: a table's piece. */
const MIN_BUDGET_WORKER = 256;
const MAX_BUDGET = 64 * 1024;
const REFRESH = 1000 / 60;
/** Whatever the frames cost, what waits (and `CATCH_UP_FLOOR` more, so that it ends) is taken at
 * this pace: each frame takes the share of it its time is of `CATCH_UP_MS`. A page behind its
 * stream is so by about that much text, and whole about that long after its stream ends. */
const CATCH_UP_MS = 300;
const CATCH_UP_FLOOR = 16 * 1024;
/** A frame takes at least this share of what waits (up to `MAX_BUDGET`) while the page keeps up. */
const CATCH_UP = 1 / 30;
/** Once the oldest text waiting has waited this long (ms), the page is behind: what waits is
 * taken at the time pace. Before, a frame takes what its budget holds: a pace set by time takes
 * more when a frame is slow, which makes the next one slower where nothing else holds the frames
 * back. */
const PACE_AFTER = 250;
/** What has waited this long (ms) shows as its text, until what waits is this young again
 * (`TAIL_OFF`): laying the same text out twice, as text and then as Markdown, costs a page that
 * keeps up more than it gives. A backlog of `TAIL_BIG` or more (a chunk of megabytes) shows after
 * `TAIL_BIG_AFTER`: the frames will take a while to reach its end. */
const TAIL_AFTER = 400;
const TAIL_OFF = 150;
const TAIL_BIG = 128 * 1024;
const TAIL_BIG_AFTER = 100;
/** An answer one of whose chunks left `TAIL_BIG` or more waiting at once, with runs of text
 * with no white space in it (a chunk of megabytes with no line break), shows its tail at once,
 * and keeps every piece of it and every part of its Markdown out of layout while off the view
 * (Stream.css): such a run costs WebKit about 3 ms a KB to lay out (ten times words), so the two
 * parts at the Markdown's end, below the tail and out of sight, would cost a frame a quarter of
 * a second. Its first `UNBROKEN_SCAN` characters tell. */
const UNBROKEN_SCAN = 64 * 1024;
// A run the splitter cuts into pieces of its own.
const UNBROKEN_RUN = new RegExp(`\\S{${LINE_PIECE}}`);
/** What a frame of such an answer takes at most, and how far past the Markdown its tail goes:
 * out of layout, their cost is the page's own work on them (the cut, the render, the text
 * nodes), which takes a frame of 1.5 MB 100 ms and more. The reader at the view's end sees the
 * tail's end move on as the Markdown does. */
const GIANT_TAKE = 256 * 1024;
const GIANT_TAIL = 512 * 1024;
const unbroken = (s: string) => UNBROKEN_RUN.test(s.slice(0, UNBROKEN_SCAN));
/** A frame's drawing of the answer is kept near this (ms): the budget follows what it costs. */
const FRAME_TARGET = 12;
/** A frame of the page this long (ms) since the last take shrinks the budget, and frames all
 * this short let it grow. A frame holds what the render does not: the layout and paint of what
 * was drawn, and of the trees the worker sent for it. Any tighter, and a long table that keeps
 * frames near two refreshes falls behind its stream (at 24 ms, whole a second after its turn's
 * end rather than by it) for no clearly shorter frames. */
const SLOW_FRAME = 30;
const FAST_FRAME = 22;
/** Two takes further apart than this (ms) were not in a row (the stream had paused). */
const IN_A_ROW = 250;
/** A render this soon after the last one that took from the backlog takes nothing (same frame). */
const SAME_FRAME = 12;

/** An answer's text past this is folded: drawn only when asked for, as drawing megabytes more
 * gives a reader nothing the copy button does not (its text stays whole there). */
export const FOLD_AT = 4 * 1024 * 1024;
let foldAt = FOLD_AT;
/** For tests: where answers fold from now on. */
export function setFoldAt(n: number): void {
  foldAt = n;
}
/** A new text is drawn at once up to this; the rest as a stream's growth is, a frame's share at
 * a time (an answer's first chunk can be megabytes). */
const AT_ONCE = 64 * 1024;

// A count of characters as the page writes sizes ("30 KB", "96 MB").
function sizeText(n: number, t: Translate): string {
  if (n > 1_000_000) return t("session.sizeMB", { size: Math.round(n / 1_000_000) });
  if (n > 1_000) return t("session.sizeKB", { size: Math.round(n / 1_000) });
  return t("session.sizeB", { size: n });
}

// The first `n` characters of `s`, or fewer so as not to split a surrogate pair.
function cutAt(s: string, n: number): number {
  if (n >= s.length) return s.length;
  const c = s.charCodeAt(n);
  return c >= 0xdc00 && c <= 0xdfff ? n - 1 : n;
}

// The text that waits for later frames, as the chunks it came in with when each came: taking a
// frame's share copies that share only, however much waits (one string sliced at each frame
// would be copied whole at each), and the oldest chunk's time tells how far behind the page is.
class Backlog {
  private chunks: string[] = [];
  private times: number[] = [];
  private head = 0;
  left = 0;

  add(s: string, at: number): void {
    if (!s) return;
    this.chunks.push(s);
    this.times.push(at);
    this.left += s.length;
  }

  clear(): void {
    this.chunks = [];
    this.times = [];
    this.head = 0;
    this.left = 0;
  }

  /** How long (ms) the oldest text still waiting has waited at `now`; 0 when none waits. */
  age(now: number): number {
    return this.times.length ? now - this.times[0] : 0;
  }

  /** Up to `n` characters from the front (fewer rather than half a surrogate pair). */
  take(n: number): string {
    let out = "";
    while (n > 0 && this.chunks.length) {
      const c = this.chunks[0];
      const at = cutAt(c, this.head + n);
      if (at <= this.head) break;
      out += c.slice(this.head, at);
      n -= at - this.head;
      this.left -= at - this.head;
      if (at >= c.length) {
        this.chunks.shift();
        this.times.shift();
        this.head = 0;
      } else this.head = at;
    }
    return out;
  }
}

/** The text not drawn as Markdown yet is shown in pieces of about this many characters, each
 * cut at the first line end past a fixed place, so that as it drains only its first piece
 * changes and, in a text of lines, no line breaks where a piece ends. */
const TAIL_PIECE = 8 * 1024;
/** The last tail pieces stay in layout; those before them, off the view's end, are kept out. */
const TAIL_NEAR = 2;

// Where tail piece `k` of `text` begins: after the first line end within TAIL_PIECE of its fixed
// place, else there. Kept once the text holds that far, as it never changes then.
function tailCut(text: string, k: number, known: Map<number, number>): number {
  const seen = known.get(k);
  if (seen !== undefined) return seen;
  const at = k * TAIL_PIECE;
  const end = Math.min(text.length, at + TAIL_PIECE);
  let cut = at;
  for (let i = at; i < end; i++)
    if (text.charCodeAt(i) === 10) {
      cut = i + 1;
      break;
    }
  cut = cutAt(text, cut);
  if (cut > at || end === at + TAIL_PIECE) known.set(k, cut);
  return cut;
}

// A frame's `room` from `from` moved to the nearest place a tail piece begins (at least the
// first), where one is before `to`.
function tailAligned(text: string, from: number, room: number, to: number, cuts: Map<number, number>): number {
  if (from + room >= to) return room;
  const k = Math.floor((from + room) / TAIL_PIECE);
  let c = tailCut(text, k, cuts);
  if (c <= from) c = tailCut(text, k + 1, cuts);
  return c > from && c <= to ? c - from : room;
}

const TailPiece = memo(function TailPiece({ text, far }: { text: string; far: boolean }) {
  return <div className={"cs-md-tail-piece" + (far ? " far" : "")}>{withoutMarkers(text)}</div>;
});

// What of an answer waits for its Markdown, shown at once as its text without markers: the
// page is never behind its stream by more than the Markdown's catching up, however slow the
// frames. The Markdown takes it over from the front.
function Tail({ text, from, to, cuts, near }: { text: string; from: number; to: number; cuts: Map<number, number>; near: number }) {
  const pieces: ReactNode[] = [];
  const first = Math.floor(from / TAIL_PIECE);
  const last = Math.floor(to / TAIL_PIECE);
  for (let k = first, start = from; k <= last && start < to; k++) {
    const end = k === last ? to : Math.min(to, Math.max(start, tailCut(text, k + 1, cuts)));
    if (start < end) pieces.push(<TailPiece key={k} text={text.slice(start, end)} far={k < last - near} />);
    start = end;
  }
  return (
    <div className="pm-md cs-md-tail selectable" dir="auto">
      {pieces}
    </div>
  );
}

export function AgentMarkdown({ text, projectId, entry }: { text: string; projectId: string; entry?: Entry }) {
  const splitter = useRef<BlockSplitter | null>(null);
  const drawn = useRef<Entry | null>(null);
  // The text handed over so far, what of it waits for a later frame, and the frame's budget.
  const feed = useRef({
    known: null as string | null,
    backlog: new Backlog(),
    // The text that waits shows as its text (see Tail).
    tailing: false,
    // A chunk with no white space for long left `TAIL_BIG` or more waiting at once (see `unbroken`).
    giant: false,
    // Where the tail's pieces begin (see tailCut).
    cuts: new Map<number, number>(),
    // Characters handed to the splitter, and how many may be before the rest is folded.
    drawn: 0,
    most: foldAt,
    budget: BUDGET,
    began: 0,
    took: -Infinity,
    // The longest frame of the page since the last take; what it was at this take; the frame
    // request that times them.
    worst: 0,
    frame: 0,
    watch: 0,
  });
  const [, tick] = useReducer((n: number) => n + 1, 0);
  const t = useTexts();
  if (!splitter.current) splitter.current = new BlockSplitter();
  const f = feed.current;
  f.began = performance.now();
  // A streamed entry hands over only what it added since the one drawn last; an entry that
  // replaced it with the same text (a turn's end) adds nothing.
  let added =
    entry && drawn.current && entry !== drawn.current ? growthSince(entry, drawn.current) : entry && entry === drawn.current ? "" : null;
  if (added === null && f.known !== null && (text === f.known || text.startsWith(f.known))) added = text.slice(f.known.length);
  let split;
  if (added === null) {
    // A new text is drawn at once (far groups stay raw until seen) as far as AT_ONCE.
    f.backlog.clear();
    f.cuts.clear();
    const at = cutAt(text, Math.min(AT_ONCE, f.most));
    split = splitter.current.update(at < text.length ? text.slice(0, at) : text);
    f.drawn = at;
    f.took = f.began;
    f.backlog.add(text.slice(at), f.began);
    f.giant = f.backlog.left >= TAIL_BIG && unbroken(text);
  } else {
    // A growth is drawn as far as a frame's budget goes, once a frame; the rest waits for the
    // next frames, and all of it while a key waits for its frame.
    const behind = f.backlog.left > 0;
    f.backlog.add(added, f.began);
    if (added.length >= TAIL_BIG && unbroken(added)) f.giant = true;
    let share;
    if (f.backlog.age(f.began) >= PACE_AFTER) {
      const since = Math.min(CATCH_UP_MS, f.began - f.took);
      const refreshes = Math.max(1, since / REFRESH);
      share = Math.min(MAX_BUDGET * refreshes, Math.ceil(((f.backlog.left + CATCH_UP_FLOOR) * since) / CATCH_UP_MS));
    } else share = Math.min(MAX_BUDGET, Math.ceil(f.backlog.left * CATCH_UP));
    let room = Math.min(Math.max(f.budget, share), f.most - f.drawn, f.giant ? GIANT_TAKE : Infinity);
    // While the tail shows, a frame takes whole tail pieces: the pieces left keep their text.
    if (f.tailing) room = tailAligned(text, text.length - f.backlog.left, room, Math.min(text.length, f.most), f.cuts);
    const take = (behind && f.began - f.took < SAME_FRAME) || inputWaiting() || room <= 0 ? "" : f.backlog.take(room);
    if (take) {
      f.frame = f.began - f.took < IN_A_ROW ? f.worst : 0;
      f.worst = 0;
      f.took = f.began;
      f.drawn += take.length;
    }
    split = splitter.current.extend(take);
  }
  // What waits past the fold is not drawn until asked for.
  const folded = f.backlog.left > 0 && f.drawn >= f.most;
  const behind = f.backlog.left > 0 && !folded;
  const lag = f.backlog.age(f.began);
  if (behind && f.giant && f.backlog.left >= TAIL_BIG) f.tailing = true;
  else if (!behind || lag < TAIL_OFF) f.tailing = false;
  else if (lag >= TAIL_AFTER || (lag >= TAIL_BIG_AFTER && f.backlog.left >= TAIL_BIG)) f.tailing = true;
  const tail = f.tailing;
  f.known = text;
  drawn.current = entry ?? null;
  useLayoutEffect(() => {
    // The answer's render and React's commit of it.
    measure("pm:commit", f.began);
    if (f.took !== f.began) return;
    const spent = performance.now() - f.began;
    // A long frame shrinks the budget the more the longer it was; it grows only while the
    // budget is what holds the stream back and frames come in time.
    const slow = spent > FRAME_TARGET || f.frame > SLOW_FRAME;
    const grow = behind && spent < FRAME_TARGET / 2 && f.frame < FAST_FRAME;
    const by = slow ? Math.max(0.5, Math.min(0.7, SLOW_FRAME / Math.max(f.frame, spent * 2))) : grow ? 1.3 : 1;
    f.budget = Math.round(Math.min(MAX_BUDGET, Math.max(workerParses() ? MIN_BUDGET_WORKER : MIN_BUDGET, f.budget * by)));
  });
  useEffect(() => {
    if (!behind) return;
    const id = requestAnimationFrame(tick);
    return () => cancelAnimationFrame(id);
  });
  // While the stream draws, the page's frames are timed: whether it keeps up or not, what it
  // draws must leave each frame short.
  useEffect(() => {
    if (f.watch || f.took !== f.began || typeof requestAnimationFrame !== "function") return;
    let prev = performance.now();
    const step = () => {
      const now = performance.now();
      f.worst = Math.max(f.worst, now - prev);
      prev = now;
      f.watch = now - f.took < IN_A_ROW ? requestAnimationFrame(step) : 0;
    };
    f.watch = requestAnimationFrame(step);
  });
  useEffect(
    () => () => {
      cancelAnimationFrame(f.watch);
      f.watch = 0;
    },
    [f],
  );
  const { groups } = split;
  const lazy = text.length > LAZY_AT;
  return (
    <div className={"cs-md" + (f.giant ? " giant" : "")} data-parse={workerParses() ? "worker" : undefined}>
      {inBands(groups, lazy, (g, i) => (
        // The last two groups are at the view's end, where a stream keeps it.
        <BlockGroup
          key={i % BAND}
          blocks={g}
          projectId={projectId}
          lazy={lazy && i < groups.length - 2}
          long={lazy}
          growing={behind && i === groups.length - 1}
        />
      ))}
      {tail && (
        // A giant chunk's tail pieces are all kept out of layout while off the view, and it
        // goes only so far past the Markdown.
        <Tail
          text={text}
          from={text.length - f.backlog.left}
          to={Math.min(text.length, f.most, f.giant ? text.length - f.backlog.left + GIANT_TAIL : Infinity)}
          cuts={f.cuts}
          near={f.giant ? -1 : TAIL_NEAR}
        />
      )}
      {folded && (
        <div className="cs-md-fold">
          <span>{t("stream.foldedRest", { size: sizeText(f.backlog.left, t) })}</span>
          <button
            type="button"
            className="cs-md-fold-all"
            onClick={() => {
              f.most = Infinity;
              tick();
            }}
          >
            {t("stream.showRest")}
          </button>
        </div>
      )}
    </div>
  );
}
