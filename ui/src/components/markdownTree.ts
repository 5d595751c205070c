// Markdown to an HTML syntax tree, the same passes and settings as the `Markdown` view (remark
// with GFM, raw HTML kept as its text, unsafe addresses emptied), with no React and no DOM in
// it, so that a worker can run it. Positions are left out: the tree crosses to the page by
// structured clone, and nothing drawn from it reads them.
import type { Root, Nodes } from "hast";
import { urlAttributes } from "html-url-attributes";
import remarkGfm from "remark-gfm";
import remarkParse from "remark-parse";
import remarkRehype from "remark-rehype";
import { unified } from "unified";
import { safeUrl } from "./markdownRules";

const processor = unified().use(remarkParse).use(remarkGfm).use(remarkRehype, { allowDangerousHtml: true }).freeze();

function clean(node: Nodes): void {
  delete node.position;
  if (node.type === "element") {
    const props = node.properties;
    for (const key in urlAttributes) {
      if (!Object.hasOwn(props, key)) continue;
      const tags = urlAttributes[key];
      if (tags === null || tags.includes(node.tagName)) props[key] = safeUrl(String(props[key] || ""));
    }
  }
  if (!("children" in node)) return;
  const kids = node.children as Nodes[];
  for (let i = 0; i < kids.length; i++) {
    const kid = kids[i];
    // Raw HTML shows as its text.
    if (kid.type === "raw") kids[i] = { type: "text", value: kid.value };
    else clean(kid);
  }
}

export function markdownTree(text: string): Root {
  const tree = processor.runSync(processor.parse(text)) as Root;
  clean(tree);
  return tree;
}
