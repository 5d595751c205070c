// The notice a launcher or project window shows by itself when a newer version is published.
import { useEffect, useRef, useState } from "react";
import { Download, TriangleAlert, X } from "lucide-react";
import { useTexts } from "../i18n";
import { listenWithDisposer } from "../bridge";
import { updaterApi } from "./api";
import { refusal, updater, type UpdateOffer } from "./updater";
import { IconButton } from "../components/IconButton";
import "./about.css";

/** The shown percentage of a download, or nothing while its length is unknown. */
export function percentText(received: number, total: number): string {
  return total > 0 ? `${Math.round((received / total) * 100)} %` : "";
}

export function UpdateToast() {
  const t = useTexts();
  const [offer, setOffer] = useState<UpdateOffer | null>(null);
  const [installing, setInstalling] = useState(false);
  const [refused, setRefused] = useState<"refusedSignature" | "refusedIncomplete" | null>(null);
  const [progress, setProgress] = useState({ total: 0, received: 0 });
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    updater.check().then(
      (o) => alive.current && setOffer(o ?? null),
      (e) => console.error("[updater]", e),
    );
    // A version refused anywhere in this run (About, another window) is offered no more.
    const stop = listenWithDisposer(
      updaterApi.onRefused(({ version }) => {
        if (alive.current) setOffer((o) => (o && o.version === version ? null : o));
      }),
    );
    return () => {
      alive.current = false;
      stop();
    };
  }, []);

  if (refused)
    return (
      <div className="ut" data-testid="update-toast" role="status">
        <TriangleAlert size={14} className="ut-warn" />
        <span className="ut-label" data-testid="update-refused">
          {t(`about.${refused}`)}
        </span>
        <IconButton className="icon" label={t("app.dismiss")} onClick={() => setRefused(null)}>
          <X size={13} />
        </IconButton>
      </div>
    );
  if (!offer) return null;

  const install = async () => {
    setInstalling(true);
    let total = 0;
    let received = 0;
    setProgress({ total, received });
    try {
      await updater.downloadAndInstall(offer, (e) => {
        if (e.event === "Started") total = Number(e.data?.contentLength) || 0;
        else if (e.event === "Progress") received += Number(e.data?.chunkLength) || 0;
        if (alive.current) setProgress({ total, received });
      });
      await updater.restart();
    } catch (e) {
      console.error("[updater]", e);
      if (!alive.current) return;
      setInstalling(false);
      // A refused package: say why, and offer that version no more.
      const why = refusal(e);
      if (why) {
        setRefused(why);
        setOffer(null);
      }
    }
  };

  return (
    <div className="ut" data-testid="update-toast" role="status">
      {installing ? (
        <span className="ut-label">
          {[t("about.installing"), percentText(progress.received, progress.total)].filter(Boolean).join(" ")}
        </span>
      ) : (
        <>
          <Download size={14} />
          <span className="ut-label">{t("about.available", { v: offer.version })}</span>
          <button type="button" className="btn sm primary" data-testid="update-install" onClick={install}>
            {t("about.install")}
          </button>
          <IconButton className="icon" label={t("app.dismiss")} onClick={() => setOffer(null)}>
            <X size={13} />
          </IconButton>
        </>
      )}
    </div>
  );
}
