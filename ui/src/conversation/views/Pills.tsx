// The reference pills of a message: `Ref` for a file (a picture becomes a `Shot`), with the
// page-wide thumbnail cache.
import { useCallback, useEffect, useState } from "react";
import { createPortal } from "react-dom";
import { FileText, X } from "lucide-react";
import { useTexts } from "../../i18n";
import { emitOpenTask } from "../../lib/signals";
import { readReference } from "../../lib/references";
import { tabApi } from "../model/api";
import { baseName, displayName, isPicture } from "../model/refs";
import { useShotExtras } from "./ShotHover";
import { IconButton } from "../../components/IconButton";
import "./Pills.css";
import { quietly } from "../../quietly";

const thumbs = new Map<string, Promise<string>>();

/** A data URL of the picture at `max` pixels; a failure is forgotten so the next use asks again. */
export function thumbnail(path: string, max: number): Promise<string> {
  const key = `${max}\0${path}`;
  let p = thumbs.get(key);
  if (!p) {
    p = tabApi.thumbAt(path, max).then((url) => {
      if (typeof url !== "string" || !url) throw new Error("no picture");
      return url;
    });
    p.catch(() => thumbs.delete(key));
    thumbs.set(key, p);
  }
  return p;
}

function useThumb(path: string, max: number): string | null {
  const [url, setUrl] = useState<string | null>(null);
  useEffect(() => {
    let alive = true;
    setUrl(null);
    thumbnail(path, max).then((u) => alive && setUrl(u), quietly("the pill shows its file's name without a thumbnail"));
    return () => {
      alive = false;
    };
  }, [path, max]);
  return url;
}

function Lightbox({ path, onClose }: { path: string; onClose: () => void }) {
  const t = useTexts();
  const small = useThumb(path, 300);
  const big = useThumb(path, 2000);
  return createPortal(
    <div className="pill-lightbox" onClick={onClose} role="dialog">
      <IconButton className="icon pill-lightbox-close" label={t("common.close")}>
        <X size={16} />
      </IconButton>
      {(big ?? small) && <img src={big ?? small ?? ""} alt="" />}
      <div className="pill-lightbox-name">{baseName(path)}</div>
    </div>,
    document.body,
  );
}

export function Shot({ path, inline, onRemove }: { path: string; inline?: boolean; onRemove?: () => void }) {
  const t = useTexts();
  const url = useThumb(path, 300);
  const [open, setOpen] = useState(false);
  const load = useCallback((max: number) => thumbnail(path, max), [path]);
  const { handlers, extras } = useShotExtras(path, load, open);
  const box = open && <Lightbox path={path} onClose={() => setOpen(false)} />;
  if (!inline) {
    if (!url) return null;
    return (
      <>
        <button type="button" className="pill-tile" title={path} onClick={() => setOpen(true)} {...handlers}>
          <img src={url} alt="" />
        </button>
        {box}
        {extras}
      </>
    );
  }
  return (
    <span className="pill" title={path} {...handlers}>
      <button type="button" className="pill-open" onClick={() => setOpen(true)}>
        {url && <img className="pill-thumb" src={url} alt="" />}
        <span className="pill-name">{displayName(path)}</span>
      </button>
      {onRemove && (
        <IconButton className="pill-remove" label={t("common.remove")} onClick={onRemove}>
          <X size={11} />
        </IconButton>
      )}
      {box}
      {extras}
    </span>
  );
}

/** Opens what a reference names: a task through the open-task signal. */
export function referenceOpener(path: string): (() => void) | undefined {
  const ref = readReference(path);
  if (ref?.kind === "task") return () => emitOpenTask(ref.id);
  return undefined;
}

export function Ref({
  path,
  block,
  label,
  onOpen,
  onRemove,
}: {
  path: string;
  block?: boolean;
  label?: string;
  onOpen?: () => void;
  onRemove?: () => void;
}) {
  const t = useTexts();
  if (isPicture(path)) return <Shot path={path} inline={!block} onRemove={onRemove} />;
  const name = label || displayName(path);
  const body = (
    <>
      <FileText size={12} className="pill-icon" />
      <span className="pill-name">{name}</span>
    </>
  );
  return (
    <span className={"pill" + (block ? " block" : "")} title={path}>
      {onOpen ? (
        <button type="button" className="pill-open" onClick={onOpen}>
          {body}
        </button>
      ) : (
        <span className="pill-open">{body}</span>
      )}
      {onRemove && (
        <IconButton className="pill-remove" label={t("common.remove")} onClick={onRemove}>
          <X size={11} />
        </IconButton>
      )}
    </span>
  );
}
