// Markdown to an HTML syntax tree, the same passes and settings as the `Markdown` view (remark
// with GFM, raw HTML kept as its text, unsafe addresses emptied), with no React and no DOM in
// it, so that a worker can run it. Positions are left out: the tree crosses to the page by
// structured clone, and nothing drawn from it reads them.
import type { Element, Nodes, Root, RootContent } from "hast";
import { urlAttributes } from "html-url-attributes";
import remarkGfm from "remark-gfm";
import remarkParse from "remark-parse";
import remarkRehype from "remark-rehype";
import { unified } from "unified";
import { isTaskId, looksLikePath, safeUrl } from "./markdownRules";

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

// The elements plain Markdown holds, which the `Markdown` view's components leave as they are
// or only give an attribute; anything else (a link, a picture, a code block, a check box, a
// footnote, a task's number or a path in code) needs its components, and React.
const PLAIN = new Set([
  ...["p", "em", "strong", "del", "code", "br", "hr", "h1", "h2", "h3", "h4", "h5", "h6"],
  ...["blockquote", "ul", "ol", "li", "table", "thead", "tbody", "tr", "th", "td"],
]);
const VOID = new Set(["br", "hr"]);
const AUTO_DIR = new Set(["p", "li", "h1", "h2", "h3", "h4", "blockquote"]);
const TABLE_PARTS = new Set(["table", "thead", "tbody", "tfoot", "tr"]);
const ALIGN = new Set(["left", "right", "center"]);
const WHITESPACE = /^[ \t\n\f\r]*$/;
const ESCAPE = /[&<>"\r]/g;
const ENTITY: Record<string, string> = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "\r": "&#13;" };
const escape = (text: string) => text.replace(ESCAPE, (c) => ENTITY[c]);

function write(node: Root | Element, out: string[]): boolean {
  const inTable = node.type === "element" && TABLE_PARTS.has(node.tagName);
  for (const kid of node.children as RootContent[]) {
    if (kid.type === "text") {
      // React leaves out the whitespace between a table's rows; no other text sits there.
      if (inTable) {
        if (!WHITESPACE.test(kid.value)) return false;
      } else out.push(escape(kid.value));
      continue;
    }
    if (kid.type !== "element" || !PLAIN.has(kid.tagName)) return false;
    const tag = kid.tagName;
    let attrs = AUTO_DIR.has(tag) ? ' dir="auto"' : tag === "code" ? ' class="pm-md-code"' : "";
    for (const [key, value] of Object.entries(kid.properties)) {
      if (value === null || value === undefined) continue;
      if (key === "align" && (tag === "td" || tag === "th") && typeof value === "string" && ALIGN.has(value))
        attrs += ` style="text-align: ${value};"`;
      else if (key === "start" && tag === "ol" && typeof value === "number" && Number.isInteger(value)) attrs += ` start="${value}"`;
      else return false;
    }
    if (tag === "code") {
      const text = kid.children.map((c) => (c.type === "text" ? c.value : "\u0000")).join("");
      if (isTaskId(text) || looksLikePath(text) || text.includes("\u0000")) return false;
    }
    if (tag === "table") out.push('<div class="pm-md-table">');
    out.push(`<${tag}${attrs}>`);
    if (VOID.has(tag)) {
      if (kid.children.length) return false;
      continue;
    }
    if (!write(kid, out)) return false;
    out.push(`</${tag}>`);
    if (tag === "table") out.push("</div>");
  }
  return true;
}

/**
 * A tree of plain Markdown as the HTML the `Markdown` view draws for it, or null when the tree
 * needs the view's components (see PLAIN). Code holding a task's number needs them: a worker
 * does not know whether the view is a project's, where it is drawn as a chip.
 */
export function plainHtml(tree: Root): string | null {
  const out: string[] = [];
  return write(tree, out) ? out.join("") : null;
}

/** A piece of an answer parsed for the page: its plain HTML where it has one, else its tree. */
export function markdownPiece(text: string): Root | string {
  const tree = markdownTree(text);
  return plainHtml(tree) ?? tree;
}
