// An agent's answer as Markdown, drawn block by block as it streams: closed blocks are parsed
// once, in groups that are skipped by identity and kept out of layout while off screen; only the
// open last block is drawn again at each change (an open code fence as plain code, without a
// Markdown pass). In a long answer, groups far from view show their raw text until they come
// near it, so that opening a window on a 2 MB answer parses only what is seen.
import { memo, useEffect, useRef, useState } from "react";
import { Markdown } from "../components/Markdown";
import { BlockSplitter, blockPieces, LONG_BLOCK } from "./blocks";
import type { Entry } from "./entries";
import { growthSince } from "./state";

/** Answers longer than this parse their groups as they come near the view. */
export const LAZY_AT = 48 * 1024;
/** How near the view (px) a group gets parsed. */
const NEAR = "1500px 0px";

/** A block as Markdown; a very long one in pieces, each parsed once. */
const Block = memo(function Block({ text, projectId }: { text: string; projectId: string }) {
  if (text.length <= LONG_BLOCK || /^\s{0,3}(`{3,}|~{3,})/.test(text)) return <Markdown text={text} projectId={projectId} />;
  const { pieces, inline } = blockPieces(text);
  return (
    <div className={"cs-md-pieces" + (inline ? " inline" : "")}>
      {pieces.map((p, i) => (
        <Markdown key={i} text={p} projectId={projectId} />
      ))}
    </div>
  );
});

const BlockGroup = memo(function BlockGroup({ blocks, projectId, lazy }: { blocks: string[]; projectId: string; lazy: boolean }) {
  const box = useRef<HTMLDivElement>(null);
  const [seen, setSeen] = useState(!lazy || typeof IntersectionObserver === "undefined");
  useEffect(() => {
    if (seen || !box.current) return;
    const io = new IntersectionObserver(
      (list) => {
        if (list.some((e) => e.isIntersecting)) setSeen(true);
      },
      { rootMargin: NEAR },
    );
    io.observe(box.current);
    return () => io.disconnect();
  }, [seen]);
  return (
    <div ref={box} className="cs-md-group">
      {seen ? (
        blocks.map((b, i) => <Block key={i} text={b} projectId={projectId} />)
      ) : (
        <div className="pm-md cs-md-raw selectable" dir="auto">{blocks.join("\n\n")}</div>
      )}
    </div>
  );
});

// The open code fence as it grows: its lines as text, its fence line left out.
function OpenFence({ text }: { text: string }) {
  const body = text.slice(text.indexOf("\n") + 1);
  return (
    <div className="pm-md selectable">
      <div className="pm-md-pre">
        <pre>
          <code>{text.includes("\n") ? body : ""}</code>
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
      {open && (openFence ? <OpenFence text={open} /> : <Block text={open} projectId={projectId} />)}
    </div>
  );
}
