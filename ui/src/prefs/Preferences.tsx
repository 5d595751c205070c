import { useState } from "react";
import { Modal } from "../components/Modal";
import { TextField } from "../components/TextField";
import { setLanguage, useLanguage, useTexts } from "../i18n";
import { prefsStore, usePrefs } from "../stores/prefsStore";
import { errorText } from "../lib/errors";
import { AvatarButton } from "./AvatarButton";
import { LANGUAGES, PROFILES, clampName, type Profile } from "./choices";
import { Segments } from "../components/Segments";
import { ErrorLine } from "../components/ErrorLine";
import "./Preferences.css";

type Density = "" | "quiet";

export interface PreferencesProps {
  onClose: () => void;
}

/** The person's own settings; every change applies at once, there is nothing to save. */
export function Preferences({ onClose }: PreferencesProps) {
  const t = useTexts();
  const language = useLanguage();
  const { map, failed } = usePrefs();
  // The field keeps what is typed (blanks included); the stored name is its trimmed text.
  const [name, setName] = useState(() => map.personName ?? "");
  const profile: Profile = map.personProfile === "product" ? "product" : "dev";
  const density: Density = map.streamDensity === "quiet" ? "quiet" : "";

  const densities: Array<{ value: Density; name: string; why: string }> = [
    { value: "", name: t("prefs.everything"), why: t("prefs.everythingWhy") },
    { value: "quiet", name: t("prefs.quiet"), why: t("prefs.quietWhy") },
  ];

  return (
    <Modal title={t("prefs.title")} subtitle={t("prefs.subtitle")} onClose={onClose}>
      {failed != null && (
        <ErrorLine className="prf-above" role="alert" data-testid="prefs-error">
          {t("prefs.notSaved", { error: errorText(failed) })}
        </ErrorLine>
      )}
      <section className="prf-section">
        <div className="panel-title">{t("prefs.you")}</div>
        <div className="prf-you">
          <AvatarButton size={40} />
          <TextField
            className="prf-name"
            value={name}
            placeholder={t("onboarding.namePlaceholder")}
            label={t("onboarding.namePlaceholder")}
            onText={(text) => {
              const typed = clampName(text);
              setName(typed);
              void prefsStore.write("personName", typed.trim());
            }}
          />
        </div>
        <Segments
          value={profile}
          options={PROFILES.map((p) => ({ value: p.value, name: t(p.key) }))}
          onPick={(v) => void prefsStore.write("personProfile", v)}
          label={t("onboarding.profile")}
          testId="prefs-profile"
        />
      </section>
      <section className="prf-section">
        <div className="panel-title">{t("menu.language")}</div>
        <Segments value={language} options={LANGUAGES} onPick={setLanguage} label={t("menu.language")} testId="prefs-language" />
      </section>
      <section className="prf-section">
        <div className="panel-title">{t("prefs.conversation")}</div>
        <div className="prf-hint">{t("prefs.conversationHint")}</div>
        <div className="prf-cards" role="radiogroup" aria-label={t("prefs.conversation")}>
          {densities.map((d) => (
            <button
              key={d.value || "all"}
              type="button"
              role="radio"
              aria-checked={density === d.value}
              className={"prf-card" + (density === d.value ? " current" : "")}
              onClick={() => void prefsStore.write("streamDensity", d.value)}
            >
              <span className="prf-card-name">{d.name}</span>
              <span className="prf-card-why">{d.why}</span>
            </button>
          ))}
        </div>
      </section>
    </Modal>
  );
}
