// The sign-in row of the tool check: where the agent's CLI finds its credentials, or how to give
// it some, in the page's words. The back end names the kind (`via`), the variable or file, and
// why the key found there cannot be a key (`problem`).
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

const PROBLEM: Record<string, TextKey> = {
  placeholder: "onboarding.keyPlaceholder",
  characters: "onboarding.keyCharacters",
  prefix: "onboarding.keyPrefix",
  short: "onboarding.keyShort",
};

/** The row for the `signin` part of the `about` report; null when the back end sent none. */
export function signInCheck(value: unknown): SignInCheck | null {
  if (!value || typeof value !== "object") return null;
  const v = value as { ok?: unknown; via?: unknown; detail?: unknown; problem?: unknown };
  const where = typeof v.detail === "string" ? v.detail : "";
  const found = typeof v.via === "string" ? FOUND[v.via] : undefined;
  // A key that cannot be one: the row says why when it knows the reason, and where it is.
  if (found && typeof v.problem === "string" && v.problem)
    return { ok: false, detail: translate(PROBLEM[v.problem] ?? found, { where }), fix: translate("onboarding.keyFix") };
  if (found && v.ok === true) return { ok: true, detail: translate(found, { where }), fix: "" };
  return { ok: false, detail: translate("onboarding.notSignedIn"), fix: translate("onboarding.signinFix") };
}
