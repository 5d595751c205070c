// The composer's own nodes: `ref`, an inline reference to a file drawn as a pill, and `blob`, a
// long pasted text kept as a stored file and drawn as a block. Both read as their path.
import type { JSX } from "react";
import {
  $applyNodeReplacement,
  $createParagraphNode,
  $createTextNode,
  $getNodeByKey,
  DecoratorNode,
  type EditorConfig,
  type LexicalEditor,
  type LexicalNode,
  type NodeKey,
  type SerializedLexicalNode,
  type Spread,
} from "lexical";
import { RefView, BlobView } from "./NodeViews";

export type SerializedRefNode = Spread<{ path: string; label?: string }, SerializedLexicalNode>;
export type SerializedBlobNode = Spread<{ path: string; body: string }, SerializedLexicalNode>;

export class RefNode extends DecoratorNode<JSX.Element> {
  __path: string;
  __label: string;

  static getType(): string {
    return "ref";
  }

  static clone(node: RefNode): RefNode {
    return new RefNode(node.__path, node.__label, node.__key);
  }

  static importJSON(json: SerializedRefNode): RefNode {
    return $createRefNode(String(json.path ?? ""), typeof json.label === "string" ? json.label : "");
  }

  constructor(path: string, label = "", key?: NodeKey) {
    super(key);
    this.__path = path;
    this.__label = label;
  }

  exportJSON(): SerializedRefNode {
    return { ...super.exportJSON(), type: "ref", version: 1, path: this.__path, ...(this.__label ? { label: this.__label } : {}) };
  }

  getPath(): string {
    return this.getLatest().__path;
  }

  getLabel(): string {
    return this.getLatest().__label;
  }

  createDOM(): HTMLElement {
    const span = document.createElement("span");
    span.className = "cmp-ref";
    span.contentEditable = "false";
    span.style.display = "inline-flex";
    span.style.verticalAlign = "middle";
    return span;
  }

  updateDOM(): boolean {
    return false;
  }

  getTextContent(): string {
    return this.__path;
  }

  isInline(): boolean {
    return true;
  }

  isKeyboardSelectable(): boolean {
    return true;
  }

  decorate(editor: LexicalEditor, _config: EditorConfig): JSX.Element {
    const key = this.__key;
    return <RefView path={this.__path} label={this.__label} onRemove={() => editor.update(() => $getNodeByKey(key)?.remove())} />;
  }
}

export const $createRefNode = (path: string, label = "") => $applyNodeReplacement(new RefNode(path, label));
export const $isRefNode = (node: LexicalNode | null | undefined): node is RefNode => node instanceof RefNode;

export class BlobNode extends DecoratorNode<JSX.Element> {
  __path: string;
  __body: string;

  static getType(): string {
    return "blob";
  }

  static clone(node: BlobNode): BlobNode {
    return new BlobNode(node.__path, node.__body, node.__key);
  }

  static importJSON(json: SerializedBlobNode): BlobNode {
    return $createBlobNode(String(json.path ?? ""), String(json.body ?? ""));
  }

  constructor(path: string, body: string, key?: NodeKey) {
    super(key);
    this.__path = path;
    this.__body = body;
  }

  exportJSON(): SerializedBlobNode {
    return { ...super.exportJSON(), type: "blob", version: 1, path: this.__path, body: this.__body };
  }

  getPath(): string {
    return this.getLatest().__path;
  }

  getBody(): string {
    return this.getLatest().__body;
  }

  createDOM(): HTMLElement {
    const div = document.createElement("div");
    div.className = "cmp-blob";
    div.contentEditable = "false";
    return div;
  }

  updateDOM(): boolean {
    return false;
  }

  getTextContent(): string {
    return this.__path;
  }

  isInline(): false {
    return false;
  }

  isKeyboardSelectable(): boolean {
    return true;
  }

  decorate(editor: LexicalEditor): JSX.Element {
    const key = this.__key;
    return (
      <BlobView
        path={this.__path}
        body={this.__body}
        onRemove={() => editor.update(() => $getNodeByKey(key)?.remove())}
        onExpand={() =>
          editor.update(() => {
            const node = $getNodeByKey(key);
            if (!$isBlobNode(node)) return;
            // The text goes back as one paragraph per line, where the blob stood.
            const lines = node.getBody().split("\n");
            let at: LexicalNode = node;
            for (const line of lines) {
              const p = $createParagraphNode();
              if (line) p.append($createTextNode(line));
              at.insertAfter(p);
              at = p;
            }
            node.remove();
            if ("selectEnd" in at) (at as ReturnType<typeof $createParagraphNode>).selectEnd();
          })
        }
      />
    );
  }
}

export const $createBlobNode = (path: string, body: string) => $applyNodeReplacement(new BlobNode(path, body));
export const $isBlobNode = (node: LexicalNode | null | undefined): node is BlobNode => node instanceof BlobNode;
