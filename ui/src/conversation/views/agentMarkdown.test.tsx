import { act, fireEvent, render } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";

vi.mock("../../bridge", async (importOriginal) =>
  (await import("../../test/fakeBridge")).mockBridge(await importOriginal<typeof import("../../bridge")>()),
);

import { Markdown } from "../../components/Markdown";
import { markdownTree } from "../../components/markdownTree";
import { setLanguage } from "../../i18n";
import { AgentMarkdown, FOLD_AT, LAZY_AT, setFoldAt } from "./AgentMarkdown";
import { blockSource, BlockSplitter, HARD_PIECE, PIECE, piecesOf, type MdBlock } from "../model/blocks";
import { portParser, setTreeParser } from "../model/markdownParser";

const blocksOf = (s: { groups: MdBlock[][] }) => s.groups.flat();

// The drawn answer in one canonical form, whatever pieces it was drawn in: a table's pieces
// joined into one table, pieces' wrappers and fence parts taken away, and the joins a cut
// leaves (a paragraph, a list or a quote started again) read as the whitespace they were.
function canonical(root: Element): string {
  const el = root.cloneNode(true) as Element;
  for (const block of el.querySelectorAll(".cs-md-block.table")) {
    const tables = [...block.querySelectorAll("table")];
    if (!tables.length) continue; // not parsed yet
    const body = tables[0].querySelector("tbody") ?? tables[0].appendChild(document.createElement("tbody"));
    for (const t of tables.slice(1)) body.append(...t.querySelectorAll("tbody > tr"));
    for (const piece of [...block.querySelectorAll(".cs-md-piece.more")]) piece.remove();
  }
  for (const part of el.querySelectorAll(".cs-fence-part")) part.replaceWith(part.textContent ?? "");
  for (const sel of [".cs-md-band", ".cs-md-group", ".cs-md-block", ".cs-md-part", ".cs-md-piece", ".pm-md"])
    for (const w of [...el.querySelectorAll(sel)]) w.replaceWith(...w.childNodes);
  el.querySelectorAll(".pm-md-copy").forEach((b) => b.remove());
  return el.innerHTML
    .replace(/>\s+</g, "><")
    .replace(/<\/blockquote><blockquote dir="auto">/g, "")
    .replace(/<\/ul><ul>/g, "")
    .replace(/<\/ol><ol( start="\d+")?>/g, "")
    .replace(/<\/p><p dir="auto">/g, " ")
    .replace(/\s+/g, " ");
}

function wholeParse(text: string): string {
  const { container } = render(<Markdown text={text} projectId="p" />);
  const out = canonical(container);
  container.remove();
  return out;
}

const frame = () => act(() => new Promise<void>((r) => requestAnimationFrame(() => r())));

// What of an answer is drawn as Markdown: its text less the tail that waits for it.
function markdownText(root: Element): string {
  const el = root.cloneNode(true) as Element;
  el.querySelector(".cs-md-tail")?.remove();
  return el.textContent ?? "";
}

// Draws `text` as it streams in chunks of `size`, a render per chunk, then the frames that draw
// what waited; what the view shows at last.
async function streamed(text: string, size: number): Promise<{ html: string; pieces: number }> {
  const view = render(<AgentMarkdown text="" projectId="p" />);
  for (let at = size; at < text.length + size; at += size) view.rerender(<AgentMarkdown text={text.slice(0, at)} projectId="p" />);
  const root = view.container.querySelector(".cs-md")!;
  // Done once a few frames in a row change nothing (a frame may take nothing, when it comes
  // too soon after the last).
  let html = canonical(root);
  for (let i = 0, same = 0; i < 1000 && same < 3; i++) {
    await frame();
    const next = canonical(root);
    same = next === html ? same + 1 : 0;
    html = next;
  }
  const pieces = root.querySelectorAll(".cs-md-piece, .cs-fence-part").length;
  view.unmount();
  return { html, pieces };
}

const lines = (n: number, f: (i: number) => string) => Array.from({ length: n }, (_, i) => f(i)).join("\n");

// Each answer holds constructs that cross many places a cut could fall: a streamed piece ends
// at a line end or a sentence's end, but only where nothing inline is open.
const answers: [string, string][] = [
  [
    "one paragraph of lines with code spans, emphasis and links across line ends",
    lines(
      160,
      (i) =>
        `Step ${i}: run \`npm\nci --flag=${i}\` with *care\nand* then **bold ${i}\nend** and [a link\nthat spans](https://example.com/p?q=${i}) lines.`,
    ),
  ],
  [
    "one line of sentences whose code spans, emphasis and links hold full stops",
    Array.from(
      { length: 120 },
      (_, i) => `Sentence ${i} has \`a. Code span\` and *an. Emphasis* and ~~struck. Out~~ and [a. Link](https://x.org/${i}). Then words.`,
    ).join(" "),
  ],
  [
    "a fence opened in one piece and closed in another",
    "Intro words.\n\n```ts\n" + lines(150, (i) => `const v${i} = f(${i}); // *not* \`md\``) + "\n```\n\nAfter the *fence*.",
  ],
  [
    "a table growing row by row",
    "| name | value |\n|---|:--:|\n" + lines(400, (i) => `| \`n${i}\` | *v* ${i} \\| [l](u${i}) |`) + "\n\nDone.",
  ],
  [
    "a list and a quote, each longer than a piece",
    lines(300, (i) => `- item ${i} with \`code\` and *words*`) + "\n\n" + lines(200, (i) => `> quoted ${i} *line*`),
  ],
  [
    "plain sentences, some of whose pieces hold nothing to parse",
    Array.from({ length: 300 }, (_, i) => (i % 60 ? `Plain sentence number ${i} with words.` : `Sentence ${i} with a *mark*.`)).join(" "),
  ],
  [
    "a stray star and an open bracket that never close",
    "Price 2 * 3 is *six. " + lines(900, (i) => `Row ${i} says [maybe. Or not, and so on.`),
  ],
];

describe("an answer drawn in pieces as it streams", () => {
  it.each(answers)(
    "draws %s as a whole-text parse does",
    async (_name, text) => {
      const whole = wholeParse(text);
      for (const size of [211, 1700]) {
        const { html, pieces } = await streamed(text, size);
        expect(pieces).toBeGreaterThan(2);
        const at = [...html].findIndex((c, i) => c !== whole[i]);
        expect(at < 0 ? "" : html.slice(Math.max(0, at - 150), at + 150)).toBe(at < 0 ? "" : whole.slice(Math.max(0, at - 150), at + 150));
        expect(html).toBe(whole);
      }
    },
    60000,
  );

  it("cuts the same pieces whatever the chunks, and the pieces give back the text", () => {
    for (const [, text] of answers) {
      const once = blocksOf(new BlockSplitter().update(text));
      for (const size of [1, 50, 2049]) {
        const cut = new BlockSplitter();
        let split = cut.extend("");
        for (let at = 0; at < text.length; at += size) split = cut.extend(text.slice(at, at + size));
        expect(blocksOf(split).map(piecesOf)).toEqual(once.map(piecesOf));
      }
      expect(once.map(blockSource).join("\n\n")).toBe(text);
    }
  });

  it("keeps a block's pieces when it closes, and a finished answer's cut when its entry is replaced", () => {
    const para = lines(200, (i) => `Line ${i} of the paragraph.`);
    const cut = new BlockSplitter();
    const open = blocksOf(cut.update(para))[0];
    expect(open.open).toBe(true);
    const closed = blocksOf(cut.update(para + "\n\nNext"))[0];
    expect(closed.open).toBe(false);
    expect(closed.parts.slice(0, -1)).toEqual(open.parts.slice(0, -1));
    closed.parts.slice(0, -1).forEach((p, i) => expect(p).toBe(open.parts[i]));
    expect(piecesOf(closed)).toEqual(piecesOf(open));
    const done = cut.update(para + "\n\nNext");
    expect(cut.update((para + "\n\nNext").slice(0))).toBe(done);
  });

  it("shows a long block's far parts as their raw text, and parses them again near the view", async () => {
    type Seen = { target: Element; isIntersecting: boolean; boundingClientRect: { height: number } };
    const observers: { cb: (entries: Seen[]) => void; els: Element[] }[] = [];
    vi.stubGlobal(
      "IntersectionObserver",
      class {
        els: Element[] = [];
        constructor(public cb: (entries: Seen[]) => void) {
          observers.push(this);
        }
        observe(el: Element) {
          this.els.push(el);
        }
        disconnect() {}
      },
    );
    try {
      const text = lines(6000, (i) => `Line ${i} has *words*.`);
      expect(text.length).toBeGreaterThan(2 * LAZY_AT);
      const view = render(<AgentMarkdown text={text} projectId="p" />);
      const root = view.container.querySelector(".cs-md")!;
      // A long new text is drawn over a few frames.
      for (let i = 0; i < 2000 && !markdownText(root).includes("Line 5999 has"); i++) await frame();
      const seeAll = (near: boolean) =>
        act(() =>
          observers.forEach((o) => o.cb(o.els.map((target) => ({ target, isIntersecting: near, boundingClientRect: { height: 321 } })))),
        );
      await seeAll(false);
      const raw = [...root.querySelectorAll(".cs-md-part > .cs-md-raw")];
      expect(raw.length).toBeGreaterThan(1);
      // Its text, without the Markdown's markers.
      expect(raw[0].textContent).toContain("Line 0 has words.");
      expect(root.querySelectorAll(".cs-md-part:last-child .cs-md-raw")).toHaveLength(0);
      // What is far is kept out of layout; the growing end never is.
      expect(root.querySelectorAll(".cs-md-part.far")).toHaveLength(raw.length);
      expect(root.querySelectorAll(".cs-md-part:last-child.far")).toHaveLength(0);
      await seeAll(true);
      expect(root.querySelectorAll(".cs-md-raw")).toHaveLength(0);
      expect(root.querySelectorAll(".far")).toHaveLength(0);
      expect(canonical(root)).toBe(wholeParse(text));
      view.unmount();
    } finally {
      vi.unstubAllGlobals();
    }
  }, 120000);

  it("holds a stream's Markdown back while a key waits for its frame, and draws it at the next", async () => {
    const view = render(<AgentMarkdown text="First words." projectId="p" />);
    const root = view.container.querySelector(".cs-md")!;
    view.rerender(<AgentMarkdown text="First words. More" projectId="p" />);
    expect(root.textContent).toBe("First words. More");
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "x" }));
    view.rerender(<AgentMarkdown text="First words. More *words*." projectId="p" />);
    expect(markdownText(root)).toBe("First words. More");
    await frame();
    expect(markdownText(root)).toBe("First words. More");
    for (let i = 0; i < 5 && root.textContent !== "First words. More words."; i++) await frame();
    expect(root.textContent).toBe("First words. More words.");
    expect(root.querySelector("em")?.textContent).toBe("words");
    view.unmount();
  });

  it("shows what its Markdown has not reached as text within a few frames, and catches up as fast on slow frames", async () => {
    // Frames 50 ms apart, as on a machine busy with other work.
    let clock = 1e6;
    const now = vi.spyOn(performance, "now").mockImplementation(() => clock);
    const slowFrame = () => ((clock += 50), frame());
    try {
      const text = lines(20000, (i) => `Line ${i} has *words* and \`code\`.`);
      const view = render(<AgentMarkdown text={text.slice(0, 1000)} projectId="p" />);
      const root = view.container.querySelector(".cs-md")!;
      clock += 50;
      view.rerender(<AgentMarkdown text={text} projectId="p" />);
      for (let i = 0; i < 3 && !root.querySelector(".cs-md-tail"); i++) await slowFrame();
      const tail = root.querySelector(".cs-md-tail")!;
      expect(tail.textContent).toContain("Line 19999 has words and code.");
      expect(tail.textContent).not.toMatch(/[*`]/);
      // The tail's pieces end at line ends; the last three stay in layout.
      const pieces = [...tail.querySelectorAll(".cs-md-tail-piece")];
      expect(pieces.length).toBeGreaterThan(10);
      expect(pieces.slice(0, -1).every((p) => p.textContent!.endsWith("\n"))).toBe(true);
      expect(pieces.filter((p) => p.classList.contains("far"))).toHaveLength(pieces.length - 3);
      // The Markdown takes the tail over in whole pieces: those left keep their text.
      let frames = 0;
      let before = new Set(pieces.map((p) => p.textContent));
      for (; frames < 200 && root.querySelector(".cs-md-tail"); frames++) {
        await slowFrame();
        const now = [...root.querySelectorAll(".cs-md-tail-piece")].map((p) => p.textContent);
        expect(now.slice(0, -1).filter((p) => !before.has(p))).toEqual([]);
        before = new Set(now);
      }
      expect(frames).toBeLessThan(40);
      expect(markdownText(root)).toContain("Line 19999 has words and code.");
      view.unmount();
    } finally {
      now.mockRestore();
    }
  }, 60000);

  it("shows no tail for what the next frames draw, even on slow frames", async () => {
    let clock = 1e6;
    const now = vi.spyOn(performance, "now").mockImplementation(() => clock);
    try {
      const text = lines(2000, (i) => `Line ${i} has *words* and \`code\`.`);
      const view = render(<AgentMarkdown text={text.slice(0, 1000)} projectId="p" />);
      const root = view.container.querySelector(".cs-md")!;
      // 20 KB at once, then 1 KB at each frame, 50 ms apart.
      let at = 21000;
      for (let i = 0; i < 20; i++, at += 1000) {
        clock += 50;
        view.rerender(<AgentMarkdown text={text.slice(0, at)} projectId="p" />);
        await frame();
        expect(root.querySelector(".cs-md-tail")).toBeNull();
      }
      expect(root.classList.contains("giant")).toBe(false);
      const last = [...text.slice(0, at - 1000).matchAll(/Line \d+ has/g)].pop()![0];
      for (let i = 0; i < 20 && !markdownText(root).includes(last); i++) {
        clock += 50;
        await frame();
      }
      expect(markdownText(root)).toContain(last);
      view.unmount();
    } finally {
      now.mockRestore();
    }
  }, 60000);

  it("shows a giant chunk's tail at once, every piece of it and the Markdown's parts out of layout while off the view", async () => {
    // Frames 300 ms apart: the time pace would take all that waits at once.
    let clock = 1e6;
    const now = vi.spyOn(performance, "now").mockImplementation(() => clock);
    try {
      // One chunk of 1.2 MB with no space and no line break, after a short start.
      const text = "Start. " + "abcdefghij".repeat(120000) + " THE END";
      const view = render(<AgentMarkdown text="Start. " projectId="p" />);
      const root = view.container.querySelector(".cs-md")!;
      view.rerender(<AgentMarkdown text={text} projectId="p" />);
      // No frame has passed: the tail is there already, going on where the Markdown stops.
      const tail = root.querySelector(".cs-md-tail")!;
      expect(tail.textContent).toMatch(/^[a-j]{8192}/);
      const pieces = [...tail.querySelectorAll(".cs-md-tail-piece")];
      expect(pieces.length).toBeGreaterThan(10);
      expect(pieces.every((p) => p.classList.contains("far"))).toBe(true);
      expect(root.classList.contains("giant")).toBe(true);
      // Each frame draws a bounded share of it, however slow the frames.
      let drawn = markdownText(root).length;
      for (let i = 0; i < 100 && root.querySelector(".cs-md-tail"); i++) {
        clock += 300;
        await frame();
        const next = markdownText(root).length;
        expect(next - drawn).toBeLessThanOrEqual(256 * 1024);
        drawn = next;
      }
      expect(markdownText(root)).toMatch(/THE END\s*$/);
      // Drawn whole, it still keeps its parts out of layout while off the view.
      expect(root.classList.contains("giant")).toBe(true);
      view.unmount();
    } finally {
      now.mockRestore();
    }
  }, 60000);

  it("flows a paragraph's pieces on within each part, the spaces between them kept", async () => {
    const text = lines(1500, (i) => `Line ${i} of *one* paragraph.`) + " Then a sentence. ".repeat(200);
    const { container, unmount } = render(<AgentMarkdown text={text} projectId="p" />);
    for (let i = 0; i < 200 && !markdownText(container).includes("Line 1499 of"); i++) await frame();
    const parts = [...container.querySelectorAll(".cs-md-part")];
    expect(parts.length).toBeGreaterThan(1);
    expect(parts.every((p) => p.classList.contains("flow"))).toBe(true);
    expect(parts[0].querySelectorAll(".cs-md-piece").length).toBeGreaterThan(2);
    // What a reader selects reads as the paragraph does: a word never runs into the next piece's.
    const read = parts.map((p) => p.textContent).join(" ");
    expect(read.replace(/\s+/g, " ").trim()).toBe(text.replace(/\*/g, "").replace(/\s+/g, " ").trim());
    unmount();
    // A list's pieces are blocks of their own.
    const list = render(<AgentMarkdown text={lines(300, (i) => `- item ${i} with words`)} projectId="p" />);
    expect(list.container.querySelectorAll(".cs-md-part.flow")).toHaveLength(0);
    list.unmount();
  }, 60000);

  it("folds what is past the fold, tells how much, and draws it all when asked", async () => {
    setLanguage("en");
    setFoldAt(20000);
    try {
      const text = "word ".repeat(10000) + "THE END";
      const view = render(<AgentMarkdown text="" projectId="p" />);
      view.rerender(<AgentMarkdown text={text} projectId="p" />);
      const root = view.container.querySelector(".cs-md")!;
      for (let i = 0; i < 200 && !root.querySelector(".cs-md-fold"); i++) await frame();
      expect(root.querySelector(".cs-md-fold span")?.textContent).toBe(
        "30 KB more of this answer is not drawn here (the copy button copies it all)",
      );
      for (let i = 0; i < 5; i++) await frame();
      expect(root.textContent).not.toContain("THE END");
      fireEvent.click(root.querySelector(".cs-md-fold-all")!);
      for (let i = 0; i < 500 && !markdownText(root).includes("THE END"); i++) await frame();
      expect(root.textContent).toContain("THE END");
      expect(root.querySelector(".cs-md-fold")).toBeNull();
      view.unmount();
    } finally {
      setFoldAt(FOLD_AT);
    }
  }, 60000);

  it("seals a piece that cannot be cut soundly once it is very long", () => {
    const text = "*" + "word ".repeat(HARD_PIECE / 2);
    const pieces = piecesOf(blocksOf(new BlockSplitter().update(text))[0]);
    expect(pieces.length).toBeGreaterThan(1);
    expect(Math.max(...pieces.map((p) => p.length))).toBeLessThanOrEqual(HARD_PIECE * 2 + PIECE);
  });
});

// A worker's stand-in: the requests of a moment are answered together, the last first, each a
// structured clone of its tree; after `failAfter` requests it fails as a worker that died would.
function fakeWorker(failAfter = Infinity) {
  const on: Record<string, ((e: { data?: unknown }) => void)[]> = {};
  let queue: { id: number; text: string }[] = [];
  let count = 0;
  const stats = { requests: 0, texts: [] as string[] };
  const emit = (type: string, e: { data?: unknown }) => on[type]?.forEach((f) => f(e));
  const port = {
    addEventListener: (type: string, f: (e: { data?: unknown }) => void) => (on[type] ??= []).push(f),
    postMessage(m: { id: number; text: string }) {
      stats.requests++;
      stats.texts.push(m.text);
      if (++count > failAfter) return void setTimeout(() => emit("error", {}), 0);
      if (!queue.length)
        setTimeout(() => {
          const batch = queue.reverse();
          queue = [];
          for (const q of batch) emit("message", { data: structuredClone({ id: q.id, tree: markdownTree(q.text) }) });
        }, 0);
      queue.push(m);
    },
  };
  return { port: port as unknown as Worker, stats };
}

describe("an answer parsed in a worker as it streams", () => {
  it("draws every answer as a whole-text parse does, and a worker that dies leaves pieces parsed in place", async () => {
    try {
      for (const failAfter of [Infinity, 25]) {
        for (const [, text] of answers.slice(0, 4)) {
          setTreeParser(portParser(fakeWorker(failAfter).port));
          const { html } = await streamed(text, 211);
          expect(html).toBe(wholeParse(text));
        }
      }
    } finally {
      setTreeParser(null);
    }
  }, 60000);

  it("parses each piece of a stream the page is behind once, not again at each growth", async () => {
    const fake = fakeWorker();
    setTreeParser(portParser(fake.port));
    try {
      const text = lines(400, (i) => `| ${i} | a *cell* with \`code\` |`).replace(/^/, "| a | b |\n|---|---|\n");
      const view = render(<AgentMarkdown text="" projectId="p" />);
      view.rerender(<AgentMarkdown text={text} projectId="p" />);
      const root = view.container.querySelector(".cs-md")!;
      for (let i = 0, same = 0, html = ""; i < 1000 && same < 3; i++) {
        await frame();
        const next = canonical(root);
        same = next === html ? same + 1 : 0;
        html = next;
      }
      expect(canonical(root)).toBe(wholeParse(text));
      const asked = fake.stats.texts;
      expect(asked.length).toBeGreaterThan(10);
      expect(asked.filter((t, i) => asked.some((u, j) => j !== i && u.startsWith(t)))).toEqual([]);
      view.unmount();
    } finally {
      setTreeParser(null);
    }
  });

  it("sends a growing piece only its newest text while one is being parsed", async () => {
    const fake = fakeWorker();
    setTreeParser(portParser(fake.port));
    try {
      const text = "Words of *one* line. ".repeat(40);
      const view = render(<AgentMarkdown text="" projectId="p" />);
      for (let at = 1; at <= text.length; at += 1) view.rerender(<AgentMarkdown text={text.slice(0, at)} projectId="p" />);
      for (let i = 0; i < 5; i++) await frame();
      expect(fake.stats.requests).toBeLessThan(10);
      expect(canonical(view.container.querySelector(".cs-md")!)).toBe(wholeParse(text));
      view.unmount();
    } finally {
      setTreeParser(null);
    }
  });
});
