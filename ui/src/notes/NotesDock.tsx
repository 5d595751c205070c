// The notes as a dock on the right of the window, opened by its trigger button.
import { useEffect, useRef, useState } from "react";
import { NotebookPen, X } from "lucide-react";
import { useTexts } from "../i18n";
import { Notes } from "./Notes";
import { IconButton } from "../components/IconButton";

export const WIDTH_KEY = "notes:width";
const MIN = 240;
const MAX = 900;
export const clampWidth = (w: number) => Math.min(MAX, Math.max(MIN, w));

export function readDockWidth(): number {
  const raw = localStorage.getItem(WIDTH_KEY);
  const n = raw === null || raw.trim() === "" ? NaN : Number(raw);
  return Number.isFinite(n) && n > 0 ? clampWidth(n) : 360;
}

export function NotesDock({ projectId, onClose }: { projectId: string; onClose: () => void }) {
  const t = useTexts();
  const [width, setWidth] = useState(readDockWidth);
  const widthRef = useRef(width);
  widthRef.current = width;

  // The page makes room for the dock rather than lie under it: the frames' own buttons at
  // their right edge stay in reach.
  useEffect(() => {
    document.body.classList.add("nt-docked");
    return () => {
      document.body.classList.remove("nt-docked");
      document.documentElement.style.removeProperty("--nt-dock-width");
    };
  }, []);
  useEffect(() => {
    document.documentElement.style.setProperty("--nt-dock-width", `${width}px`);
  }, [width]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.stopPropagation();
      onClose();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [onClose]);

  const grip = (e: React.PointerEvent) => {
    e.preventDefault();
    const startX = e.clientX;
    const startW = widthRef.current;
    const body = document.body.style;
    const saved = { cursor: body.cursor, select: body.userSelect };
    body.cursor = "col-resize";
    body.userSelect = "none";
    const move = (ev: PointerEvent) => setWidth(clampWidth(startW + startX - ev.clientX));
    const up = () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
      body.cursor = saved.cursor;
      body.userSelect = saved.select;
      try {
        localStorage.setItem(WIDTH_KEY, String(widthRef.current));
      } catch {
        // The width holds for this window.
      }
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
  };

  return (
    <div className="nt-dock" style={{ width }} data-testid="notes-dock">
      <div className="nt-dock-grip" role="separator" aria-orientation="vertical" onPointerDown={grip} />
      <div className="nt-dock-head">
        <NotebookPen size={14} strokeWidth={1.75} />
        <span className="grow">{t("notes.title")}</span>
        <IconButton className="icon" label={t("common.close")} onClick={onClose}>
          <X size={14} strokeWidth={1.75} />
        </IconButton>
      </div>
      <div className="nt-dock-body">
        <Notes projectId={projectId} />
      </div>
    </div>
  );
}

/** The button that opens and closes the notes dock, for a dock held by its caller. */
export function NotesButton({ open, onToggle }: { open: boolean; onToggle: () => void }) {
  const t = useTexts();
  return (
    <button
      type="button"
      className={"btn sm nt-trigger" + (open ? " on" : "")}
      data-testid="notes-trigger"
      title={t("notes.trigger")}
      aria-pressed={open}
      onClick={onToggle}
    >
      <NotebookPen size={13} strokeWidth={1.75} />
      {t("notes.title")}
    </button>
  );
}

/** The button that opens and closes the notes dock, and the dock itself while open. */
export function NotesTrigger({ projectId }: { projectId: string }) {
  const [open, setOpen] = useState(false);
  return (
    <>
      <NotesButton open={open} onToggle={() => setOpen(!open)} />
      {open && <NotesDock projectId={projectId} onClose={() => setOpen(false)} />}
    </>
  );
}
