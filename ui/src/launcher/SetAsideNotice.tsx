import { useCallback, useEffect, useState } from "react";
import { X } from "lucide-react";
import { listenWithDisposer } from "../bridge";
import { useTexts } from "../i18n";
import { setAsideApi, type SetAsideFile } from "./api";
import { IconButton } from "../components/IconButton";
import "./SetAsideNotice.css";
import { quietly } from "../quietly";

const DISMISSED_KEY = "setAside:dismissed";

function dismissedCopies(): string[] {
  try {
    const v: unknown = JSON.parse(localStorage.getItem(DISMISSED_KEY) ?? "[]");
    return Array.isArray(v) ? v.filter((c): c is string => typeof c === "string") : [];
  } catch {
    return [];
  }
}

function dismissCopy(copy: string): void {
  try {
    const all = dismissedCopies();
    if (!all.includes(copy)) localStorage.setItem(DISMISSED_KEY, JSON.stringify([...all, copy]));
  } catch {
    // Dismissed for this view only.
  }
}

const baseName = (path: string) => path.slice(path.lastIndexOf("/") + 1);

/**
 * One notice per store that could not be read this run: without it, an unreadable registry
 * or preferences file reads as a fresh start. Dismissed, a copy's notice does not come back.
 */
export function SetAsideNotices({ within }: { within?: string } = {}) {
  const t = useTexts();
  const [files, setFiles] = useState<SetAsideFile[]>([]);

  const add = useCallback(
    (more: SetAsideFile[]) => {
      // A project window tells of its own project's stores, in its own words.
      const inside = (f: SetAsideFile) => within === undefined || f.file.startsWith(within.endsWith("/") ? within : within + "/");
      const dismissed = dismissedCopies();
      setFiles((prev) => {
        const next = [...prev];
        for (const f of more)
          if (
            f &&
            typeof f.copy === "string" &&
            typeof f.file === "string" &&
            inside(f) &&
            !dismissed.includes(f.copy) &&
            !next.some((n) => n.copy === f.copy)
          )
            next.push(f);
        return next.length === prev.length ? prev : next;
      });
    },
    [within],
  );

  useEffect(() => {
    const stop = listenWithDisposer(setAsideApi.onKept((f) => add([f])));
    setAsideApi.list().then((list) => Array.isArray(list) && add(list), quietly("the copies this page is told of later still show"));
    return stop;
  }, [add]);

  const dismiss = (copy: string) => {
    dismissCopy(copy);
    setFiles((prev) => prev.filter((f) => f.copy !== copy));
  };

  return (
    <>
      {files.map((f) => (
        <div key={f.copy} className="lch-banner warn lch-kept" role="status" data-testid="set-aside-notice">
          <span className="lch-banner-text selectable">
            {t(within === undefined ? "launcher.setAside" : "launcher.setAsideProject", { file: baseName(f.file), copy: f.copy })}
          </span>
          <button
            type="button"
            className="btn sm"
            onClick={() =>
              void setAsideApi.reveal(f.copy).catch(quietly("no file manager opens, which the person sees; the notice names the copy"))
            }
          >
            {t("launcher.revealCopy")}
          </button>
          <IconButton className="icon" label={t("common.dismiss")} onClick={() => dismiss(f.copy)}>
            <X size={13} strokeWidth={1.75} />
          </IconButton>
        </div>
      ))}
    </>
  );
}
