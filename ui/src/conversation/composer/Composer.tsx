// The rich message box of the conversation tabs and the project notes: paragraphs with bold runs,
// file references as pills and long pasted texts kept as stored files. Hosts drive it through a
// handle and store pasted files and texts themselves.
import { memo, useEffect, useMemo, useRef, type RefObject } from "react";
import { LexicalComposer } from "@lexical/react/LexicalComposer";
import { useLexicalComposerContext } from "@lexical/react/LexicalComposerContext";
import { ContentEditable } from "@lexical/react/LexicalContentEditable";
import { LexicalErrorBoundary } from "@lexical/react/LexicalErrorBoundary";
import { HistoryPlugin } from "@lexical/react/LexicalHistoryPlugin";
import { RichTextPlugin } from "@lexical/react/LexicalRichTextPlugin";
import {
  $createParagraphNode,
  $createRangeSelection,
  $createTextNode,
  $getNodeByKey,
  $getRoot,
  $getSelection,
  $insertNodes,
  $isElementNode,
  $isParagraphNode,
  $isRangeSelection,
  $isTextNode,
  $setSelection,
  COMMAND_PRIORITY_LOW,
  DROP_COMMAND,
  FORMAT_TEXT_COMMAND,
  KEY_DOWN_COMMAND,
  PASTE_COMMAND,
  type EditorState,
  type LexicalEditor,
  type LexicalNode,
  type RangeSelection,
} from "lexical";
import { webLinkPattern } from "../../lib/webLinks";
import { $blockToCut, $duplicateBlocks, $moveBlocks, $removeBlock } from "./blocks";
import { $createBlobNode, $createRefNode, BlobNode, RefNode } from "./nodes";
import { $readDoc, $readMessage, $setDoc, $setText, isLongPaste, namesPastedFile, type DocItem, type Message } from "./text";
import "./composer.css";
import { quietly } from "../../quietly";

export type { DocItem, Message } from "./text";

export interface ComposerHandle {
  insertRef(path: string, label?: string): void;
  insertText(text: string): void;
  setText(text: string): void;
  setDoc(doc: DocItem[]): void;
  insertBlob(path: string, body: string): void;
  clear(): void;
  focus(): void;
  read(): Message;
  readDoc(): DocItem[];
  caret(): { x: number; y: number; before: string } | null;
  dropTyped(n: number): void;
}

export interface BlobAt {
  lines: number;
  chars: number;
}

export interface ComposerProps {
  handle?: RefObject<ComposerHandle | null>;
  initial?: string | null;
  placeholder?: string;
  disabled?: boolean;
  onText?: (text: string) => void;
  onSend?: () => void;
  /** Comes before the editor's own keys; true means handled. */
  onKey?: (e: KeyboardEvent) => boolean;
  /** Stores pasted files; answers the stored paths (a file that failed is left out). */
  onFiles?: (files: File[]) => Promise<string[]>;
  /** Stores a long pasted text; answers its path, "" on failure. */
  onBlob?: (text: string) => Promise<string>;
  onLeave?: (state: string) => void;
  onDraft?: (state: string) => void;
  onLink?: (url: string) => void;
  blobAt?: BlobAt;
  className?: string;
  testId?: string;
}

/** Typing pauses this long before the draft is kept: a reload right after a keystroke keeps it. */
export const DRAFT_MS = 150;
/** A paste never becomes a stored text. */
export const NEVER_BLOB: BlobAt = { lines: Number.MAX_SAFE_INTEGER, chars: Number.MAX_SAFE_INTEGER };

/** The saved state when it holds anything to show, else null (the editor then starts empty). */
export function usableState(initial: string | null | undefined): string | null {
  if (!initial) return null;
  try {
    const v = JSON.parse(initial);
    return Array.isArray(v?.root?.children) && v.root.children.length > 0 ? initial : null;
  } catch {
    return null;
  }
}

/** The state as a draft: "" when it holds nothing (no block, or one empty paragraph). */
export function draftOf(state: EditorState): string {
  const empty = state.read(() => {
    const blocks = $getRoot().getChildren();
    if (!blocks.length) return true;
    return blocks.length === 1 && $isParagraphNode(blocks[0]) && blocks[0].getChildrenSize() === 0;
  });
  return empty ? "" : JSON.stringify(state.toJSON());
}

/** Puts the selection where an insertion belongs: the current one, else the last, else the end. */
function $atSelection(last: RangeSelection | null): RangeSelection {
  const sel = $getSelection();
  if ($isRangeSelection(sel)) return sel;
  const anchor = last && $getNodeByKey(last.anchor.key);
  const focus = last && $getNodeByKey(last.focus.key);
  if (last && anchor && focus) {
    // The nodes may have shrunk since: the offsets are kept inside them.
    const size = (n: LexicalNode, type: string) => (type === "text" ? n.getTextContentSize() : $isElementNode(n) ? n.getChildrenSize() : 0);
    const s = $createRangeSelection();
    s.anchor.set(last.anchor.key, Math.min(last.anchor.offset, size(anchor, last.anchor.type)), last.anchor.type);
    s.focus.set(last.focus.key, Math.min(last.focus.offset, size(focus, last.focus.type)), last.focus.type);
    $setSelection(s);
    return s;
  }
  const root = $getRoot();
  if (!root.getChildrenSize() || !$isElementNode(root.getLastChild())) root.append($createParagraphNode());
  return (root.getLastChild() as ReturnType<typeof $createParagraphNode>).selectEnd();
}

function $insertRefs(paths: string[], last: RangeSelection | null): void {
  $atSelection(last);
  const nodes: LexicalNode[] = [];
  for (const p of paths) nodes.push($createRefNode(p), $createTextNode(" "));
  $insertNodes(nodes);
}

function $insertBlob(path: string, body: string, last: RangeSelection | null): void {
  $atSelection(last);
  const after = $createParagraphNode();
  $insertNodes([$createBlobNode(path, body), after]);
  after.select();
}

type Callbacks = Omit<ComposerProps, "initial" | "placeholder" | "disabled" | "className" | "testId" | "handle">;

async function copyText(text: string): Promise<void> {
  if (!navigator.clipboard?.writeText) throw new Error("no clipboard");
  await navigator.clipboard.writeText(text);
}

/** The pictures on the system clipboard, as unnamed files. */
async function clipboardPictures(): Promise<File[]> {
  const out: File[] = [];
  for (const item of await navigator.clipboard.read()) {
    const type = item.types.find((t) => t.startsWith("image/"));
    if (type) out.push(new File([await item.getType(type)], "", { type }));
  }
  return out;
}

/** The web address under a Ctrl+click in the editor's text, if any. */
function linkAt(x: number, y: number): string | null {
  const doc = document as Document & { caretRangeFromPoint?: (x: number, y: number) => Range | null };
  let node: Node | null = null;
  let offset = 0;
  if (typeof doc.caretPositionFromPoint === "function") {
    const pos = doc.caretPositionFromPoint(x, y);
    node = pos?.offsetNode ?? null;
    offset = pos?.offset ?? 0;
  } else if (typeof doc.caretRangeFromPoint === "function") {
    const r = doc.caretRangeFromPoint(x, y);
    node = r?.startContainer ?? null;
    offset = r?.startOffset ?? 0;
  }
  if (!node || node.nodeType !== Node.TEXT_NODE) return null;
  const text = node.textContent ?? "";
  for (const m of text.matchAll(new RegExp(webLinkPattern.source, "g"))) {
    const from = m.index ?? 0;
    if (offset >= from && offset <= from + m[0].length) return m[0];
  }
  return null;
}

function Brain({
  callbacks,
  handle,
  blobAt,
}: {
  callbacks: RefObject<Callbacks>;
  handle?: RefObject<ComposerHandle | null>;
  blobAt: BlobAt;
}) {
  const [editor] = useLexicalComposerContext();
  const last = useRef<RangeSelection | null>(null);
  const plainPaste = useRef(false);
  const blobAtRef = useRef(blobAt);
  blobAtRef.current = blobAt;

  useEffect(() => {
    if (!handle) return;
    const update = (fn: () => void) => editor.update(fn, { discrete: true });
    const api: ComposerHandle = {
      insertRef: (path, label) =>
        update(() => {
          $atSelection(last.current);
          $insertNodes([$createRefNode(path, label ?? ""), $createTextNode(" ")]);
        }),
      insertText: (text) =>
        update(() => {
          $atSelection(last.current).insertText(text);
        }),
      setText: (text) => update(() => $setText(text)),
      setDoc: (doc) => update(() => $setDoc(doc)),
      insertBlob: (path, body) => update(() => $insertBlob(path, body, last.current)),
      clear: () =>
        update(() => {
          const root = $getRoot();
          root.clear();
          const p = $createParagraphNode();
          root.append(p);
          p.select();
        }),
      focus: () => editor.focus(),
      read: () => editor.getEditorState().read($readMessage),
      readDoc: () => editor.getEditorState().read($readDoc),
      caret: () => {
        const dom = window.getSelection();
        if (!dom || !dom.rangeCount) return null;
        const range = dom.getRangeAt(0).cloneRange();
        let rect = range.getBoundingClientRect();
        if (!rect.width && !rect.height) rect = range.getClientRects()[0] ?? rect;
        const before = editor.getEditorState().read(() => {
          const sel = $getSelection();
          if (!$isRangeSelection(sel)) return "";
          const node = sel.anchor.getNode();
          if (!$isTextNode(node) || sel.anchor.type !== "text") return "";
          return node.getTextContent().slice(0, sel.anchor.offset).slice(-1);
        });
        return { x: rect.left, y: rect.bottom, before };
      },
      dropTyped: (n) =>
        update(() => {
          const sel = $atSelection(last.current);
          for (let i = 0; i < n; i++) sel.deleteCharacter(true);
        }),
    };
    handle.current = api;
    return () => {
      if (handle.current === api) handle.current = null;
    };
  }, [editor, handle]);

  useEffect(() => {
    const cb = callbacks;
    let timer: ReturnType<typeof setTimeout> | null = null;
    // A restored state counts as typed text from the start.
    const first = editor.getEditorState().read(() => $readMessage().text);
    if (first) cb.current.onText?.(first);
    const offUpdate = editor.registerUpdateListener(({ editorState, dirtyElements, dirtyLeaves }) => {
      const sel = editorState.read(() => $getSelection());
      if ($isRangeSelection(sel)) last.current = sel.clone();
      if (!dirtyElements.size && !dirtyLeaves.size) return;
      cb.current.onText?.(editorState.read(() => $readMessage().text));
      if (cb.current.onDraft) {
        if (timer) clearTimeout(timer);
        timer = setTimeout(keepDraft, DRAFT_MS);
      }
    });
    // A draft still waiting for its pause is kept at once when the page goes away or hides.
    function keepDraft() {
      if (timer) clearTimeout(timer);
      timer = null;
      cb.current.onDraft?.(draftOf(editor.getEditorState()));
    }
    const onHide = () => {
      if (timer) keepDraft();
    };
    const onVisibility = () => {
      if (document.visibilityState === "hidden") onHide();
    };
    window.addEventListener("pagehide", onHide);
    window.addEventListener("beforeunload", onHide);
    document.addEventListener("visibilitychange", onVisibility);

    const offKeys = editor.registerCommand(
      KEY_DOWN_COMMAND,
      (e: KeyboardEvent) => {
        const ctrl = e.ctrlKey || e.metaKey;
        const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
        plainPaste.current = ctrl && e.shiftKey && !e.altKey && (key === "v" || e.code === "KeyV");
        if (e.isComposing || editor.isComposing()) return false;
        if (cb.current.onKey?.(e)) {
          e.preventDefault();
          return true;
        }
        if (e.key === "Enter" && !e.shiftKey) {
          if (!cb.current.onSend) return false;
          e.preventDefault();
          cb.current.onSend();
          return true;
        }
        if (ctrl && !e.altKey && !e.shiftKey && (key === "b" || e.code === "KeyB")) {
          e.preventDefault();
          editor.dispatchCommand(FORMAT_TEXT_COMMAND, "bold");
          return true;
        }
        if (e.altKey && !ctrl && (e.key === "ArrowUp" || e.key === "ArrowDown")) {
          e.preventDefault();
          const dir = e.key === "ArrowUp" ? -1 : 1;
          if (e.shiftKey) $duplicateBlocks(dir);
          else $moveBlocks(dir);
          return true;
        }
        if (ctrl && !e.shiftKey && !e.altKey && (key === "x" || e.code === "KeyX")) {
          const sel = $getSelection();
          if (!$isRangeSelection(sel) || !sel.isCollapsed()) return false;
          const cut = $blockToCut();
          if (!cut) return false;
          e.preventDefault();
          copyText(cut.text).then(
            () =>
              editor.update(() => {
                const node = $getNodeByKey(cut.key);
                if (node) $removeBlock(node);
              }),
            quietly("the block stays where it is, since it was not copied"),
          );
          return true;
        }
        return false;
      },
      COMMAND_PRIORITY_LOW,
    );

    const offPaste = editor.registerCommand(
      PASTE_COMMAND,
      (event) => {
        const plain = plainPaste.current;
        plainPaste.current = false;
        const data = "clipboardData" in event ? event.clipboardData : null;
        if (!data) return false;
        const files = [...(data.files ?? [])];
        if (!files.length)
          for (const item of [...(data.items ?? [])]) {
            const f = item.kind === "file" ? item.getAsFile() : null;
            if (f) files.push(f);
          }
        const text = data.getData("text/plain");
        if (files.length) {
          event.preventDefault();
          if (namesPastedFile(text)) {
            $insertRefs([text.trim()], last.current);
            return true;
          }
          const store = cb.current.onFiles;
          if (store)
            store(files).then((paths) => {
              if (paths.length) editor.update(() => $insertRefs(paths, last.current));
            }, quietly("the files' store shows its own failures"));
          return true;
        }
        if (!text && !data.types.length) {
          // WebKitGTK hands a copied picture to the paste event as nothing at all; the
          // asynchronous clipboard still has it.
          const store = cb.current.onFiles;
          if (!store || !navigator.clipboard?.read) return false;
          event.preventDefault();
          clipboardPictures()
            .then(
              (found) => (found.length ? store(found) : []),
              () => [] as string[],
            )
            .then((paths) => {
              if (paths.length) editor.update(() => $insertRefs(paths, last.current));
            }, quietly("the files' store shows its own failures"));
          return true;
        }
        if (!text || plain || !isLongPaste(text, blobAtRef.current)) return false;
        const blob = cb.current.onBlob;
        if (!blob) return false;
        event.preventDefault();
        blob(text).then(
          (path) =>
            editor.update(() => {
              if (path) $insertBlob(path, text, last.current);
              else $atSelection(last.current).insertRawText(text);
            }),
          () => editor.update(() => $atSelection(last.current).insertRawText(text)),
        );
        return true;
      },
      COMMAND_PRIORITY_LOW,
    );

    // Files dropped on the text are stored like pasted ones and named where they fell.
    const offDrop = editor.registerCommand(
      DROP_COMMAND,
      (event: DragEvent) => {
        const files = [...(event.dataTransfer?.files ?? [])];
        const store = cb.current.onFiles;
        if (!files.length || !store) return false;
        event.preventDefault();
        store(files).then((paths) => {
          if (paths.length) editor.update(() => $insertRefs(paths, last.current));
        }, quietly("the files' store shows its own failures"));
        return true;
      },
      COMMAND_PRIORITY_LOW,
    );

    const click = (e: MouseEvent) => {
      if (!(e.ctrlKey || e.metaKey) || !cb.current.onLink) return;
      const url = linkAt(e.clientX, e.clientY);
      if (!url) return;
      e.preventDefault();
      e.stopPropagation();
      cb.current.onLink(url);
    };
    const offRoot = editor.registerRootListener((root, prev) => {
      prev?.removeEventListener("click", click, true);
      root?.addEventListener("click", click, true);
    });

    return () => {
      offUpdate();
      offKeys();
      offPaste();
      offDrop();
      offRoot();
      editor.getRootElement()?.removeEventListener("click", click, true);
      window.removeEventListener("pagehide", onHide);
      window.removeEventListener("beforeunload", onHide);
      document.removeEventListener("visibilitychange", onVisibility);
      onHide();
      cb.current.onLeave?.(draftOf(editor.getEditorState()));
    };
  }, [editor, callbacks]);

  return null;
}

function Editable({ disabled }: { disabled?: boolean }) {
  const [editor] = useLexicalComposerContext();
  useEffect(() => {
    editor.setEditable(!disabled);
  }, [editor, disabled]);
  return null;
}

/** Redraws only when its props change: the host redraws on every keystroke. */
// WebKit, at each keystroke, looks back and on from the caret for the nearest place a caret could
// go, char by char; text that was never laid out (a long answer above, or a long service log
// below, kept out of layout while off screen) is no such place, so without a stop on each side
// of the editor a key cost a walk through it.
function CaretStop() {
  return (
    <span className="cmp-stop" aria-hidden="true">
      {"\u200b"}
    </span>
  );
}

export const Composer = memo(function Composer(props: ComposerProps) {
  const { handle, initial, placeholder, disabled, className, testId, blobAt = NEVER_BLOB } = props;
  const callbacks = useRef<Callbacks>(props);
  callbacks.current = props;
  // The configuration is read once, when the editor is made.
  const config = useMemo(
    () => ({
      namespace: "composer",
      nodes: [RefNode, BlobNode],
      editable: !disabled,
      theme: {},
      onError: (e: Error) => console.error("composer:", e),
      editorState: usableState(initial) ?? undefined,
    }),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [],
  );
  return (
    <div className={"cmp-root" + (className ? ` ${className}` : "")}>
      <CaretStop />
      <LexicalComposer initialConfig={config as Parameters<typeof LexicalComposer>[0]["initialConfig"]}>
        <RichTextPlugin
          contentEditable={
            placeholder ? (
              <ContentEditable
                className="input"
                data-testid={testId}
                aria-placeholder={placeholder}
                placeholder={<div className="placeholder">{placeholder}</div>}
              />
            ) : (
              <ContentEditable className="input" data-testid={testId} />
            )
          }
          ErrorBoundary={LexicalErrorBoundary}
        />
        <HistoryPlugin />
        <Editable disabled={disabled} />
        <Brain callbacks={callbacks} handle={handle} blobAt={blobAt} />
      </LexicalComposer>
      <CaretStop />
    </div>
  );
});

export type { LexicalEditor };
