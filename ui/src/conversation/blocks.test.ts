import { describe, expect, it } from "vitest";
import { allBlocks, blockPieces, BlockSplitter, FENCE_PART, FenceParts, GROUP, markdownBlocks } from "./blocks";
import { appendEntry, growthSince, resetStatesForTests, stateOf } from "./state";

const samples = [
  "# T\n\npara\nline\n\n```\na\n\nb\n```\n\n~~~\n```\n\n~~~\nend",
  "one\n\n\n\ntwo\n\n",
  "text then\n```ts\nconst a = 1;\n\nconst b = 2;\n```\nafter\n\nlast",
  Array.from({ length: 120 }, (_, i) => `Paragraph ${i} with *some* words.`).join("\n\n"),
  "```\n" + Array.from({ length: 300 }, (_, i) => `line ${i}`).join("\n") + "\n```\n\ndone",
];
// The blocks that show (a run of blank lines may leave an empty one, drawn as nothing).
const shown = (blocks: string[]) => blocks.filter((b) => b !== "");
const whole = (text: string) => shown(markdownBlocks(text));

describe("an answer cut into blocks as it streams", () => {
  it.each(samples.map((s, i) => [i, s]))("gives the same blocks as the whole cut at every chunk (sample %i)", (_i, text) => {
    for (const size of [1, 3, 17, 64]) {
      const cut = new BlockSplitter();
      for (let at = size; at < text.length + size; at += size) {
        const part = text.slice(0, at);
        expect(shown(allBlocks(cut.update(part)))).toEqual(whole(part));
      }
    }
  });

  it("keeps every full group and the closed blocks as they were, and draws only the open block anew", () => {
    const text = Array.from({ length: GROUP * 2 + 5 }, (_, i) => `p${i}`).join("\n\n");
    const cut = new BlockSplitter();
    const first = cut.update(text);
    expect(first.groups.map((g) => g.length)).toEqual([GROUP, GROUP, 4]);
    expect(first.open).toBe(`p${GROUP * 2 + 4}`);
    const next = cut.update(text + " more");
    expect(next.groups).toBe(first.groups);
    expect(next.open).toBe(`p${GROUP * 2 + 4} more`);
    const closed = cut.update(text + " more\n\nnew");
    expect(closed.groups[0]).toBe(first.groups[0]);
    expect(closed.groups[1]).toBe(first.groups[1]);
    expect(closed.groups[2]).toHaveLength(5);
  });

  it("tells an open code fence from a block that only holds one", () => {
    const cut = new BlockSplitter();
    expect(cut.update("```ts\nconst a = 1;\nconst b").openFence).toBe(true);
    expect(cut.update("```ts\nconst a = 1;\nconst b = 2;\n```").openFence).toBe(false);
    expect(new BlockSplitter().update("Some text\n```\ncode").openFence).toBe(false);
  });

  it("cuts an open fence into parts of whole lines that keep their strings as it grows", () => {
    const lines = Array.from({ length: FENCE_PART * 2 + 5 }, (_, i) => `line ${i}`);
    const cut = new FenceParts();
    const first = cut.update(lines.slice(0, FENCE_PART * 2).join("\n") + "\nline");
    expect(first.parts).toEqual([lines.slice(0, FENCE_PART).join("\n"), lines.slice(FENCE_PART, FENCE_PART * 2).join("\n")]);
    expect(first.tail).toBe("line");
    const next = cut.update(lines.join("\n") + "\n");
    expect(next.parts).toBe(first.parts);
    expect(next.tail).toBe(lines.slice(FENCE_PART * 2).join("\n") + "\n");
    // What the parts and the tail show is the body, line for line.
    expect([...next.parts, next.tail].join("\n")).toBe(lines.join("\n") + "\n");
    expect(cut.update("other\n").parts).toEqual([]);
    expect(cut.update("").tail).toBe("");
  });

  it("starts over on a text that does not continue the last one", () => {
    const cut = new BlockSplitter();
    cut.update("a\n\nb\n\nc");
    expect(allBlocks(cut.update("x\n\ny"))).toEqual(["x", "y"]);
  });

  it("cuts a long block into pieces that keep their place as it grows", () => {
    const sentence = "A sentence with *some* words in it. ";
    const para = sentence.repeat(400).trim();
    const { pieces, inline } = blockPieces(para);
    expect(inline).toBe(true);
    expect(pieces.join(" ")).toBe(para);
    expect(pieces.length).toBeGreaterThan(3);
    const longer = blockPieces(para + " More words");
    expect(longer.pieces.slice(0, -1)).toEqual(pieces.slice(0, -1));
    const lines = Array.from({ length: 400 }, (_, i) => `- item ${i} with words`).join("\n");
    const cut = blockPieces(lines);
    expect(cut.inline).toBe(false);
    expect(cut.pieces.join("\n")).toBe(lines);
    expect(cut.pieces.every((p) => p.startsWith("- item"))).toBe(true);
  });

  it("hands a view only the text a streamed answer added since the entry it drew", () => {
    resetStatesForTests();
    const cut = new BlockSplitter();
    appendEntry("p", "c", { kind: "agent", text: "# Title\n\nfirst " });
    const first = stateOf("p", "c").entries[0];
    cut.extend(String(first.text));
    appendEntry("p", "c", { kind: "agent", text: "part\n\n```ts\nconst a" });
    appendEntry("p", "c", { kind: "agent", text: " = 1;\n" });
    const now = stateOf("p", "c").entries[0];
    const added = growthSince(now, first);
    expect(added).toBe("part\n\n```ts\nconst a = 1;\n");
    expect(allBlocks(cut.extend(added!))).toEqual(markdownBlocks(String(now.text)).filter((b) => b !== ""));
    expect(growthSince(first, now)).toBeNull();
    expect(growthSince(now, { kind: "agent", text: "# Title" })).toBeNull();
    // The link is never saved and never copied with the entry.
    expect(JSON.stringify(now)).toBe(JSON.stringify({ kind: "agent", text: String(now.text) }));
    expect(growthSince({ ...now, text: String(now.text) + "!" }, now)).toBeNull();
  });

  it("keeps the growth of the last few thousand chunks only", () => {
    resetStatesForTests();
    appendEntry("p", "c", { kind: "agent", text: "0" });
    const first = stateOf("p", "c").entries[0];
    let recent = first;
    for (let i = 1; i <= 6000; i++) {
      appendEntry("p", "c", { kind: "agent", text: "." });
      if (i === 5000) recent = stateOf("p", "c").entries[0];
    }
    const now = stateOf("p", "c").entries[0];
    expect(growthSince(now, recent)).toBe(".".repeat(1000));
    expect(growthSince(now, first)).toBeNull();
  });
});
