// What a thread's row shows: how full and how warm it is, its weight in tokens, its tooltip.
import { countKey, formatNumber, getLanguage, type Translate } from "../i18n";
import type { Usage } from "../conversation/model/state";

export const WARM_MS = 3_600_000;

export interface ThreadFigures {
  /** 0 to 1, the bar's filled share. */
  fill: number;
  cold: boolean;
  dark: boolean;
  figure: string;
  tip: string;
}

export function weightText(used: number | undefined, lang = getLanguage()): string {
  if (!used) return "—";
  if (used < 1_000) return String(used);
  if (used < 1_000_000) return `${Math.round(used / 1_000)} k`;
  return `${formatNumber(used / 1_000_000, { maximumFractionDigits: 1 }, lang)} M`;
}

export function threadFigures(usage: Usage, busy: boolean, now: number, t: Translate, lang = getLanguage()): ThreadFigures {
  const at = usage.at;
  const known = typeof at === "number";
  const left = known ? Math.max(0, WARM_MS - (now - at)) : 0;
  const fill = busy ? 1 : known ? left / WARM_MS : 0;
  const cold = !busy && known && left === 0;
  const dark = !busy && !known;
  const used = usage.used;
  let tip: string;
  if (!used) tip = t("threads.tipNever");
  else {
    const n = formatNumber(used, undefined, lang);
    if (dark) tip = t(countKey("threads.tipDark", used, lang), { n });
    else if (cold) tip = t(countKey("threads.tipCold", used, lang), { n });
    else tip = t(countKey("threads.tipWarm", used, lang), { n, m: Math.ceil(left / 60_000) });
  }
  return { fill, cold, dark, figure: weightText(used, lang), tip };
}
