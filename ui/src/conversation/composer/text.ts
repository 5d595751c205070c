// The composer's content as the agent and the notes read it, and back: the message text with the
// paths it names, the notes' doc form, and the names of stored pasted texts.
import {
  $createLineBreakNode,
  $createParagraphNode,
  $createTextNode,
  $getRoot,
  $isElementNode,
  $isLineBreakNode,
  $isTextNode,
  type LexicalNode,
  type ParagraphNode,
} from "lexical";
import { boldMarkdown } from "../../lib/references";
import { $createRefNode, $isBlobNode, $isRefNode } from "./nodes";

export type DocItem = string | { bold: string } | { path: string; label?: string };

export interface Message {
  text: string;
  used: string[];
}

/** The message text (bold as Markdown, references as their paths) and the paths it names. */
export function $readMessage(): Message {
  let text = "";
  const used: string[] = [];
  const note = (path: string) => {
    if (!used.includes(path)) used.push(path);
  };
  const walk = (node: LexicalNode, top: boolean) => {
    if ($isRefNode(node)) {
      text += node.getPath();
      note(node.getPath());
    } else if ($isBlobNode(node)) {
      text += "\n" + node.getPath() + "\n";
      note(node.getPath());
    } else if ($isTextNode(node)) {
      text += node.hasFormat("bold") ? boldMarkdown(node.getTextContent()) : node.getTextContent();
    } else if ($isLineBreakNode(node)) {
      text += "\n";
    } else if ($isElementNode(node)) {
      for (const child of node.getChildren()) walk(child, false);
      if (top) text += "\n";
    }
  };
  for (const block of $getRoot().getChildren()) walk(block, true);
  return { text: text.replace(/\n+$/, ""), used };
}

/** The notes' form: strings, bold items and reference items, in order. */
export function $readDoc(): DocItem[] {
  const items: DocItem[] = [];
  const put = (s: string) => {
    const last = items[items.length - 1];
    if (typeof last === "string") items[items.length - 1] = last + s;
    else items.push(s);
  };
  const walk = (node: LexicalNode, top: boolean) => {
    if ($isRefNode(node)) {
      const label = node.getLabel();
      items.push(label ? { path: node.getPath(), label } : { path: node.getPath() });
    } else if ($isBlobNode(node)) {
      put(node.getPath());
    } else if ($isTextNode(node)) {
      if (node.hasFormat("bold")) items.push({ bold: node.getTextContent() });
      else put(node.getTextContent());
    } else if ($isLineBreakNode(node)) {
      put("\n");
    } else if ($isElementNode(node)) {
      for (const child of node.getChildren()) walk(child, false);
      if (top) put("\n");
    }
  };
  for (const block of $getRoot().getChildren()) walk(block, true);
  const last = items[items.length - 1];
  if (typeof last === "string" && last.endsWith("\n")) {
    const cut = last.slice(0, -1);
    if (cut) items[items.length - 1] = cut;
    else items.pop();
  }
  return items;
}

/** Replaces the whole content by the doc form; each "\n" in a string opens a paragraph. */
export function $setDoc(doc: DocItem[]): void {
  const root = $getRoot();
  root.clear();
  let p: ParagraphNode = $createParagraphNode();
  root.append(p);
  for (const item of doc) {
    if (typeof item === "string") {
      item.split("\n").forEach((piece, i) => {
        if (i > 0) {
          p = $createParagraphNode();
          root.append(p);
        }
        if (piece) p.append($createTextNode(piece));
      });
    } else if ("bold" in item) {
      if (item.bold) p.append($createTextNode(item.bold).toggleFormat("bold"));
    } else {
      p.append($createRefNode(item.path, item.label ?? ""));
    }
  }
}

/** One paragraph holding the text (its line breaks kept), the caret at its end. */
export function $setText(text: string): void {
  const root = $getRoot();
  root.clear();
  const p = $createParagraphNode();
  text.split("\n").forEach((piece, i) => {
    if (i > 0) p.append($createLineBreakNode());
    if (piece) p.append($createTextNode(piece));
  });
  root.append(p);
  p.selectEnd();
}

/**
 * The file name a long pasted text is stored under: its first non-blank line without accents,
 * runs of anything but letters and digits made "-", cut to 48 characters; "collage" when empty.
 */
export function blobName(text: string): string {
  const line = text.split("\n").find((l) => l.trim() !== "") ?? "";
  const slug = line
    .trim()
    .normalize("NFD")
    .replace(/\p{M}+/gu, "")
    .replace(/[^\p{L}\p{N}]+/gu, "-")
    .replace(/^-+|-+$/g, "");
  const cut = [...slug].slice(0, 48).join("");
  return `${cut || "collage"}.txt`;
}

/** A clipboard text that names the pasted file itself: one token with a short extension. */
export const namesPastedFile = (text: string) => {
  const t = text.trim();
  return !!t && !/\s/.test(t) && !t.includes("://") && /\.[\p{L}\p{N}]{1,5}$/u.test(t);
};

/** Whether a pasted text is stored as a file rather than pasted inline. */
export function isLongPaste(text: string, at: { lines: number; chars: number }): boolean {
  return text.split("\n").length > at.lines || [...text].length > at.chars;
}
