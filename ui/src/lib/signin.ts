// The sign-in row of the tool check: where the agent's CLI finds its credentials, or how to give
// it some, in the page's words. The back end names the kind (`via`) and the variable or file.
import { translate, type TextKey } from "../i18n";

export interface SignInCheck {
  ok: boolean;
  detail: string;
  fix: string;
}

const FOUND: Record<string, TextKey> = {
  env: "onboarding.signedEnv",
  provider: "onboarding.signedProvider",
  settings: "onboarding.signedSettings",
  credentials: "onboarding.signedCredentials",
  config: "onboarding.signedConfig",
};

/** The row for the `signin` part of the `about` report; null when the back end sent none. */
export function signInCheck(value: unknown): SignInCheck | null {
  if (!value || typeof value !== "object") return null;
  const v = value as { ok?: unknown; via?: unknown; detail?: unknown };
  const where = typeof v.detail === "string" ? v.detail : "";
  const key = v.ok === true && typeof v.via === "string" ? FOUND[v.via] : undefined;
  if (key) return { ok: true, detail: translate(key, { where }), fix: "" };
  return { ok: false, detail: translate("onboarding.notSignedIn"), fix: translate("onboarding.signinFix") };
}
