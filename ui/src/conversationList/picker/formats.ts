// How the session picker writes a session's size and age.
import type { Translate } from "../../i18n";

/** Above a million bytes in millions, above a thousand in thousands, else in bytes, each in the
 * page's language's unit ("138 KB", "138 Ko"). */
export function sizeText(bytes: number, t: Translate): string {
  if (bytes > 1_000_000) return t("session.sizeMB", { size: Math.round(bytes / 1_000_000) });
  if (bytes > 1_000) return t("session.sizeKB", { size: Math.round(bytes / 1_000) });
  return t("session.sizeB", { size: bytes });
}

/** The age of a start time (ms since 1970 as text); none when it is not a number. */
export function ageText(started: string, now: number, t: Translate): string {
  const at = Number(started);
  if (started.trim() === "" || !Number.isFinite(at)) return "";
  const minutes = Math.round((now - at) / 60_000);
  if (minutes < 2) return t("time.justNow");
  if (minutes < 60) return t("time.minutes", { n: minutes });
  const hours = Math.round(minutes / 60);
  if (hours < 24) return t("time.hours", { n: hours });
  const days = Math.round(hours / 24);
  return days === 1 ? t("time.yesterday") : t("time.days", { n: days });
}
