// The project's scratch notes: one shared document (notesDoc) in the composer's editor, with
// find, "/" references to tasks and conversations, pasted files stored as attachments, and web
// addresses opened with Ctrl+click.
import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from "react";
import { ListTodo, MessageSquare, NotebookPen } from "lucide-react";
import { useTexts, type TextKey } from "../i18n";
import { clearFind, findInPage } from "../lib/find";
import { openLink } from "../lib/links";
import { parseNotesMarkdown, writeNotesMarkdown } from "../lib/references";
import { filterCandidates, referenceCandidates, type Candidate } from "./candidates";
import { Composer, NEVER_BLOB, type ComposerHandle } from "../conversation/composer/Composer";
import { errorText } from "../lib/errors";
import { tabApi } from "../conversation/model/api";
import { notesDoc, type SaveState } from "./notesDoc";
import { ErrorLine } from "../components/ErrorLine";
import "./Notes.css";

const MENU_LIMIT = 40;

const STATE_LABEL: Record<SaveState, TextKey | "…" | null> = {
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

/** Whether a "/" typed after this character opens the reference menu: at a text's start or after white space. */
export const opensReferences = (before: string) => before === "" || /\s$/.test(before);

export function Notes({ projectId, bare = false }: { projectId: string; bare?: boolean }) {
  const t = useTexts();
  const doc = notesDoc(projectId);
  const snap = useSyncExternalStore(doc.subscribe, doc.get, doc.get);
  const area = useRef<HTMLDivElement>(null);
  const editor = useRef<ComposerHandle | null>(null);
  const me = useRef({});
  // The text this editor shows, and whether a change is this view putting it there.
  const shownText = useRef<string | null>(null);
  const applying = useRef(false);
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

  // The load, or another view's edit, puts the text in this editor. A passive effect: the
  // editor's handle is set by the editor's own effects, which run first.
  useEffect(() => {
    const ed = editor.current;
    if (!ed || !snap.loaded) return;
    if (snap.source === me.current && shownText.current !== null) return;
    if (shownText.current === snap.text) return;
    applying.current = true;
    try {
      ed.setDoc(parseNotesMarkdown(snap.text));
    } finally {
      applying.current = false;
    }
    shownText.current = snap.text;
  }, [snap.loaded, snap.text, snap.source]);

  const onText = useCallback(() => {
    const ed = editor.current;
    if (!ed || applying.current || !doc.get().loaded) return;
    const text = writeNotesMarkdown(ed.readDoc());
    if (text === shownText.current) return;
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
    editor.current?.focus();
  };

  const listed = menu ? filterCandidates(menu.candidates, menu.filter).slice(0, MENU_LIMIT) : [];
  const listedRef = useRef(listed);
  listedRef.current = listed;

  const choose = (c: Candidate) => {
    const m = menuRef.current;
    setMenu(null);
    const ed = editor.current;
    if (!ed || !m) return;
    ed.dropTyped(1 + m.filter.length);
    ed.insertRef(c.path, c.label);
  };

  const openMenu = async (x: number, y: number) => {
    const candidates = await referenceCandidates(projectId).catch(() => [] as Candidate[]);
    if (!candidates.length) return;
    setMenu({ candidates, filter: "", highlight: 0, x, y });
  };

  // Before the editor's own keys: find, then the reference menu.
  const onKey = (e: KeyboardEvent): boolean => {
    const ctrl = e.ctrlKey || e.metaKey;
    if (ctrl && !e.altKey && (e.key.toLowerCase() === "f" || e.code === "KeyF")) {
      e.stopPropagation();
      setFind({ query: "", index: 0, count: 0 });
      setTimeout(() => findField.current?.focus(), 0);
      return true;
    }
    const m = menuRef.current;
    if (m) {
      const list = listedRef.current;
      if (e.key === " ") setMenu(null);
      else if (e.key === "ArrowDown" || e.key === "ArrowUp") {
        const n = list.length;
        if (n) setMenu({ ...m, highlight: (m.highlight + (e.key === "ArrowDown" ? 1 : n - 1)) % n });
        return true;
      } else if (e.key === "Enter") {
        const c = list[m.highlight];
        if (c) choose(c);
        else setMenu(null);
        return true;
      } else if (e.key === "Escape") {
        setMenu(null);
        return true;
      } else if (e.key === "Backspace") {
        if (m.filter) setMenu({ ...m, filter: m.filter.slice(0, -1), highlight: 0 });
        else setMenu(null);
      } else if (e.key.length === 1 && !ctrl && !e.altKey) {
        setMenu({ ...m, filter: m.filter + e.key, highlight: 0 });
      }
      return false;
    }
    if (e.key === "/" && !ctrl && !e.altKey) {
      const caret = editor.current?.caret();
      if (caret && opensReferences(caret.before)) void openMenu(caret.x, caret.y + 4);
    }
    return false;
  };

  const onFiles = async (files: File[]): Promise<string[]> => {
    setPasteError(null);
    const paths: string[] = [];
    for (const f of files) {
      try {
        const bytes = [...new Uint8Array(await f.arrayBuffer())];
        paths.push(String(await tabApi.storeBytes(projectId, f.name || "collage.png", bytes)));
      } catch (err) {
        setPasteError(errorText(err));
      }
    }
    return paths;
  };

  const onLink = (url: string) => {
    openLink(projectId, url).then(
      () => setPasteError(null),
      (e) => setPasteError(errorText(e)),
    );
  };

  const label = STATE_LABEL[snap.state];
  const stateText = label === null ? null : label === "…" ? "…" : t(label);
  return (
    <div className={"nt-root" + (bare ? " bare" : "")} data-testid="notes">
      {!bare && (
        <div className="nt-head">
          <NotebookPen size={14} strokeWidth={1.75} />
          <span className="nt-title">{t("notes.title")}</span>
          {stateText && (
            <span className="nt-state" data-testid="notes-state">
              {stateText}
            </span>
          )}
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
        <ErrorLine className="nt-strip" data-testid="notes-error">
          {pasteError ?? snap.error}
        </ErrorLine>
      )}
      <div ref={area} className="nt-area selectable" onBlur={() => setMenu(null)}>
        <Composer
          handle={editor}
          disabled={!snap.loaded}
          onText={onText}
          onKey={onKey}
          onFiles={onFiles}
          onLink={onLink}
          blobAt={NEVER_BLOB}
          className="nt-editor"
          testId="notes-area"
        />
      </div>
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
