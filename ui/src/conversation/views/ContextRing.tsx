// How full the agent's context is, as a small ring; its menu gives the figures and compacts.
import { useMemo } from "react";
import { Layers } from "lucide-react";
import { useMenu } from "../../components/Menu";
import { useTexts, type TextKey } from "../../i18n";
import { gauge, gaugeCost, tokens } from "../model/formats";
import type { Usage } from "../model/state";
import "./Conversation.css";

const R = 5.5;
const C = 2 * Math.PI * R;

export function ringFigures(u: Usage): Array<{ name: TextKey; value: string; good?: boolean }> {
  const out: Array<{ name: TextKey; value: string; good?: boolean }> = [];
  const used = u.used ?? 0;
  const size = u.size ?? 0;
  if (size > 0 && used > 0)
    out.push({ name: "context.fill", value: `${tokens(used)} / ${tokens(size)} · ${Math.round((used / size) * 100)} %` });
  const total = (u.input ?? 0) + (u.cacheRead ?? 0) + (u.cacheWrite ?? 0);
  if (total > 0)
    out.push({ name: "context.cache", value: `${tokens(total)} {in} · ${Math.round(((u.cacheRead ?? 0) / total) * 100)} %`, good: true });
  if (u.cost !== undefined) out.push({ name: "context.cost", value: gaugeCost(u.cost) });
  return out;
}

export function ContextRing({ usage, onCompact }: { usage: Usage; onCompact?: () => void }) {
  const t = useTexts();
  const g = gauge(usage);
  const figures = ringFigures(usage);
  const head = (
    <div className="cr-head">
      {figures.length ? (
        figures.map((f) => (
          <div key={f.name} className={"cr-figure" + (f.good ? " good" : "")}>
            <span className="cr-name">{t(f.name)}</span>
            <span className="cr-value">{f.value.replace("{in}", t("context.inTokens"))}</span>
          </div>
        ))
      ) : (
        <div className="cr-unknown">{t("context.unknown")}</div>
      )}
    </div>
  );
  const entries = useMemo(
    () => (onCompact ? [{ label: t("context.compact"), icon: <Layers size={13} />, onSelect: onCompact }] : []),
    [onCompact, t],
  );
  const { open, menu } = useMenu(entries, { anchor: true, head });
  return (
    <>
      <button
        type="button"
        className={"cr-ring" + (g.unknown ? " unknown" : "") + (g.high ? " high" : "")}
        aria-label={t("context.compact")}
        disabled={!onCompact}
        data-testid="context-ring"
        onClick={(e) => {
          if ((e.ctrlKey || e.metaKey) && onCompact) onCompact();
          else open(e);
        }}
        onContextMenu={open}
      >
        <svg width="15" height="15" viewBox="0 0 15 15">
          <circle className="cr-track" cx="7.5" cy="7.5" r={R} fill="none" strokeWidth="2" />
          <circle
            className="cr-fill"
            cx="7.5"
            cy="7.5"
            r={R}
            fill="none"
            strokeWidth="2"
            strokeDasharray={`${g.fill * C} ${C}`}
            transform="rotate(-90 7.5 7.5)"
          />
        </svg>
      </button>
      {menu}
    </>
  );
}
