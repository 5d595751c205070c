import type { TextKey } from "../i18n";

export type Profile = "dev" | "product";

export const PROFILES: ReadonlyArray<{ value: Profile; key: TextKey }> = [
  { value: "dev", key: "onboarding.dev" },
  { value: "product", key: "onboarding.product" },
];

export const LANGUAGES: ReadonlyArray<{ value: string; name: string }> = [
  { value: "en", name: "English" },
  { value: "fr", name: "Français" },
];

export const NAME_MAX = 40;

/** At most 40 characters (code points), as typed. */
export function clampName(text: string): string {
  const chars = Array.from(text);
  return chars.length > NAME_MAX ? chars.slice(0, NAME_MAX).join("") : text;
}
