// The program's version, an update check and installation, the required tools and the
// release history.
import { useEffect, useRef, useState } from "react";
import { Check, Download, ExternalLink, X } from "lucide-react";
import { linkApi } from "../lib/api";
import { about, type AboutReport, type ToolCheck } from "../prefs/api";
import { Modal } from "../components/Modal";
import { ErrorLine } from "../components/ErrorLine";
import { useTexts } from "../i18n";
import { listenWithDisposer } from "../bridge";
import { requirementText } from "../prefs/requirements";
import { updaterApi } from "./api";
import { checkError, fetchHistory, installError, refusal, updater, type Release, type UpdateError, type UpdateOffer } from "./updater";
import { signInCheck } from "../lib/signin";
import "./about.css";
import { quietly } from "../quietly";

export const SOURCE_URL = "https://github.com/pellow-marsk/pellow-marsk";

function Tool({ name, check }: { name: string; check: ToolCheck | undefined }) {
  const t = useTexts();
  if (!check) return null;
  const detail = requirementText(check.detail, t);
  return (
    <div className="ab-tool" data-testid="about-tool">
      <div className="ab-tool-line">
        {check.ok ? <Check size={13} className="ab-ok" /> : <X size={13} className="ab-warn" />}
        <span className="ab-tool-name">{name}</span>
        <span className="ab-detail" title={detail}>
          {detail}
        </span>
      </div>
      {!check.ok && check.fix && <div className="ab-fix">{requirementText(check.fix, t)}</div>}
    </div>
  );
}

export interface AboutProps {
  onClose: () => void;
}

export function About({ onClose }: AboutProps) {
  const t = useTexts();
  const [report, setReport] = useState<(AboutReport & { history?: string }) | null>(null);
  const [history, setHistory] = useState<Release[] | null>(null);
  const [update, setUpdate] = useState<"none" | UpdateOffer | null>(null);
  const [checking, setChecking] = useState(false);
  const [installing, setInstalling] = useState(false);
  const [error, setError] = useState<UpdateError | null>(null);
  const alive = useRef(true);
  const shown = useRef(update);
  shown.current = update;

  useEffect(() => {
    alive.current = true;
    about().then((r) => {
      if (!alive.current || !r) return;
      setReport(r);
      const address = (r as { history?: unknown }).history;
      fetchHistory(typeof address === "string" ? address : null).then((list) => alive.current && setHistory(list));
    }, quietly("the panel shows the version without its report"));
    // A package refused elsewhere in this run (the toast, another window): its offer goes.
    const stop = listenWithDisposer(
      updaterApi.onRefused(({ version, error }) => {
        const u = shown.current;
        if (!alive.current || !u || u === "none" || u.version !== version) return;
        setUpdate(null);
        setError(installError(error));
      }),
    );
    return () => {
      alive.current = false;
      stop();
    };
  }, []);

  const check = async () => {
    setChecking(true);
    setError(null);
    try {
      const offer = await updater.check();
      if (alive.current) setUpdate(offer ? offer : "none");
    } catch (e) {
      if (alive.current) setError(checkError(e));
    } finally {
      if (alive.current) setChecking(false);
    }
  };

  const install = async () => {
    if (!update || update === "none") return;
    setInstalling(true);
    try {
      await updater.downloadAndInstall(update);
      await updater.restart();
    } catch (e) {
      if (!alive.current) return;
      setError(installError(e));
      // A refused package is not offered again.
      if (refusal(e)) setUpdate(null);
      setInstalling(false);
    }
  };

  return (
    <Modal title="pellow-marsk" subtitle={report ? t("about.version", { v: report.version }) : "…"} onClose={onClose}>
      <div className="ab-root" data-testid="about">
        <div className="ab-check-row">
          <button type="button" className="btn sm" data-testid="about-check" disabled={checking || installing} onClick={check}>
            {checking ? t("about.checking") : t("about.check")}
          </button>
          {update === "none" && (
            <span className="ab-ok" data-testid="about-state">
              {t("about.upToDate")}
            </span>
          )}
          {update && update !== "none" && (
            <>
              <span data-testid="about-state">{t("about.available", { v: update.version })}</span>
              <button type="button" className="btn sm primary" data-testid="about-install" disabled={installing} onClick={install}>
                <Download size={13} />
                {installing ? t("about.installing") : t("about.install")}
              </button>
            </>
          )}
          {error &&
            // Installed by a package manager or by hand: a fact about this copy, not a failure.
            (error === "packaged" || error === "notInstalled" ? (
              <span className="ab-faint" data-testid="about-error">
                {t(`about.${error}`)}
              </span>
            ) : (
              <ErrorLine data-testid="about-error">{t(`about.${error}`)}</ErrorLine>
            ))}
        </div>

        <section className="ab-section">
          <h3 className="ab-heading">{t("about.requirements")}</h3>
          {report ? (
            <>
              <Tool name="Claude Code" check={report.claude} />
              <Tool name="Node" check={report.node} />
              <Tool name={t("onboarding.signin")} check={signInCheck(report.signin) ?? undefined} />
            </>
          ) : (
            <div className="ab-faint">{t("about.checking")}</div>
          )}
        </section>

        {history && history.length > 0 && (
          <section className="ab-section">
            <h3 className="ab-heading">{t("about.whatChanged")}</h3>
            <div className="ab-history">
              {history.map((r, i) => (
                <div key={i} className="ab-release" data-testid="about-release">
                  <div className="ab-release-head">
                    <span className="ab-mono">{r.version}</span>
                    <span className="ab-faint">{r.date.slice(0, 10)}</span>
                  </div>
                  <div className="ab-notes">{r.notes}</div>
                </div>
              ))}
            </div>
          </section>
        )}

        <button
          type="button"
          className="ab-source"
          onClick={() => linkApi.openExternal(SOURCE_URL).catch(quietly("nothing opens, which the person sees; the log keeps why"))}
        >
          <ExternalLink size={12} />
          {t("about.source")}
        </button>
      </div>
    </Modal>
  );
}
