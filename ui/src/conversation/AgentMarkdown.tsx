// An agent's answer as Markdown, drawn block by block as it streams: closed blocks are parsed
// once, in groups that are skipped by identity and kept out of layout while off screen; only the
// open last block is drawn again at each change (an open code fence as plain code, without a
// Markdown pass). In a long answer, groups far from view show their raw text until they come
// near it, so that opening a window on a 2 MB answer parses only what is seen.
import { memo, useEffect, useRef, useState } from "react";
import { Markdown } from "../components/Markdown";
import { BlockSplitter, blockPieces, FenceParts, LONG_BLOCK, OPEN_PIECE } from "./blocks";
import type { Entry } from "./entries";
import { growthSince } from "./state";

/** Answers longer than this parse their groups as they come near the view. */
export const LAZY_AT = 48 * 1024;
/** How near the view (px) a group gets parsed. */
const NEAR = "1500px 0px";

// A line that opens a heading, a quote, a list or a table: not a plain paragraph.
const BLOCK_MARK = /^\s{0,3}([#>|*+-]|\d+[.)])/;

/**
 * A block as Markdown; a very long one in pieces, each parsed once. The open block of a stream
 * is cut finer when it is one paragraph (no line break): a frame parses only its last piece.
 */
const Block = memo(function Block({ text, projectId, open = false }: { text: string; projectId: string; open?: boolean }) {
  const fine = open && text.length > OPEN_PIECE * 2 && !text.includes("\n") && !BLOCK_MARK.test(text);
  if (!fine && (text.length <= LONG_BLOCK || /^\s{0,3}(`{3,}|~{3,})/.test(text))) return <Markdown text={text} projectId={projectId} />;
  const { pieces, inline } = blockPieces(text, fine ? OPEN_PIECE : undefined);
  return (
    <div className={"cs-md-pieces" + (inline ? " inline" : "") + (fine ? " flow" : "")}>
      {pieces.map((p, i) => (
        <Markdown key={i} text={p} projectId={projectId} />
      ))}
    </div>
  );
});

// A group is parsed while near the view and goes back to its raw text once far from it: a long
// answer keeps only what is seen as Markdown, so the page's work (and its collector's) does not
// grow with the answer.
const BlockGroup = memo(function BlockGroup({ blocks, projectId, lazy }: { blocks: string[]; projectId: string; lazy: boolean }) {
  const box = useRef<HTMLDivElement>(null);
  const [seen, setSeen] = useState(!lazy || typeof IntersectionObserver === "undefined");
  useEffect(() => {
    if (!lazy || !box.current || typeof IntersectionObserver === "undefined") {
      setSeen(true);
      return;
    }
    const io = new IntersectionObserver(
      (list) => {
        const last = list[list.length - 1];
        if (last) setSeen(last.isIntersecting);
      },
      { rootMargin: NEAR },
    );
    io.observe(box.current);
    return () => io.disconnect();
  }, [lazy]);
  return (
    <div ref={box} className="cs-md-group">
      {seen ? (
        blocks.map((b, i) => <Block key={i} text={b} projectId={projectId} />)
      ) : (
        <div className="pm-md cs-md-raw selectable" dir="auto">
          {blocks.join("\n\n")}
        </div>
      )}
    </div>
  );
});

const FencePart = memo(function FencePart({ text }: { text: string }) {
  return <span className="cs-fence-part">{text}</span>;
});

// The open code fence as it grows: its lines as text, its fence line left out, in parts of
// whole lines that are laid out once; only the last lines change from frame to frame.
function OpenFence({ text }: { text: string }) {
  const cut = useRef<FenceParts | null>(null);
  if (!cut.current) cut.current = new FenceParts();
  const { parts, tail } = cut.current.update(text.includes("\n") ? text.slice(text.indexOf("\n") + 1) : "");
  return (
    <div className="pm-md selectable">
      <div className="pm-md-pre">
        <pre>
          <code>
            {parts.map((p, i) => (
              <FencePart key={i} text={p} />
            ))}
            {tail && <span className="cs-fence-part">{tail}</span>}
          </code>
        </pre>
      </div>
    </div>
  );
}

export function AgentMarkdown({ text, projectId, entry }: { text: string; projectId: string; entry?: Entry }) {
  const splitter = useRef<BlockSplitter | null>(null);
  const drawn = useRef<Entry | null>(null);
  if (!splitter.current) splitter.current = new BlockSplitter();
  // A streamed entry hands over only what it added since the one drawn last.
  const added = entry && drawn.current ? (entry === drawn.current ? "" : growthSince(entry, drawn.current)) : null;
  const split = added !== null ? splitter.current.extend(added) : (splitter.current.reset(), splitter.current.extend(text));
  drawn.current = entry ?? null;
  const { groups, open, openFence } = split;
  const lazy = text.length > LAZY_AT;
  return (
    <div className="cs-md">
      {groups.map((g, i) => (
        // The last two groups are at the view's end, where a stream keeps it.
        <BlockGroup key={i} blocks={g} projectId={projectId} lazy={lazy && i < groups.length - 2} />
      ))}
      {open && (openFence ? <OpenFence text={open} /> : <Block text={open} projectId={projectId} open />)}
    </div>
  );
}
