import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { bridge, named, resetBridge } from "../test/fakeBridge";

vi.mock("../bridge", async (importOriginal) =>
  (await import("../test/fakeBridge")).mockBridge(await importOriginal<typeof import("../bridge")>()),
);

import { setLanguage, translate } from "../i18n";
import { writeNotesMarkdown } from "../lib/references";
import { $getRoot, $getSelection, $isRangeSelection, $isElementNode, $isTextNode, type LexicalEditor, type TextNode } from "lexical";
import { $readDoc } from "../conversation/composer/text";
import { filterCandidates, referenceCandidates } from "./candidates";
import { Notes, findCount, opensReferences } from "./Notes";
import { NotesDoc, SAVE_DELAY, SAVE_RETRY } from "./notesDoc";
import { clampWidth, readDockWidth } from "./NotesDock";
import { threadFigures, weightText } from "./threadFigures";

const P = "proj";

// The editor behind a notes area (the composer's, reached the way its own code reaches it).
const editorOf = (el: HTMLElement) => (el as HTMLElement & { __lexicalEditor: LexicalEditor }).__lexicalEditor;
const edit = (el: HTMLElement, fn: () => void) => act(async () => editorOf(el).update(fn, { discrete: true }));
const firstText = () => {
  const p = $getRoot().getFirstChild();
  const node = $isElementNode(p) ? p.getFirstChild() : null;
  if (!$isTextNode(node)) throw new Error("no text");
  return node as TextNode;
};
const shown = (el: HTMLElement) => writeNotesMarkdown(editorOf(el).getEditorState().read($readDoc));

async function mountNotes(text: string) {
  resetBridge({ read_notes: () => text });
  render(<Notes projectId={P} />);
  await act(async () => {});
  return screen.getByTestId("notes-area");
}

describe("the editor's content", () => {
  it.each([
    "plain line",
    "two\nlines\n\nand a gap\n",
    "see [Fix login](.pellow-marsk/tasks/20250101120000.md) now",
    "a **bold** word and ![](shot.png)",
    "[](.pellow-marsk/logs/transcript-c1.json) unlabelled",
  ])("comes back unchanged through the editor: %j", async (text) => {
    const area = await mountNotes(text);
    expect(shown(area)).toBe(
      text.replace("[](.pellow-marsk/logs/transcript-c1.json)", "[transcript-c1.json](.pellow-marsk/logs/transcript-c1.json)"),
    );
    // Loading is not an edit: nothing waits to be saved.
    expect(screen.queryByTestId("notes-state")).toBeNull();
  });

  it("never turns a long paste into a stored text", async () => {
    const area = await mountNotes("");
    const long = Array.from({ length: 40 }, (_, i) => `line ${i}`).join("\n");
    const ev = new Event("paste", { bubbles: true, cancelable: true });
    Object.defineProperty(ev, "clipboardData", {
      value: { files: [], items: [], types: ["text/plain"], getData: (t: string) => (t === "text/plain" ? long : "") },
    });
    await act(async () => {
      editorOf(area).focus();
      area.dispatchEvent(ev);
    });
    expect(bridge.calls.some(([c]) => c === "attachment_write")).toBe(false);
    expect(area.querySelector('[data-testid="composer-blob"]')).toBeNull();
  });

  it("stores pasted files as attachments and names them; one that cannot be stored shows why", async () => {
    resetBridge({
      read_notes: () => "see",
      attachment_write: (a: object) => {
        const { name } = a as { name: string };
        if (name === "big.bin") throw "cannot write: disk full";
        return `/p/.pellow-marsk/attachments/1734480000123-${name}`;
      },
    });
    render(<Notes projectId={P} />);
    await act(async () => {});
    const area = screen.getByTestId("notes-area");
    await edit(area, () => firstText().select(3, 3));
    const files = [new File(["x"], "big.bin"), new File(["png"], "", { type: "image/png" })];
    const ev = new Event("paste", { bubbles: true, cancelable: true });
    Object.defineProperty(ev, "clipboardData", {
      value: { files, items: [], types: ["Files"], getData: () => "" },
    });
    await act(async () => void area.dispatchEvent(ev));
    await act(async () => {});
    expect(named("attachment_write").map(([, a]) => (a as { name: string }).name)).toEqual(["big.bin", "collage.png"]);
    expect(screen.getByTestId("notes-error").textContent).toBe("The change could not be saved on disk.");
    expect(shown(area)).toBe("see![](/p/.pellow-marsk/attachments/1734480000123-collage.png) ");
  });

  it.each([
    ["", true],
    ["a ", true],
    ["x\t", true],
    ["and", false],
    ["(", false],
  ])('a "/" typed after %j opens the reference menu: %s', (before, yes) => expect(opensReferences(before)).toBe(yes));
});

describe("the shared notes document", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const backend = (read: () => Promise<string>) => {
    const writes: string[] = [];
    return { writes, b: { read: vi.fn(read), write: vi.fn(async (_p: string, c: string) => void writes.push(c)) } };
  };

  it("loads once for every view and saves one text 600 ms after the last edit", async () => {
    const { b, writes } = backend(async () => "stored");
    const doc = new NotesDoc(P, b);
    await Promise.all([doc.load(), doc.load()]);
    await doc.load();
    expect(b.read).toHaveBeenCalledTimes(1);
    doc.edit("stored a", "dock");
    await vi.advanceTimersByTimeAsync(SAVE_DELAY - 1);
    doc.edit("stored ab", "tab");
    await vi.advanceTimersByTimeAsync(SAVE_DELAY - 1);
    expect(writes).toEqual([]);
    expect(doc.get().state).toBe("dirty");
    await vi.advanceTimersByTimeAsync(1);
    expect(writes).toEqual(["stored ab"]);
    expect(doc.get().state).toBe("saved");
  });

  it("saves nothing before a load succeeded, and loads again later", async () => {
    let fail = true;
    const { b, writes } = backend(async () => {
      if (fail) throw "lecture impossible : read refused";
      return "back";
    });
    const doc = new NotesDoc(P, b);
    await doc.load();
    expect(doc.get()).toMatchObject({ loaded: false, state: "error", error: "The file could not be read." });
    doc.edit("", "dock");
    await doc.flush();
    await vi.advanceTimersByTimeAsync(SAVE_DELAY * 2);
    expect(writes).toEqual([]);
    fail = false;
    await doc.load();
    expect(doc.get()).toMatchObject({ loaded: true, text: "back", error: null });
  });

  it("a flush writes a pending edit at once; a failed write shows and the next edit tries again", async () => {
    let refuse = true;
    const writes: string[] = [];
    const doc = new NotesDoc(P, {
      read: async () => "",
      write: async (_p, c) => {
        if (refuse) throw "cannot write: disk full";
        writes.push(c);
      },
    });
    await doc.load();
    doc.edit("x", "tab");
    await doc.flush();
    expect(doc.get()).toMatchObject({ state: "error", error: "The change could not be saved on disk." });
    refuse = false;
    doc.edit("xy", "tab");
    await doc.flush();
    expect(writes).toEqual(["xy"]);
    expect(doc.get()).toMatchObject({ state: "saved", error: null });
  });

  it("a write the disk refused is tried again without a keystroke, once per wait, until it lands", async () => {
    let refuse = true;
    const tries: string[] = [];
    const doc = new NotesDoc(P, {
      read: async () => "",
      write: async (_p, c) => {
        tries.push(c);
        if (refuse) throw "cannot write: No space left on device";
      },
    });
    await doc.load();
    doc.edit("kept", "dock");
    await doc.flush();
    expect(doc.get().state).toBe("error");
    await vi.advanceTimersByTimeAsync(SAVE_RETRY - 1);
    expect(tries).toEqual(["kept"]);
    await vi.advanceTimersByTimeAsync(1);
    expect(tries).toEqual(["kept", "kept"]);
    expect(doc.get().state).toBe("error");
    refuse = false;
    await vi.advanceTimersByTimeAsync(SAVE_RETRY);
    expect(tries).toEqual(["kept", "kept", "kept"]);
    expect(doc.get()).toMatchObject({ state: "saved", error: null });
    await vi.advanceTimersByTimeAsync(SAVE_RETRY * 3);
    expect(tries).toHaveLength(3);
  });
});

describe("notes panels", () => {
  beforeEach(() => {
    setLanguage("en");
  });

  it("two panels of a project show one text, read once; closing one right after typing saves", async () => {
    resetBridge({ read_notes: () => "hello" });
    const dock = render(<Notes projectId={P} />);
    render(<Notes projectId={P} bare />);
    await act(async () => {});
    expect(named("read_notes")).toHaveLength(1);
    const [first, second] = screen.getAllByTestId("notes-area");
    expect(second.textContent).toBe("hello");
    await edit(first, () => firstText().setTextContent("hello there"));
    expect(second.textContent).toBe("hello there");
    expect(screen.getAllByTestId("notes-state").map((e) => e.textContent)).toEqual(["…", "…"]);
    dock.unmount();
    await act(async () => {});
    expect(named("write_notes").map(([, a]) => a)).toEqual([{ id: P, content: "hello there" }]);
  });

  it("stays read-only and says why when the notes cannot be read", async () => {
    resetBridge({
      read_notes: () => {
        throw "lecture des notes impossible : Permission denied";
      },
    });
    render(<Notes projectId={P} />);
    await act(async () => {});
    expect(screen.getByTestId("notes-error").textContent).toBe("The file could not be read.");
    expect(screen.getByTestId("notes-area").getAttribute("contenteditable")).toBe("false");
    expect(screen.getByTestId("notes-state").textContent).toBe("not saved");
    expect(bridge.calls.some(([c]) => c === "write_notes")).toBe(false);
  });

  it("counts finds from one, says nothing for an empty query", () => {
    expect(findCount("", 0, 0, "nothing")).toBe("");
    expect(findCount("zzz", 0, 0, "nothing")).toBe("nothing");
    expect(findCount("a", 3, 1, "nothing")).toBe("2/3");
  });
});

describe("the dock width", () => {
  it.each([
    [null, 360],
    ["0", 360],
    ["wide", 360],
    ["500", 500],
    ["100", 240],
    ["1200", 900],
  ])("stored %j reads %i", (stored, width) => {
    if (stored === null) localStorage.removeItem("notes:width");
    else localStorage.setItem("notes:width", stored);
    expect(readDockWidth()).toBe(width);
  });
  it("a drag beyond 900 stays at 900", () => expect(clampWidth(1500)).toBe(900));
});

describe("thread figures", () => {
  const now = 10_000_000;
  const t = translate;
  beforeEach(() => setLanguage("en"));

  it.each([
    [0, "—"],
    [999, "999"],
    [1_499, "1 k"],
    [999_499, "999 k"],
    [1_250_000, "1.3 M"],
    [2_000_000, "2 M"],
  ])("%i tokens read %s", (used, text) => expect(weightText(used, "en")).toBe(text));

  it("writes millions in the interface's number format", () => expect(weightText(1_250_000, "fr")).toBe("1,3 M"));

  it("a thread that never reported shows a dark bar, a dash and the never tip", () => {
    const f = threadFigures({}, false, now, t, "en");
    expect(f).toMatchObject({ fill: 0, dark: true, cold: false, figure: "—", tip: t("threads.tipNever") });
  });

  it("a report older than an hour gives an empty, cold bar", () => {
    const f = threadFigures({ used: 42_000, at: now - 3_600_001 }, false, now, t, "en");
    expect(f).toMatchObject({ fill: 0, cold: true, dark: false, figure: "42 k" });
    expect(f.tip).toBe(t("threads.tipCold", { n: "42,000" }));
  });

  it("a warm thread fills by its time left and rounds the minutes up; a busy one is full", () => {
    const f = threadFigures({ used: 1, at: now - 30 * 60_000 - 1 }, false, now, t, "en");
    expect(f.fill).toBeCloseTo(0.5, 3);
    expect(f.tip).toBe(t("threads.tipWarmOne", { n: "1", m: 30 }));
    expect(threadFigures({ used: 5_000 }, true, now, t, "en")).toMatchObject({ fill: 1, dark: false, cold: false });
    expect(threadFigures({ used: 5_000 }, false, now, t, "en").tip).toBe(t("threads.tipDark", { n: "5,000" }));
  });
});

describe('the "/" reference menu', () => {
  // Types one key as the browser would: the editor's key handling first, then the character.
  async function press(el: HTMLElement, key: string) {
    let typed = false;
    await act(async () => {
      typed = fireEvent.keyDown(el, { key });
    });
    if (!typed || key.length !== 1) return;
    await edit(el, () => {
      const sel = $getSelection();
      if ($isRangeSelection(sel)) sel.insertText(key);
    });
  }
  const typeAll = async (el: HTMLElement, keys: string) => {
    for (const k of keys) await press(el, k);
  };
  const menuItems = () => [...document.querySelectorAll('[data-testid="notes-menu"] button')].map((b) => b.textContent);

  // jsdom lays nothing out: the caret's box is empty.
  const laid = { box: Range.prototype.getBoundingClientRect, rects: Range.prototype.getClientRects };
  beforeEach(() => {
    Range.prototype.getBoundingClientRect = () => new DOMRect(0, 0, 0, 0);
    Range.prototype.getClientRects = () => [] as unknown as DOMRectList;
  });
  afterEach(() => {
    Range.prototype.getBoundingClientRect = laid.box;
    Range.prototype.getClientRects = laid.rects;
  });

  it("opens after a space only, filters as one types, and closes on a space or an empty Backspace", async () => {
    resetBridge({
      read_notes: () => "and",
      tasks_list: () => [
        { id: "20250101120000", title: "Fix login", state: "todo" },
        { id: "20250101120001", title: "Write docs", state: "todo" },
      ],
      conversations_list: () => [{ id: "c1", title: "Plan", kind: "", pending: false }],
    });
    render(<Notes projectId={P} />);
    await act(async () => {});
    const area = screen.getByTestId("notes-area");
    await edit(area, () => firstText().select(3, 3));
    await press(area, "/");
    expect(named("tasks_list")).toHaveLength(0);
    await typeAll(area, "or /");
    expect(menuItems()).toEqual(["Fix login", "Write docs", "Plan"]);
    await typeAll(area, "wr");
    expect(menuItems()).toEqual(["Write docs"]);
    // Backspace takes the filter's last character (the editor deletes the typed one).
    await press(area, "Backspace");
    await press(area, "Backspace");
    expect(menuItems()).toEqual(["Fix login", "Write docs", "Plan"]);
    await press(area, "Backspace");
    expect(menuItems()).toEqual([]);
    await typeAll(area, " /");
    expect(menuItems()).toHaveLength(3);
    await press(area, " ");
    expect(menuItems()).toEqual([]);
  });
});

describe("bold in the notes", () => {
  const ctrlB = (el: HTMLElement) => act(async () => void fireEvent.keyDown(el, { key: "b", ctrlKey: true }));

  it("Ctrl+B makes a selection bold, and a second time plain again", async () => {
    const area = await mountNotes("make this loud");
    await edit(area, () => firstText().select(10, 14));
    await ctrlB(area);
    expect(area.querySelector("strong")?.textContent).toBe("loud");
    expect(shown(area)).toBe("make this **loud**");
    await ctrlB(area);
    expect(area.querySelector("strong")).toBeNull();
    await ctrlB(area);
    expect(shown(area)).toBe("make this **loud**");
  });
});

describe("the threads panel", () => {
  it("lists agent conversations only, latest report first, with a dash for one that never reported", async () => {
    const { resetConversationsForTests } = await import("../conversation/model/controller");
    resetConversationsForTests();
    setLanguage("en");
    const now = Date.now();
    localStorage.setItem(`usage:${P}:old`, JSON.stringify({ used: 12_000, at: now - 2 * 3_600_000 }));
    localStorage.setItem(`usage:${P}:new`, JSON.stringify({ used: 1_500_000, at: now - 60_000 }));
    const rec = (id: string, fields: object = {}) => ({
      id,
      title: id,
      pane: id,
      pending: false,
      color: "",
      kind: "",
      doc: "",
      parent: "",
      ...fields,
    });
    resetBridge({
      conversations_list: () => [
        rec("old"),
        rec("never", { title: "" }),
        rec("new"),
        rec("n", { kind: "notes" }),
        rec("p", { pending: true }),
      ],
    });
    const { Threads } = await import("./Threads");
    render(<Threads projectId={P} />);
    await act(async () => {});
    const rows = [...document.querySelectorAll(".th-row")];
    expect(rows.map((r) => r.getAttribute("data-thread"))).toEqual(["new", "old", "never"]);
    expect(rows.map((r) => r.querySelector(".th-figure")!.textContent)).toEqual(["1.5 M", "12 k", "—"]);
    expect(rows[1].className).toContain("cold");
    expect(rows[2].querySelector(".th-label")!.textContent).toBe("Untitled");
    expect(rows[2].getAttribute("title")).toBe(translate("threads.tipNever"));
    expect(screen.getByText("Threads")).toBeTruthy();
  });

  it("draws nothing without an agent conversation", async () => {
    resetBridge({ conversations_list: () => [] });
    const { Threads } = await import("./Threads");
    const { container } = render(<Threads projectId={P} />);
    await act(async () => {});
    expect(container.innerHTML).toBe("");
  });
});

describe("reference candidates", () => {
  it("lists tasks then conversations other than notes, and filters by every word", async () => {
    resetBridge({
      tasks_list: () => [{ id: "1", title: "Fix the login", state: "en_cours" }],
      conversations_list: () => [
        { id: "main", title: "", kind: "" },
        { id: "n", title: "Notes", kind: "notes" },
      ],
    });
    const all = await referenceCandidates("p");
    expect(all).toEqual([
      { path: ".pellow-marsk/tasks/1.md", label: "Fix the login", kind: "task", hint: "en_cours" },
      { path: ".pellow-marsk/logs/transcript-main.json", label: "main", kind: "conversation" },
    ]);
    expect(filterCandidates(all, " LOGIN fix ").map((c) => c.label)).toEqual(["Fix the login"]);
  });
});
