// What a picture pill does besides opening: a larger preview while a mouse rests on it, and a
// context menu that copies the picture with its path.
import {
  useCallback,
  useEffect,
  useMemo,
  useRef,
  useState,
  type MouseEvent as ReactMouseEvent,
  type PointerEvent as ReactPointerEvent,
} from "react";
import { createPortal } from "react-dom";
import { useMenu } from "../../components/Menu";
import { useTexts } from "../../i18n";
import "./ShotHover.css";
import { quietly } from "../../quietly";

export const HOVER_DELAY = 320;
const GAP = 8;
const MARGIN = 10;
// Narrower rooms are overlapped rather than giving a postage stamp.
const MIN_SIDE = 160;

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

/** Where the preview of `size` goes beside the pill: right of it when it fits or when the right
 * has at least as much room as the left, else left; centred on the pill; kept inside the window. */
export function previewPlace(pill: Box, size: { width: number; height: number }, win: { width: number; height: number }) {
  const roomRight = win.width - (pill.left + pill.width) - GAP - MARGIN;
  const roomLeft = pill.left - GAP - MARGIN;
  const right = size.width <= roomRight || roomRight >= roomLeft;
  let left = right ? pill.left + pill.width + GAP : pill.left - GAP - size.width;
  let top = pill.top + pill.height / 2 - size.height / 2;
  left = Math.max(MARGIN, Math.min(left, win.width - MARGIN - size.width));
  top = Math.max(MARGIN, Math.min(top, win.height - MARGIN - size.height));
  return { left, top };
}

/** The picture's drawn size: its own, scaled down to the wider side's room beside the pill and
 * to the window's height, so that it sits beside the pill rather than over it. */
export function previewSize(natural: { width: number; height: number }, pill: Box, win: { width: number; height: number }) {
  const side = Math.max(win.width - (pill.left + pill.width), pill.left) - GAP - MARGIN;
  const maxW = Math.max(1, Math.min(win.width - 2 * MARGIN, Math.max(side, MIN_SIDE)));
  const maxH = Math.max(1, win.height - 2 * MARGIN);
  const scale = Math.min(1, maxW / natural.width, maxH / natural.height);
  return { width: Math.round(natural.width * scale), height: Math.round(natural.height * scale) };
}

/** The bytes and type of a base64 data URL; null for anything else. */
export function dataUrlBlob(url: string): Blob | null {
  const m = /^data:([\w.+-]+\/[\w.+-]+)(?:;[^,]*)?;base64,(.*)$/s.exec(url);
  if (!m) return null;
  let raw: string;
  try {
    raw = atob(m[2]);
  } catch {
    return null;
  }
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
  return new Blob([bytes], { type: m[1] });
}

/** Puts the picture (in its own type) and its path as plain text on the clipboard together.
 * The write starts inside the menu's click, which the clipboard requires; the picture is handed
 * over as a promise. A failure does nothing. */
export function copyShot(path: string, picture: () => Promise<string>, type = "image/png"): Promise<void> {
  const clip = navigator.clipboard;
  if (!clip?.write || typeof ClipboardItem === "undefined") return Promise.resolve();
  const image = picture().then((url) => {
    const blob = dataUrlBlob(url);
    if (!blob) throw new Error("not a picture");
    return blob.type === type ? blob : new Blob([blob], { type });
  });
  image.catch(quietly("the clipboard's own write below reports the picture's failure"));
  let item: ClipboardItem;
  try {
    item = new ClipboardItem({ [type]: image, "text/plain": new Blob([path], { type: "text/plain" }) });
  } catch {
    return Promise.resolve();
  }
  return clip.write([item]).catch(quietly("the picture is not copied, which the person sees on pasting; the log keeps why"));
}

interface Shown {
  pill: Box;
  url: string;
}

/** Hover preview and Copy menu of one picture pill. `blocked` is true while its lightbox is open. */
export function useShotExtras(path: string, load: (max: number) => Promise<string>, blocked: boolean) {
  const t = useTexts();
  const [shown, setShown] = useState<Shown | null>(null);
  const timer = useRef<number | undefined>(undefined);
  const hovering = useRef(false);

  const hide = useCallback(() => {
    window.clearTimeout(timer.current);
    timer.current = undefined;
    hovering.current = false;
    setShown(null);
  }, []);

  const onPointerEnter = useCallback(
    (e: ReactPointerEvent<HTMLElement>) => {
      if (e.pointerType !== "mouse" || blocked) return;
      const el = e.currentTarget;
      hovering.current = true;
      window.clearTimeout(timer.current);
      timer.current = window.setTimeout(() => {
        timer.current = undefined;
        load(900).then((url) => {
          if (!hovering.current || !el.isConnected) return;
          const r = el.getBoundingClientRect();
          setShown({ pill: { left: r.left, top: r.top, width: r.width, height: r.height }, url });
        }, quietly("no preview shows over the pill"));
      }, HOVER_DELAY);
    },
    [blocked, load],
  );

  useEffect(() => {
    if (blocked) hide();
  }, [blocked, hide]);

  useEffect(() => {
    if (!shown) return;
    window.addEventListener("scroll", hide, true);
    window.addEventListener("wheel", hide, true);
    return () => {
      window.removeEventListener("scroll", hide, true);
      window.removeEventListener("wheel", hide, true);
    };
  }, [shown, hide]);

  useEffect(() => () => window.clearTimeout(timer.current), []);

  const entries = useMemo(() => [{ label: t("shot.copy"), onSelect: () => void copyShot(path, () => load(2000)) }], [t, path, load]);
  const { open: onContextMenu, menu } = useMenu(entries);

  const preview = shown && <ShotPreview {...shown} />;
  return {
    handlers: {
      onPointerEnter,
      onPointerLeave: hide,
      onContextMenu: (e: ReactMouseEvent) => {
        hide();
        onContextMenu(e);
      },
    },
    hide,
    extras: (
      <>
        {preview}
        {menu}
      </>
    ),
  };
}

function ShotPreview({ pill, url }: Shown) {
  const [natural, setNatural] = useState<{ width: number; height: number } | null>(null);
  const win = { width: window.innerWidth, height: window.innerHeight };
  const size = natural && previewSize(natural, pill, win);
  const at = size && previewPlace(pill, size, win);
  return createPortal(
    <img
      className="shot-preview"
      src={url}
      alt=""
      aria-hidden="true"
      onLoad={(e) => setNatural({ width: e.currentTarget.naturalWidth || 1, height: e.currentTarget.naturalHeight || 1 })}
      style={
        at && size ? { left: at.left, top: at.top, width: size.width, height: size.height } : { left: 0, top: 0, visibility: "hidden" }
      }
    />,
    document.body,
  );
}
