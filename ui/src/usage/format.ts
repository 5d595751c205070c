// Figures of the plan and usage views, in the page's language.
import { formatDate, formatMoney, formatNumber, getLanguage, type Language, type TextKey, type Translate } from "../i18n";

const fixed = (value: number, digits: number, lang: Language) =>
  formatNumber(value, { minimumFractionDigits: digits, maximumFractionDigits: digits, useGrouping: false }, lang);

export function formatTokens(value: number, lang: Language = getLanguage()): string {
  if (value >= 1e9) return `${fixed(value / 1e9, 2, lang)} G`;
  if (value >= 1e6) return `${fixed(value / 1e6, 1, lang)} M`;
  if (value >= 1e3) return `${fixed(value / 1e3, 1, lang)} k`;
  return formatNumber(value, undefined, lang);
}

export function formatCost(value: number, lang: Language = getLanguage()): string {
  if (value === 0) return "0";
  return formatMoney(value, Math.abs(value) < 10 ? 2 : 0, lang);
}

export function formatCount(value: number, lang: Language = getLanguage()): string {
  return formatNumber(value, undefined, lang);
}

/**
 * A limit's percentage with at most one decimal (the endpoint may send 33.3333333333) and the
 * language's decimal separator, then " %"; below 100, never rounded up to a full 100.
 */
export function formatPercent(value: number, lang: Language = getLanguage()): string {
  const n = Number(value);
  if (!Number.isFinite(n)) return "— %";
  const rounded = Math.round(n * 10) / 10;
  const shown = n < 100 && rounded >= 100 ? 99.9 : rounded;
  return `${formatNumber(shown, { maximumFractionDigits: 1, useGrouping: false }, lang)} %`;
}

export function formatShare(part: number, whole: number, lang: Language = getLanguage()): string {
  if (!whole) return "—";
  return `${fixed((part / whole) * 100, 1, lang)} %`;
}

export function formatSessionCost(value: number, lang: Language = getLanguage()): string {
  return formatMoney(value, Math.abs(value) < 10 ? 2 : 0, lang);
}

export function formatSessionDate(started: unknown, lang: Language = getLanguage()): string {
  const ms = typeof started === "number" ? started : typeof started === "string" && started.trim() ? Number(started) : NaN;
  if (!Number.isFinite(ms) || ms <= 0) return "";
  return formatDate(ms, { day: "2-digit", month: "2-digit", hour: "2-digit", minute: "2-digit" }, lang);
}

/** When a limit resets, in the page's language: within the day as a delay, later as a day and time. */
export function resetText(resetsAt: string, t: Translate, now: number = Date.now(), lang: Language = getLanguage()): string {
  const at = Date.parse(resetsAt);
  if (!resetsAt || Number.isNaN(at)) return "";
  const m = Math.round((at - now) / 60000);
  if (m <= 0) return t("plan.resetNow");
  const n = (v: number) => formatNumber(v, undefined, lang);
  if (m < 60) return t("plan.inMinutes", { m: n(m) });
  if (m < 1440) {
    const h = Math.floor(m / 60);
    return m % 60 ? t("plan.inHoursMinutes", { h: n(h), m: n(m % 60) }) : t("plan.inHours", { h: n(h) });
  }
  return formatDate(at, { weekday: "short", hour: "2-digit", minute: "2-digit" }, lang);
}

const LONG: Record<string, TextKey> = { session: "plan.session", weekly_all: "plan.weekly", weekly_scoped: "plan.scoped" };
const SHORT: Record<string, TextKey> = {
  session: "plan.sessionShort",
  weekly_all: "plan.weeklyShort",
  weekly_scoped: "plan.scopedShort",
};

/** A limit's name: its scope, else its kind's long or short text, else its kind made readable. */
export function limitName(limit: { kind: string; scope: string | null }, t: Translate, short = false): string {
  if (limit.scope) return limit.scope;
  const key = (short ? SHORT : LONG)[limit.kind];
  if (key) return t(key);
  // A kind this page does not know yet ("weekly_opus"): as the plan names it, in no language.
  return limit.kind.trim() || "?";
}

/** A limit's tooltip: its long name, and when it resets when that is known. */
export function limitTooltip(limit: { kind: string; scope: string | null; resetsAt: string }, t: Translate): string {
  const name = limitName(limit, t);
  const when = resetText(limit.resetsAt, t);
  return when ? t("plan.resets", { name, when }) : name;
}

/** "normal" and the back end's "" (no severity) are normal; anything else warns. */
export const warns = (severity: string | null | undefined) => !!severity && severity !== "normal";

export const barWidth = (percent: number) => `${Math.max(0, Math.min(100, Number(percent) || 0))}%`;
