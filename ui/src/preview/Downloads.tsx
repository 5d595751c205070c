// The downloads of the window's pages, one row each under the page: the file's name, where it
// goes, how much has come, and a way to stop it; a finished or failed row stays until closed.
import { useEffect, useState } from "react";
import { Download } from "lucide-react";
import { listenWithDisposer } from "../bridge";
import { getLanguage, useTexts, type Translate } from "../i18n";
import { errorText } from "../lib/errors";
import { onPageDownload, previewApi, type DownloadStep } from "./api";
import { ErrorLine } from "../components/ErrorLine";
import "./Downloads.css";

/** Bytes in the page's language, decimal units as the save dialog's title writes them. */
export function bytesText(bytes: number, t: Translate): string {
  if (bytes < 1000) return t("preview.sizeB", { size: bytes });
  const units = ["preview.sizeKB", "preview.sizeMB", "preview.sizeGB", "preview.sizeTB"] as const;
  let v = bytes / 1000;
  let u = 0;
  while (v >= 1000 && u < units.length - 1) {
    v /= 1000;
    u++;
  }
  const n = new Intl.NumberFormat(getLanguage(), { minimumFractionDigits: 1, maximumFractionDigits: 1 }).format(v);
  return t(units[u], { size: n });
}

/** Where the file goes: the Downloads folder in words, else the folder of the chosen path. */
export function placeText(step: DownloadStep, t: Translate): string {
  if (step.inDownloads) return t("preview.downloadsFolder");
  const cut = step.path.lastIndexOf("/");
  return cut > 0 ? step.path.slice(0, cut) : step.path;
}

function amountText(step: DownloadStep, t: Translate): string {
  const received = bytesText(step.received, t);
  if (step.state === "done") return received;
  return step.total > 0 ? t("preview.downloadOf", { received, total: bytesText(step.total, t) }) : received;
}

type Row = DownloadStep & { error?: string };

export function DownloadRows({ label, tabs }: { label: string; tabs: string[] }) {
  const t = useTexts();
  const [rows, setRows] = useState<Row[]>([]);

  useEffect(
    () =>
      listenWithDisposer(
        onPageDownload((p) => {
          if (!p || typeof p.id !== "string" || typeof p.tab !== "string") return;
          setRows((prev) => {
            // A download the person stopped leaves nothing to show.
            if (p.state === "cancelled") return prev.filter((r) => r.id !== p.id);
            const i = prev.findIndex((r) => r.id === p.id);
            if (i < 0) return [...prev, p];
            const next = prev.slice();
            next[i] = { ...prev[i], ...p };
            return next;
          });
        }),
      ),
    [],
  );

  // A closed tab has taken its downloads with it.
  const shown = rows.filter((r) => tabs.includes(r.tab));
  if (!shown.length) return null;

  const cancel = (r: Row) =>
    previewApi.downloadCancel(label, r.tab, r.id).catch((e) => {
      setRows((prev) => prev.map((x) => (x.id === r.id ? { ...x, error: errorText(e) } : x)));
    });
  const close = (r: Row) => setRows((prev) => prev.filter((x) => x.id !== r.id));

  return (
    <ul className="pv-downloads" aria-label={t("preview.downloads")}>
      {shown.map((r) => {
        const running = r.state === "running";
        const ratio = r.total > 0 ? Math.min(1, r.received / r.total) : null;
        const status =
          r.state === "done"
            ? t("preview.downloadDone", { place: placeText(r, t) })
            : r.state === "failed"
              ? t("preview.downloadFailed")
              : t("preview.downloadGoing", { place: placeText(r, t) });
        return (
          <li key={r.id} className={`pv-download ${r.state}`} data-testid="preview-download" data-state={r.state}>
            <Download size={14} strokeWidth={1.75} aria-hidden />
            <span className="pv-download-name selectable" title={r.path}>
              {r.name}
            </span>
            <span className="pv-download-status selectable" title={r.path}>
              {status}
            </span>
            <span className="pv-download-amount" data-testid="preview-download-amount">
              {amountText(r, t)}
            </span>
            {running && (
              <progress
                className="pv-download-bar"
                aria-label={t("preview.downloadProgress", { name: r.name })}
                max={1}
                value={ratio ?? undefined}
              />
            )}
            {r.error && <ErrorLine>{r.error}</ErrorLine>}
            {running ? (
              <button type="button" className="btn sm ghost" onClick={() => void cancel(r)}>
                {t("preview.downloadCancel")}
              </button>
            ) : (
              <button type="button" className="btn sm ghost" onClick={() => close(r)}>
                {t("common.close")}
              </button>
            )}
          </li>
        );
      })}
    </ul>
  );
}
