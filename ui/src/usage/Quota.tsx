// The plan's limits as bars, in the project window's side column.
import { Gauge, RefreshCw } from "lucide-react";
import { useTexts, type TextKey } from "../i18n";
import { formatPercent, limitName, limitTooltip, warns } from "./format";
import { LimitBar } from "./LimitBar";
import { planCache, usePlan, usePlanReading } from "./planCache";
import { IconButton } from "../components/IconButton";
import "./usage.css";

export function Quota() {
  const t = useTexts();
  const report = usePlan();
  const reading = usePlanReading();
  if (!report || report.limits.length === 0) return null;
  const stale = report.unavailable !== null;
  return (
    <div className="panel qt" data-testid="quota">
      <div className="panel-title qt-head">
        <Gauge size={12} />
        {t("plan.title")}
        {report.tier && <span className="qt-tier">{report.tier}</span>}
        {stale && (
          <span className="qt-stale" data-testid="quota-stale">
            {t("plan.stale")}
          </span>
        )}
        <span className="qt-gap" />
        <IconButton
          className="icon"
          label={t("plan.refresh")}
          data-testid="quota-refresh"
          disabled={reading}
          onClick={() => planCache.read(true)}
        >
          <RefreshCw size={12} className={reading ? "pm-spin" : ""} />
        </IconButton>
      </div>
      {stale && (
        <div className="qt-reason" data-testid="quota-reason">
          {t(`plan.${report.unavailable}` as TextKey)}
        </div>
      )}
      <div className={"qt-rows" + (stale ? " stale" : "")} data-testid="quota-rows">
        {report.limits.map((l, i) => (
          <div key={i} className={"qt-row" + (warns(l.severity) ? " warn" : "")} data-testid="quota-row" title={limitTooltip(l, t)}>
            <span className="qt-name">{limitName(l, t, true)}</span>
            <LimitBar percent={l.percent} />
            <span className="qt-percent">{formatPercent(l.percent)}</span>
          </div>
        ))}
      </div>
    </div>
  );
}
