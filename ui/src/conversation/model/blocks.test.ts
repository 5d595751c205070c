import { describe, expect, it } from "vitest";
import { blockSource, BlockSplitter, FENCE_PART, GROUP, LINE_PIECE, PIECE, piecesOf, type Split, withoutMarkers } from "./blocks";
import { appendEntry, growthSince, resetStatesForTests, stateOf } from "./state";

const samples = [
  "# T\n\npara\nline\n\n```\na\n\nb\n```\n\n~~~\n```\n\n~~~\nend",
  "one\n\n\n\ntwo\n\n",
  "text then\n```ts\nconst a = 1;\n\nconst b = 2;\n```\nafter\n\nlast",
  Array.from({ length: 120 }, (_, i) => `Paragraph ${i} with *some* words.`).join("\n\n"),
  "```\n" + Array.from({ length: 300 }, (_, i) => `line ${i}`).join("\n") + "\n```\n\ndone",
];

// Each block's Markdown as the splitter gives it back.
const sources = (split: Split) => split.groups.flat().map(blockSource);

describe("an answer cut into blocks as it streams", () => {
  it.each(samples.map((s, i) => [i, s]))("gives the same blocks at every chunk as the text so far (sample %i)", (_i, text) => {
    const final = sources(new BlockSplitter().update(text));
    for (const size of [1, 3, 17, 64]) {
      const cut = new BlockSplitter();
      let split = cut.extend("");
      for (let at = 0; at < text.length; at += size) split = cut.extend(text.slice(at, at + size));
      expect(sources(split)).toEqual(final);
    }
  });

  it("keeps every full group and the closed blocks as they were, and makes only the open block anew", () => {
    const text = Array.from({ length: GROUP * 2 + 5 }, (_, i) => `p${i}`).join("\n\n");
    const cut = new BlockSplitter();
    const first = cut.update(text);
    expect(first.groups.map((g) => g.length)).toEqual([GROUP, GROUP, 5]);
    const open = first.groups[2][4];
    expect([open.open, piecesOf(open)]).toEqual([true, [`p${GROUP * 2 + 4}`]]);
    const next = cut.update(text + " more");
    expect(next.groups[1]).toBe(first.groups[1]);
    expect(next.groups[2].slice(0, 4)).toEqual(first.groups[2].slice(0, 4));
    expect(piecesOf(next.groups[2][4])).toEqual([`p${GROUP * 2 + 4} more`]);
    const closed = cut.update(text + " more\n\nnew");
    expect(closed.groups[0]).toBe(first.groups[0]);
    expect(closed.groups[2][4].open).toBe(false);
    expect(closed.groups[2]).toHaveLength(6);
  });

  it("closes a code fence at its closing line, and tells its language", () => {
    const cut = new BlockSplitter();
    const open = cut.update("Text\n```ts\nconst a = 1;\nconst b").groups.flat();
    expect(open.map((b) => [b.open, b.fence?.lang ?? null, piecesOf(b)])).toEqual([
      [false, null, ["Text"]],
      [true, "ts", ["const a = 1;\nconst b"]],
    ]);
    const closed = cut.update("Text\n```ts\nconst a = 1;\nconst b = 2;\n```\nafter").groups.flat();
    expect(closed.map((b) => [b.open, piecesOf(b)])).toEqual([
      [false, ["Text"]],
      [false, ["const a = 1;\nconst b = 2;\n"]],
      [true, ["after"]],
    ]);
    // A closing line must be as long as the opening one, and "```x`" opens nothing.
    expect(new BlockSplitter().update("````\n```\nstill code").groups.flat()[0].open).toBe(true);
    expect(new BlockSplitter().update("```x`y\nplain").groups.flat()[0].fence).toBeNull();
  });

  it("cuts an open fence into pieces of whole lines that keep their strings as it grows", () => {
    const lines = Array.from({ length: FENCE_PART * 2 + 5 }, (_, i) => `line ${i}`);
    const cut = new BlockSplitter();
    const first = cut.update("```\n" + lines.slice(0, FENCE_PART * 2).join("\n") + "\nline").groups[0][0];
    const part = (from: number, to: number) => lines.slice(from, to).join("\n") + "\n";
    expect(piecesOf(first)).toEqual([part(0, FENCE_PART), part(FENCE_PART, FENCE_PART * 2), "line"]);
    const next = cut.update("```\n" + lines.join("\n") + "\n").groups[0][0];
    expect(next.parts[0].slice(0, 2)).toEqual(first.parts[0].slice(0, 2));
    expect(piecesOf(next).join("")).toBe(lines.join("\n") + "\n");
  });

  it("starts over on a text that does not continue the last one", () => {
    const cut = new BlockSplitter();
    cut.update("a\n\nb\n\nc");
    expect(sources(cut.update("x\n\ny"))).toEqual(["x", "y"]);
  });

  it("cuts a long paragraph, list or table into pieces of about PIECE that keep their place as it grows", () => {
    const para = "A sentence with *some* words in it. ".repeat(400).trim();
    const pieces = piecesOf(new BlockSplitter().update(para).groups[0][0]);
    expect(pieces.length).toBeGreaterThan(3);
    expect(pieces.join("")).toBe(para);
    expect(pieces.slice(0, -1).every((p) => p.length >= PIECE && p.length < PIECE + 40 && p.endsWith(". "))).toBe(true);
    const list = Array.from({ length: 400 }, (_, i) => `- item ${i} with words`).join("\n");
    const items = piecesOf(new BlockSplitter().update(list).groups[0][0]);
    expect(items.length).toBeGreaterThan(3);
    expect(items.every((p) => p.startsWith("- item"))).toBe(true);
    const table = new BlockSplitter().update("| a | b |\n|---|---|\n" + Array.from({ length: 400 }, (_, i) => `| ${i} | x |`).join("\n"))
      .groups[0][0];
    expect(table.head).toBe("| a | b |\n|---|---|");
    expect(piecesOf(table).every((p) => p.startsWith("| "))).toBe(true);
  });

  // A line of megabytes with no space (one chunk of an agent, say), in every kind of block.
  const solid = "x".repeat(LINE_PIECE * 2 + 5) + "\u{1F600}".repeat(LINE_PIECE / 2);
  it.each([
    ["a paragraph", solid, false],
    ["a paragraph's second line", "First line.\n" + solid, false],
    ["a code fence", "```\n" + solid + "\n```", true],
    ["an indented code fence", "  ```\n  " + solid + "\n  ```", true],
    ["a table row", "| a | b |\n|---|---|\n| 1 | " + solid + " |", false],
  ])("cuts a line of megabytes in %s into pieces of at most LINE_PIECE, joined as the text was", (_what, text, fence) => {
    const whole = new BlockSplitter().update(text).groups.flat();
    const streamed = new BlockSplitter();
    for (let at = 0; at < text.length; at += 40000) streamed.extend(text.slice(at, at + 40000));
    for (const blocks of [whole, streamed.extend("").groups.flat()]) {
      const block = blocks[blocks.length - 1];
      expect(!!block.fence).toBe(fence);
      const pieces = piecesOf(block);
      expect(pieces.length).toBeGreaterThan(2);
      expect(Math.max(...pieces.map((p) => p.length))).toBeLessThanOrEqual(LINE_PIECE + 16);
      // No piece ends in half a surrogate pair.
      expect(pieces.every((p) => !/[\ud800-\udbff]$/.test(p))).toBe(true);
      expect(blocks.map(blockSource).join("\n\n")).toBe(fence ? text.replace(/^ {2}/gm, "") : text);
    }
  });

  it("marks the blocks whose pieces all continue one paragraph", () => {
    const para = "A sentence with *some* words in it. ".repeat(100);
    const flows = (text: string) =>
      new BlockSplitter()
        .update(text)
        .groups.flat()
        .map((b) => b.flow);
    expect(flows(para + "\n" + para + "\n\n- a list\n- of two\n\n> quoted\n\n```\ncode\n```\n\n| a |\n|---|\n| 1 |")).toEqual([
      true,
      false,
      false,
      false,
      false,
    ]);
    expect(flows(para + "\n- an item that interrupts it\n")).toEqual([false]);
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
    expect(sources(cut.extend(added!))).toEqual(["# Title", "first part", "```ts\nconst a = 1;\n"]);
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

describe("the text of Markdown not parsed yet", () => {
  it.each([
    ["emphasis, code and strike-through", "A *b* **c** ***d*** __e__ `f` ``g`` ~~h~~", "A b c d e f g h"],
    ["headings and quotes", "## Part 2\n> quoted *line*\n#hashtag", "Part 2\nquoted line\n#hashtag"],
    ["links and pictures", "see [the docs](https://x.org/a) and ![a shot](s.png)", "see the docs and a shot"],
    ["a table's rows", "| row | text | mark |\n|---|:-:|---|\n| 1 | a *cell* | - |", "row · text · mark\n\n1 · a cell · -"],
    ["names with underscores", "snake_case and _one_", "snake_case and _one_"],
  ])("drops the markers of %s", (_what, md, text) => {
    expect(withoutMarkers(md)).toBe(text);
  });
});
