import { render } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";

vi.mock("../bridge", async (importOriginal) =>
  (await import("../test/fakeBridge")).mockBridge(await importOriginal<typeof import("../bridge")>()),
);

import { Markdown, MarkdownHtml, MarkdownTree } from "./Markdown";
import { markdownPiece, markdownTree } from "./markdownTree";

const html = (node: React.ReactElement) => {
  const { container } = render(node);
  const out = container.innerHTML;
  container.remove();
  return out;
};

// What a worker hands over is a structured clone of the tree: drawn, it must read exactly as
// the same text drawn by `Markdown`, with its safety rules and its own elements.
const texts: [string, string][] = [
  ["inline constructs", "Some *em* and **strong**, `code`, ~~struck~~, [a link](https://x.org/a?b=1#c) and www.example.com."],
  [
    "unsafe addresses and raw HTML",
    '[bad](javascript:alert(1)) <img src=x onerror="alert(1)"> <b>bold</b> ![pic](data:image/png;base64,AA)',
  ],
  ["pictures, near and far", "![near](pics/a.png) ![far](https://x.org/b.png) ![](https://x.org/c.png)"],
  ["a fence with its language, a path and a task id", "```ts\nconst a = 1;\n```\n\nSee `src/app/main.ts` and `20250101120000`."],
  ["a table with alignment", "| a | b | c |\n|:--|:-:|--:|\n| `x` | *y* | z \\| w |\n| 1 | 2 | 3 |"],
  ["lists, tasks, a quote and headings", "# H1\n\n## H2\n\n- [x] done\n- [ ] todo\n\n1. one\n2. two\n\n> quoted *words*\n\n---\n\ntext"],
  ["footnotes", "A claim[^1] and another[^n].\n\n[^1]: The source.\n[^n]: More."],
  // Drawn without React's components: each element and attribute as they would give it, and
  // text that would read as markup kept as text.
  ["plain text that looks like markup", 'A <b>tag</b>, <script>alert("x")</script> & &amp; "quotes" \'one\'\r\nline\r\n\n`<i>` &lt;'],
  [
    "plain blocks",
    "##### H5\n\n###### H6 *em*\n\n3. three\n4. **four**\n\n- a\n- b  \n  c\n\n> a *quote* with `code`\n\n---\n\nLine one  \nline ~~two~~\n\n|x|\n|-:|\n|1|",
  ],
];

describe("a Markdown tree drawn after crossing to the page", () => {
  it.each(texts)("draws %s as Markdown does", (_name, text) => {
    const tree = structuredClone(markdownTree(text));
    expect(JSON.stringify(tree)).not.toContain('"position"');
    const drawn = html(<Markdown text={text} projectId="p" />);
    expect(html(<MarkdownTree tree={tree} projectId="p" />)).toBe(drawn);
    // What a worker sends for a piece: its HTML when it is plain, drawn the same.
    const piece = markdownPiece(text);
    expect(html(typeof piece === "string" ? <MarkdownHtml html={piece} /> : <MarkdownTree tree={piece} projectId="p" />)).toBe(drawn);
  });

  it("sends plain Markdown as HTML, and what needs the view's components as a tree", () => {
    expect(texts.filter(([, text]) => typeof markdownPiece(text) === "string").map(([name]) => name)).toEqual([
      "a table with alignment",
      "plain text that looks like markup",
      "plain blocks",
    ]);
  });
});

// A growing text is drawn again at each change: what it drew before must stay the same nodes,
// with only the new ones added, or every change lays the whole of it out again.
describe("a Markdown view whose text grows", () => {
  const before = "A *first* line with `code` and [a link](https://x.org/).\n\n| a | b |\n|---|---|\n| `1` | *2* |";
  const after = before + "\n| `3` | *4* |\n\nA second *paragraph*.";
  it.each([
    ["drawn from trees", (text: string) => <MarkdownTree tree={structuredClone(markdownTree(text))} projectId="p" />],
    ["drawn from text", (text: string) => <Markdown text={text} projectId="p" />],
  ])("keeps the elements it drew, %s", (_name, draw) => {
    const view = render(draw(before));
    const old = [...view.container.querySelectorAll("p, em, code, a, table, tr")];
    view.rerender(draw(after));
    const now = [...view.container.querySelectorAll("p, em, code, a, table, tr")];
    expect(now.length).toBeGreaterThan(old.length);
    old.forEach((el, i) => expect(el).toBe(now[i]));
    view.unmount();
  });
});
