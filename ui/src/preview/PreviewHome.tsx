// The bookmarks home, drawn in the page area of an empty tab.
import { useEffect, useRef, useState } from "react";
import { Pencil, Star, Trash2 } from "lucide-react";
import { doubleClickMs } from "../bridge";
import { useTexts } from "../i18n";
import { InlineField } from "../components/InlineField";
import { useMenu, type MenuEntry } from "../components/Menu";
import { hostAndPath } from "./address";
import type { Bookmark } from "./bookmarkStore";
import "./PreviewHome.css";

export interface PreviewHomeProps {
  bookmarks: Bookmark[];
  onOpen: (url: string) => void;
  onRename: (url: string, title: string) => void;
  onRemove: (url: string) => void;
}

const markOf = (text: string) => (Array.from(text)[0] ?? "").toUpperCase();

function RenameCard({ bookmark, onDone }: { bookmark: Bookmark; onDone: (title: string | null) => void }) {
  const { host } = hostAndPath(bookmark.url);
  const [text, setText] = useState(bookmark.title);
  return (
    <div className="pvh-card renaming">
      <span className="pvh-mark">{markOf(text.trim() || host)}</span>
      <InlineField name={bookmark.title} className="pvh-rename" placeholder={host} onText={setText} onEnd={onDone} />
    </div>
  );
}

export function PreviewHome({ bookmarks, onOpen, onRename, onRemove }: PreviewHomeProps) {
  const t = useTexts();
  const [renaming, setRenaming] = useState<string | null>(null);
  // A card opens once the double-click delay has passed without a second click: a double click
  // renames it instead of leaving the page.
  const opening = useRef<ReturnType<typeof setTimeout> | null>(null);
  const cancelOpening = () => {
    if (opening.current !== null) clearTimeout(opening.current);
    opening.current = null;
  };
  useEffect(() => cancelOpening, []);
  const [menuFor, setMenuFor] = useState<string | null>(null);
  const entries: MenuEntry[] =
    menuFor === null
      ? []
      : [
          { label: t("launcher.rename"), icon: <Pencil size={13} strokeWidth={1.75} />, onSelect: () => setRenaming(menuFor) },
          { label: t("common.remove"), icon: <Trash2 size={13} strokeWidth={1.75} />, danger: true, onSelect: () => onRemove(menuFor) },
        ];
  const menu = useMenu(entries, { onClose: () => setMenuFor(null) });

  return (
    <div className="pvh">
      <h2 className="pvh-head">
        <Star size={15} strokeWidth={1.75} />
        {t("preview.bookmarks")}
      </h2>
      {bookmarks.length === 0 ? (
        <p className="pvh-none">{t("preview.noBookmarks")}</p>
      ) : (
        <div className="pvh-grid">
          {bookmarks.map((b) => {
            if (renaming === b.url)
              return (
                <RenameCard
                  key={b.url}
                  bookmark={b}
                  onDone={(title) => {
                    setRenaming(null);
                    if (title !== null) onRename(b.url, title);
                  }}
                />
              );
            const { host, path } = hostAndPath(b.url);
            const name = b.title.trim() || host;
            return (
              <button
                key={b.url}
                type="button"
                className="pvh-card"
                title={b.url}
                data-testid="bookmark-card"
                onClick={(e) => {
                  cancelOpening();
                  if (e.detail > 1) return;
                  // A click from the keyboard (detail 0) opens at once.
                  if (e.detail === 0) return onOpen(b.url);
                  // A second click may come as late as the desktop's double-click time.
                  opening.current = setTimeout(() => {
                    opening.current = null;
                    onOpen(b.url);
                  }, doubleClickMs());
                }}
                onDoubleClick={() => {
                  cancelOpening();
                  setRenaming(b.url);
                }}
                onContextMenu={(e) => {
                  e.preventDefault();
                  e.stopPropagation();
                  setMenuFor(b.url);
                  menu.openAt(e.clientX, e.clientY);
                }}
              >
                <span className="pvh-mark">{markOf(name)}</span>
                <span className="pvh-text">
                  <span className="pvh-name">{name}</span>
                  <span className="pvh-where">{host + (path === "/" ? "" : path)}</span>
                </span>
              </button>
            );
          })}
        </div>
      )}
      {menu.menu}
    </div>
  );
}
