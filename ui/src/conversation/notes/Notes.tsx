// The project's scratch notes: one shared document (notesDoc) edited in place, with find,
// "/" references to tasks and conversations, pasted files stored as attachments, and web
// addresses opened with Ctrl+click.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore } from "react";
import { ListTodo, MessageSquare, NotebookPen } from "lucide-react";
import { useTexts } from "../../i18n";
import { clearFind, findInPage } from "../../lib/find";
import { openLink, webLinkPattern } from "../../lib/links";
import {
  filterCandidates,
  parseNotesMarkdown,
  readReference,
  referenceCandidates,
  writeNotesMarkdown,
  type Candidate,
} from "../../lib/references";
import { emitOpenConversation, emitOpenDocument, emitOpenTask } from "../../lib/signals";
import { errorText } from "../controller";
import { workspaceApi } from "../workspace/api";
import {
  deleteBeforeCaret,
  insertAtCaret,
  isRefNode,
  linkAt,
  readSegments,
  refNode,
  renderSegments,
  textBeforeCaret,
  toggleBold,
} from "./editorDom";
import { notesDoc, type SaveState } from "./notesDoc";
import "./Notes.css";

const MENU_LIMIT = 40;

const STATE_LABEL: Record<SaveState, string | null> = {
  idle: null,
  dirty: "…",
  saving: "notes.saving",
  saved: "notes.saved",
  error: "notes.failed",
};

interface SlashMenu {
  candidates: Candidate[];
  filter: string;
  highlight: number;
  x: number;
  y: number;
}

/** The find count: nothing for no query, "nothing" for no match, else "<current>/<count>". */
export function findCount(query: string, count: number, at: number, none: string): string {
  if (!query) return "";
  if (!count) return none;
  return `${at + 1}/${count}`;
}

export function Notes({ projectId, bare = false }: { projectId: string; bare?: boolean }) {
  const t = useTexts();
  const doc = notesDoc(projectId);
  const snap = useSyncExternalStore(doc.subscribe, doc.get, doc.get);
  const area = useRef<HTMLDivElement>(null);
  const me = useRef({});
  const shownText = useRef<string | null>(null);
  const [find, setFind] = useState<{ query: string; index: number; count: number } | null>(null);
  const findField = useRef<HTMLInputElement>(null);
  const [menu, setMenu] = useState<SlashMenu | null>(null);
  const menuRef = useRef(menu);
  menuRef.current = menu;
  const [pasteError, setPasteError] = useState<string | null>(null);

  useEffect(() => {
    void doc.load();
    return () => {
      void doc.flush();
      clearFind();
    };
  }, [doc]);

  // Another view's edit, or the load, puts the text in this editor.
  useLayoutEffect(() => {
    const el = area.current;
    if (!el || !snap.loaded) return;
    if (snap.source === me.current && shownText.current !== null) return;
    if (shownText.current === snap.text) return;
    renderSegments(el, parseNotesMarkdown(snap.text));
    shownText.current = snap.text;
  }, [snap.loaded, snap.text, snap.source]);

  const changed = useCallback(() => {
    const el = area.current;
    if (!el) return;
    const text = writeNotesMarkdown(readSegments(el));
    shownText.current = text;
    doc.edit(text, me.current);
  }, [doc]);

  // Find runs again whenever the query, the index or the text change.
  useEffect(() => {
    if (!find) return;
    const r = findInPage(area.current, find.query, find.index);
    if (r.count !== find.count || (r.count && r.at !== find.index)) setFind({ ...find, count: r.count, index: r.count ? r.at : 0 });
  }, [find, snap.text]);

  const closeFind = () => {
    setFind(null);
    clearFind();
    area.current?.focus();
  };

  const choose = (c: Candidate) => {
    const el = area.current;
    const m = menuRef.current;
    setMenu(null);
    if (!el || !m) return;
    deleteBeforeCaret(el, 1 + m.filter.length);
    insertAtCaret(el, refNode(el.ownerDocument, c.path, c.label));
    changed();
  };

  const openMenu = async () => {
    const el = area.current;
    if (!el) return;
    const candidates = await referenceCandidates(projectId);
    if (!candidates.length) return;
    const sel = el.ownerDocument.getSelection();
    let x = 0;
    let y = 0;
    if (sel && sel.rangeCount) {
      const rects = sel.getRangeAt(0).getClientRects?.();
      const box = rects && rects.length ? rects[rects.length - 1] : el.getBoundingClientRect();
      x = box.left;
      y = box.bottom + 4;
    }
    setMenu({ candidates, filter: "", highlight: 0, x, y });
  };

  const listed = menu ? filterCandidates(menu.candidates, menu.filter).slice(0, MENU_LIMIT) : [];

  const onKeyDown = (e: React.KeyboardEvent<HTMLDivElement>) => {
    const el = area.current!;
    if ((e.ctrlKey || e.metaKey) && !e.altKey && e.key.toLowerCase() === "f") {
      e.preventDefault();
      e.stopPropagation();
      setFind({ query: "", index: 0, count: 0 });
      setTimeout(() => findField.current?.focus(), 0);
      return;
    }
    if ((e.ctrlKey || e.metaKey) && !e.altKey && !e.shiftKey && e.key.toLowerCase() === "b") {
      e.preventDefault();
      if (toggleBold(el)) changed();
      return;
    }
    const m = menuRef.current;
    if (m) {
      if (e.key === " ") setMenu(null);
      else if (e.key === "ArrowDown" || e.key === "ArrowUp") {
        e.preventDefault();
        const n = listed.length;
        if (n) setMenu({ ...m, highlight: (m.highlight + (e.key === "ArrowDown" ? 1 : n - 1)) % n });
        return;
      } else if (e.key === "Enter") {
        e.preventDefault();
        const c = listed[m.highlight];
        if (c) choose(c);
        else setMenu(null);
        return;
      } else if (e.key === "Escape") {
        e.preventDefault();
        setMenu(null);
        return;
      } else if (e.key === "Backspace") {
        if (m.filter) setMenu({ ...m, filter: m.filter.slice(0, -1), highlight: 0 });
        else setMenu(null);
      } else if (e.key.length === 1 && !e.ctrlKey && !e.metaKey && !e.altKey) {
        setMenu({ ...m, filter: m.filter + e.key, highlight: 0 });
      }
    }
    if (e.key === "/" && !e.ctrlKey && !e.metaKey && !e.altKey && !m) {
      const before = textBeforeCaret(el);
      if (before !== null && (before === "" || /\s$/.test(before))) void openMenu();
    }
    if (e.key === "Enter" && !e.nativeEvent.isComposing) {
      e.preventDefault();
      insertAtCaret(el, el.ownerDocument.createTextNode("\n"));
      changed();
    }
  };

  const onPaste = (e: React.ClipboardEvent<HTMLDivElement>) => {
    const el = area.current!;
    e.preventDefault();
    const files = [...(e.clipboardData?.files ?? [])];
    if (files.length) {
      setPasteError(null);
      void (async () => {
        for (const f of files) {
          try {
            const bytes = [...new Uint8Array(await f.arrayBuffer())];
            const path = await workspaceApi.writeAttachment(projectId, f.name || "collage.png", bytes);
            el.focus();
            insertAtCaret(el, refNode(el.ownerDocument, String(path)));
            changed();
          } catch (err) {
            setPasteError(errorText(err));
          }
        }
      })();
      return;
    }
    const text = e.clipboardData?.getData("text/plain") ?? "";
    if (text) {
      insertAtCaret(el, el.ownerDocument.createTextNode(text.replace(/\r\n?/g, "\n")));
      changed();
    }
  };

  const onClick = (e: React.MouseEvent<HTMLDivElement>) => {
    const target = e.target as HTMLElement;
    if (isRefNode(target)) {
      const path = target.dataset.path!;
      const ref = readReference(path);
      if (ref?.kind === "task") emitOpenTask(ref.id);
      else if (ref?.kind === "conversation") emitOpenConversation(ref.id);
      else if (!/^[a-z]+:/i.test(path) && !path.startsWith("/")) emitOpenDocument(path);
      return;
    }
    if (!(e.ctrlKey || e.metaKey)) return;
    const docu = target.ownerDocument as Document & { caretRangeFromPoint?: (x: number, y: number) => Range | null };
    const at = docu.caretRangeFromPoint?.(e.clientX, e.clientY);
    if (!at || at.startContainer.nodeType !== Node.TEXT_NODE) return;
    const url = linkAt(at.startContainer.nodeValue ?? "", at.startOffset, webLinkPattern);
    if (url) {
      e.preventDefault();
      openLink(projectId, url).catch(() => {});
    }
  };

  const label = STATE_LABEL[snap.state];
  const stateText = label === null ? null : label === "…" ? "…" : t(label);
  return (
    <div className={"nt-root" + (bare ? " bare" : "")} data-testid="notes">
      {!bare && (
        <div className="nt-head">
          <NotebookPen size={14} strokeWidth={1.75} />
          <span className="nt-title">{t("notes.title")}</span>
          {stateText && <span className="nt-state" data-testid="notes-state">{stateText}</span>}
        </div>
      )}
      {bare && stateText && (
        <span className="nt-state nt-state-float" data-testid="notes-state">
          {stateText}
        </span>
      )}
      {find && (
        <div className="nt-find">
          <input
            ref={findField}
            className="nt-find-input"
            data-testid="notes-find"
            placeholder={t("notes.find")}
            value={find.query}
            onChange={(e) => setFind({ query: e.target.value, index: 0, count: find.count })}
            onKeyDown={(e) => {
              if (e.key === "Enter") {
                e.preventDefault();
                setFind({ ...find, index: find.index + (e.shiftKey ? -1 : 1) });
              } else if (e.key === "Escape") {
                e.preventDefault();
                e.stopPropagation();
                closeFind();
              }
            }}
          />
          <span className="nt-find-count" data-testid="notes-find-count">
            {findCount(find.query, find.count, find.index, t("notes.findNone"))}
          </span>
        </div>
      )}
      {(snap.error || pasteError) && (
        <div className="nt-error selectable" data-testid="notes-error">
          {pasteError ?? snap.error}
        </div>
      )}
      <div
        ref={area}
        className="nt-area selectable"
        data-testid="notes-area"
        contentEditable={snap.loaded}
        suppressContentEditableWarning
        spellCheck={false}
        onInput={changed}
        onKeyDown={onKeyDown}
        onPaste={onPaste}
        onClick={onClick}
        onBlur={() => setMenu(null)}
      />
      {menu && listed.length > 0 && (
        <div className="nt-menu" style={{ left: menu.x, top: menu.y }} data-testid="notes-menu" onMouseDown={(e) => e.preventDefault()}>
          {listed.map((c, i) => (
            <button
              key={c.path}
              type="button"
              className={"nt-menu-item" + (i === menu.highlight ? " on" : "")}
              onMouseEnter={() => setMenu({ ...menu, highlight: i })}
              onClick={() => choose(c)}
            >
              {c.kind === "task" ? <ListTodo size={13} strokeWidth={1.75} /> : <MessageSquare size={13} strokeWidth={1.75} />}
              <span>{c.label}</span>
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
