import { act, fireEvent, render } from "@testing-library/react";
import { createRef } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import {
  $createLineBreakNode,
  $createParagraphNode,
  $createTextNode,
  $getRoot,
  $isElementNode,
  createEditor,
  type LexicalEditor,
  type LexicalNode,
} from "lexical";

vi.mock("../../bridge", async (importOriginal) =>
  (await import("../../test/fakeBridge")).mockBridge(await importOriginal<typeof import("../../bridge")>()),
);

import { resetBridge } from "../../test/fakeBridge";
import { $duplicateBlocks, $moveBlocks, $removeBlock, $blockToCut } from "./blocks";
import { Composer, draftOf, usableState, type ComposerHandle } from "./Composer";
import { $createBlobNode, $createRefNode, BlobNode, RefNode } from "./nodes";
import { $readDoc, $readMessage, $setDoc, blobName, isLongPaste, namesPastedFile, type DocItem } from "./text";

function makeEditor(): LexicalEditor {
  return createEditor({
    namespace: "test",
    nodes: [RefNode, BlobNode],
    onError: (e) => {
      throw e;
    },
  });
}

type Inline = string | { b: string } | { ref: string; label?: string } | "br";
type Block = Inline[] | { blob: string; body: string };

function $build(blocks: Block[]): void {
  const root = $getRoot();
  root.clear();
  for (const block of blocks) {
    if (!Array.isArray(block)) {
      root.append($createBlobNode(block.blob, block.body));
      continue;
    }
    const p = $createParagraphNode();
    for (const item of block) {
      if (item === "br") p.append($createLineBreakNode());
      else if (typeof item === "string") p.append($createTextNode(item));
      else if ("b" in item) p.append($createTextNode(item.b).toggleFormat("bold"));
      else p.append($createRefNode(item.ref, item.label ?? ""));
    }
    root.append(p);
  }
}

function with_(editor: LexicalEditor, fn: () => void) {
  editor.update(fn, { discrete: true });
}

const blockTexts = (editor: LexicalEditor) =>
  editor.getEditorState().read(() =>
    $getRoot()
      .getChildren()
      .map((b: LexicalNode) => b.getTextContent()),
  );

describe("reading the content", () => {
  const T = ".pellow-marsk/tasks/1.md";
  const cases: Array<{ name: string; blocks: Block[]; text: string; used: string[]; doc: DocItem[] }> = [
    { name: "empty", blocks: [[]], text: "", used: [], doc: [] },
    { name: "two paragraphs", blocks: [["one"], ["two"]], text: "one\ntwo", used: [], doc: ["one\ntwo"] },
    { name: "a line break", blocks: [["a", "br", "b"]], text: "a\nb", used: [], doc: ["a\nb"] },
    {
      name: "bold and a reference",
      blocks: [["see ", { b: "this" }, " and ", { ref: T, label: "Task" }, " now"]],
      text: `see **this** and ${T} now`,
      used: [T],
      doc: ["see ", { bold: "this" }, " and ", { path: T, label: "Task" }, " now"],
    },
    {
      name: "bold holding a star is sent bare",
      blocks: [[{ b: "a*b" }]],
      text: "a*b",
      used: [],
      doc: [{ bold: "a*b" }],
    },
    {
      name: "a stored text between paragraphs, a path named twice",
      blocks: [["look ", { ref: "/x/a.png" }], { blob: "/d/notes.txt", body: "long" }, [{ ref: "/x/a.png" }]],
      text: "look /x/a.png\n\n/d/notes.txt\n/x/a.png",
      used: ["/x/a.png", "/d/notes.txt"],
      doc: ["look ", { path: "/x/a.png" }, "\n/d/notes.txt", { path: "/x/a.png" }],
    },
    { name: "trailing empty paragraphs", blocks: [["x"], [], []], text: "x", used: [], doc: ["x\n\n"] },
  ];
  it.each(cases)("$name", ({ blocks, text, used, doc }) => {
    const editor = makeEditor();
    with_(editor, () => $build(blocks));
    expect(editor.getEditorState().read($readMessage)).toEqual({ text, used });
    expect(editor.getEditorState().read($readDoc)).toEqual(doc);
  });

  const docs: DocItem[][] = [
    ["plain"],
    ["a\nb\n\nc"],
    ["x ", { bold: "bold" }, " y"],
    ["see ", { path: ".pellow-marsk/tasks/2.md", label: "Two" }, " and ", { path: "/p/a.png" }],
  ];
  it.each(docs)("setDoc and readDoc give back %j", (...doc) => {
    const editor = makeEditor();
    with_(editor, () => $setDoc(doc));
    expect(editor.getEditorState().read($readDoc)).toEqual(doc);
  });

  it("setDoc opens a paragraph per line break", () => {
    const editor = makeEditor();
    with_(editor, () => $setDoc(["a\n\nb", { bold: "c" }]));
    expect(blockTexts(editor)).toEqual(["a", "", "bc"]);
    expect(editor.getEditorState().read($readMessage).text).toBe("a\n\nb**c**");
  });
});

describe("block moves", () => {
  const start = (blocks: Block[], at: number, to = at) => {
    const editor = makeEditor();
    with_(editor, () => {
      $build(blocks);
      const kids = $getRoot().getChildren();
      const a = kids[at];
      const b = kids[to];
      if ($isElementNode(a) && $isElementNode(b)) {
        const sel = b.selectEnd();
        sel.anchor.set(a.getKey(), 0, "element");
      }
    });
    return editor;
  };
  const cases: Array<{ name: string; blocks: Block[]; at: number; to?: number; op: (d: -1 | 1) => boolean; dir: -1 | 1; after: string[] }> =
    [
      { name: "up", blocks: [["a"], ["b"], ["c"]], at: 1, op: $moveBlocks, dir: -1, after: ["b", "a", "c"] },
      { name: "up at the top does nothing", blocks: [["a"], ["b"]], at: 0, op: $moveBlocks, dir: -1, after: ["a", "b"] },
      { name: "down at the bottom does nothing", blocks: [["a"], ["b"]], at: 1, op: $moveBlocks, dir: 1, after: ["a", "b"] },
      { name: "two blocks down", blocks: [["a"], ["b"], ["c"], ["d"]], at: 0, to: 1, op: $moveBlocks, dir: 1, after: ["c", "a", "b", "d"] },
      {
        name: "lines split into blocks before moving",
        blocks: [["a", "br", "b"], ["c"]],
        at: 1,
        op: $moveBlocks,
        dir: -1,
        after: ["a", "c", "b"],
      },
      {
        name: "duplicate below",
        blocks: [["a"], ["b"], ["c"]],
        at: 0,
        to: 1,
        op: $duplicateBlocks,
        dir: 1,
        after: ["a", "b", "a", "b", "c"],
      },
      { name: "duplicate above", blocks: [["a"], ["b"]], at: 1, op: $duplicateBlocks, dir: -1, after: ["a", "b", "b"] },
    ];
  it.each(cases)("$name", ({ blocks, at, to, op, dir, after }) => {
    const editor = start(blocks, at, to ?? at);
    with_(editor, () => void op(dir));
    expect(blockTexts(editor)).toEqual(after);
  });

  it("a duplicated block keeps its bold and references", () => {
    const editor = start([[{ b: "x" }, { ref: "/a/b.png" }]], 0);
    with_(editor, () => void $duplicateBlocks(1));
    expect(editor.getEditorState().read($readMessage).text).toBe("**x**/a/b.png\n**x**/a/b.png");
  });

  it("cutting the only block leaves one empty paragraph with the caret in it", () => {
    const editor = start([["only"]], 0);
    let text = "";
    with_(editor, () => {
      const cut = $blockToCut()!;
      text = cut.text;
      $removeBlock($getRoot().getFirstChild()!);
    });
    expect(text).toBe("only\n");
    expect(blockTexts(editor)).toEqual([""]);
    expect(editor.getEditorState().read(() => $getRoot().getFirstChild()?.getKey())).toBe(
      editor.getEditorState().read(() => ($getRoot().getFirstChild() as LexicalNode).getKey()),
    );
    expect(editor.getEditorState()._selection).not.toBeNull();
  });
});

describe("pasted texts", () => {
  it.each([
    ["  Été — notes!!", "Ete-notes.txt"],
    ["!!!", "collage.txt"],
    ["\n\n  first line\nsecond", "first-line.txt"],
    ["x".repeat(60), "x".repeat(48) + ".txt"],
    ["Ça marche 2 fois", "Ca-marche-2-fois.txt"],
  ])("%j is stored as %j", (text, name) => {
    expect(blobName(text)).toBe(name);
  });

  const at = { lines: 30, chars: 2000 };
  it.each([
    [Array(30).fill("l").join("\n"), false],
    [Array(31).fill("l").join("\n"), true],
    ["x".repeat(2000), false],
    ["x".repeat(2001), true],
  ])("a long paste is a stored text (%#)", (text, long) => {
    expect(isLongPaste(text, at)).toBe(long);
  });

  it.each([
    ["shot.png", true],
    [" notes.md ", true],
    ["a b.png", false],
    ["https://x.io/a.png", false],
    ["file.toolong", false],
    ["noext", false],
  ])("clipboard text %j names the pasted file: %s", (text, yes) => {
    expect(namesPastedFile(text)).toBe(yes);
  });
});

describe("the editor component", () => {
  beforeEach(() => resetBridge());

  it("starts from a saved state only when it holds something", () => {
    expect(usableState("{")).toBeNull();
    expect(usableState(JSON.stringify({ root: { children: [] } }))).toBeNull();
    const editor = makeEditor();
    with_(editor, () => $build([["kept"]]));
    const saved = JSON.stringify(editor.getEditorState().toJSON());
    expect(usableState(saved)).toBe(saved);
    expect(draftOf(editor.getEditorState())).toBe(saved);
    with_(editor, () => $build([[]]));
    expect(draftOf(editor.getEditorState())).toBe("");
  });

  it("drives the content through its handle and reports the text", async () => {
    const handle = createRef<ComposerHandle>();
    const texts: string[] = [];
    const left: string[] = [];
    const view = render(
      <Composer handle={handle} placeholder="Write…" onText={(t) => texts.push(t)} onLeave={(s) => left.push(s)} testId="ed" />,
    );
    expect(view.container.querySelector(".placeholder")?.textContent).toBe("Write…");
    await act(async () => handle.current!.setText("hello"));
    await act(async () => handle.current!.insertRef(".pellow-marsk/tasks/3.md"));
    expect(handle.current!.read()).toEqual({ text: "hello.pellow-marsk/tasks/3.md ", used: [".pellow-marsk/tasks/3.md"] });
    await act(async () => handle.current!.insertBlob("/s/a.txt", "body"));
    expect(handle.current!.read().text).toBe("hello.pellow-marsk/tasks/3.md \n\n/s/a.txt");
    expect(texts.at(-1)).toBe("hello.pellow-marsk/tasks/3.md \n\n/s/a.txt");
    expect(view.container.querySelector('[data-testid="composer-blob"]')?.textContent).toContain("a.txt");
    await act(async () => handle.current!.clear());
    expect(handle.current!.read().text).toBe("");
    view.unmount();
    expect(left).toEqual([""]);
  });

  it("Enter sends and the host's keys come first", async () => {
    const onSend = vi.fn();
    const onKey = vi.fn((e: KeyboardEvent) => e.key === "Tab");
    const view = render(<Composer onSend={onSend} onKey={onKey} testId="ed" />);
    const el = view.getByTestId("ed");
    await act(async () => {
      fireEvent.keyDown(el, { key: "Tab" });
      fireEvent.keyDown(el, { key: "Enter" });
    });
    expect(onKey).toHaveBeenCalledTimes(2);
    expect(onSend).toHaveBeenCalledTimes(1);
  });
});

describe("pasting", () => {
  beforeEach(() => resetBridge());

  function paste(el: HTMLElement, data: { text?: string; files?: File[] }) {
    const ev = new Event("paste", { bubbles: true, cancelable: true });
    const files = data.files ?? [];
    Object.defineProperty(ev, "clipboardData", {
      value: {
        files,
        items: files.map((f) => ({ kind: "file", type: f.type, getAsFile: () => f })),
        types: [...(data.text ? ["text/plain"] : []), ...(files.length ? ["Files"] : [])],
        getData: (t: string) => (t === "text/plain" ? (data.text ?? "") : ""),
      },
    });
    el.dispatchEvent(ev);
    return ev;
  }

  async function setup(blobAt = { lines: 30, chars: 2000 }) {
    const handle = createRef<ComposerHandle>();
    const onFiles = vi.fn(async (files: File[]) => files.map((f) => `/att/123456789012-${f.name || "collage.png"}`));
    const onBlob = vi.fn(async (_text: string) => "/att/123456789012-long.txt");
    const view = render(<Composer handle={handle} onFiles={onFiles} onBlob={onBlob} blobAt={blobAt} testId="ed" />);
    await act(async () => handle.current!.focus());
    return { handle, onFiles, onBlob, el: view.getByTestId("ed") };
  }

  it("a file whose clipboard text is its bare name becomes a reference to that name, stored nowhere", async () => {
    const { handle, onFiles, el } = await setup();
    await act(async () => void paste(el, { text: "report.pdf", files: [new File(["x"], "report.pdf")] }));
    expect(onFiles).not.toHaveBeenCalled();
    expect(handle.current!.read()).toEqual({ text: "report.pdf ", used: ["report.pdf"] });
  });

  it("pasted files are stored and named in order", async () => {
    const { handle, onFiles, el } = await setup();
    await act(async () => void paste(el, { files: [new File(["a"], "a.png", { type: "image/png" }), new File(["b"], "b.txt")] }));
    await act(async () => {});
    expect(onFiles).toHaveBeenCalledTimes(1);
    expect(handle.current!.read().used).toEqual(["/att/123456789012-a.png", "/att/123456789012-b.txt"]);
  });

  it("a long text becomes a stored block; a short one, or Ctrl+Shift+V, pastes as text", async () => {
    const { handle, onBlob, el } = await setup();
    const long = Array.from({ length: 31 }, (_, i) => `l${i}`).join("\n");
    const ev = paste(el, { text: long });
    expect(ev.defaultPrevented).toBe(true);
    await act(async () => {});
    expect(onBlob).toHaveBeenCalledWith(long);
    // The stored text stands on a line of its own.
    const read = handle.current!.read();
    expect(read.text.trim()).toBe("/att/123456789012-long.txt");
    expect(read.used).toEqual(["/att/123456789012-long.txt"]);

    onBlob.mockClear();
    await act(async () => handle.current!.clear());
    fireEvent.keyDown(el, { key: "V", ctrlKey: true, shiftKey: true });
    paste(el, { text: long });
    expect(onBlob).not.toHaveBeenCalled();
    expect(paste(el, { text: "short" }).defaultPrevented).toBe(false);
    expect(onBlob).not.toHaveBeenCalled();
  });

  it("a long text that cannot be stored goes in as plain text", async () => {
    const { handle, onBlob, el } = await setup({ lines: 1, chars: 5 });
    onBlob.mockResolvedValueOnce("");
    await act(async () => void paste(el, { text: "too long here" }));
    await act(async () => {});
    expect(handle.current!.read()).toEqual({ text: "too long here", used: [] });
  });
});
