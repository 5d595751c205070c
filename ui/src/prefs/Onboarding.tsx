import { useCallback, useEffect, useState } from "react";
import { Check, X } from "lucide-react";
import { Brand } from "../components/Logo";
import { TextField } from "../components/TextField";
import { useTexts } from "../i18n";
import { prefsStore } from "../stores/prefsStore";
import { about } from "./api";
import { AvatarButton } from "./AvatarButton";
import { requirementText } from "./requirements";
import { PROFILES, clampName, type Profile } from "./choices";
import { Segments } from "../components/Segments";
import { ErrorLine } from "../components/ErrorLine";
import { SetAsideNotices } from "../launcher/SetAsideNotice";
import { NewestAnswer } from "../lib/newest";
import { signInCheck } from "../lib/signin";
import { errorText } from "../lib/errors";
import "./Onboarding.css";

export interface ToolCheck {
  ok: boolean;
  detail: string;
  fix: string;
}

interface Checks {
  claude: ToolCheck;
  node: ToolCheck;
  // The back end's own value, put into the page's words as it is drawn.
  signin: unknown;
}

function asCheck(value: unknown): ToolCheck {
  const v = (value ?? {}) as Partial<Record<keyof ToolCheck, unknown>>;
  return {
    ok: v.ok === true,
    detail: typeof v.detail === "string" ? v.detail : "",
    fix: typeof v.fix === "string" ? v.fix : "",
  };
}

function ToolRow({ name, check, testId }: { name: string; check: ToolCheck; testId: string }) {
  const t = useTexts();
  const detail = requirementText(check.detail, t);
  const fix = requirementText(check.fix, t);
  return (
    <li className={"onb-tool" + (check.ok ? " ok" : " missing")} data-testid={testId} data-ok={check.ok}>
      <span className="onb-tool-mark" aria-hidden="true">
        {check.ok ? <Check size={14} strokeWidth={2.25} /> : <X size={14} strokeWidth={2.25} />}
      </span>
      <div className="onb-tool-text">
        <div className="onb-tool-line">
          <span className="onb-tool-name">{name}</span>
          <span className="onb-tool-detail selectable" title={detail}>
            {detail}
          </span>
        </div>
        {!check.ok && fix && <div className="onb-tool-fix selectable">{fix}</div>}
      </div>
    </li>
  );
}

function ChecksStep({ onNext }: { onNext: () => void }) {
  const t = useTexts();
  const [checks, setChecks] = useState<Checks | null>(null);
  const [failed, setFailed] = useState<string | null>(null);
  // Only the latest request may fill the rows: an earlier, slower answer is dropped.
  const [asked] = useState(() => new NewestAnswer());

  const check = useCallback(() => {
    const n = asked.ask();
    setChecks(null);
    setFailed(null);
    about().then(
      (answer) => {
        if (!asked.latest(n)) return;
        const a = (answer ?? {}) as Record<string, unknown>;
        setChecks({ claude: asCheck(a.claude), node: asCheck(a.node), signin: a.signin });
      },
      // Without an answer the checks would read "checking" for good: the failure shows instead.
      (e) => asked.latest(n) && setFailed(errorText(e)),
    );
  }, [asked]);

  useEffect(() => {
    check();
    // The answer still under way is dropped.
    return () => asked.drop();
  }, [check, asked]);

  return (
    <>
      <h1 className="onb-title">{t("onboarding.hello")}</h1>
      <p className="onb-lead">{t("onboarding.checksLead")}</p>
      {failed !== null ? (
        <ErrorLine data-testid="checks-error">{failed}</ErrorLine>
      ) : checks === null ? (
        <div className="onb-checking" role="status">
          {t("about.checking")}
        </div>
      ) : (
        <ul className="onb-tools">
          <ToolRow name="Claude Code" check={checks.claude} testId="tool-claude" />
          <ToolRow name="Node" check={checks.node} testId="tool-node" />
          {signInCheck(checks.signin) && <ToolRow name={t("onboarding.signin")} check={signInCheck(checks.signin)!} testId="tool-signin" />}
        </ul>
      )}
      <div className="onb-actions">
        <button type="button" className="btn ghost" onClick={check}>
          {t("onboarding.recheck")}
        </button>
        {/* The first start has the focus on its way forward: Enter goes on. */}
        <button type="button" className="btn primary" onClick={onNext} autoFocus>
          {t("onboarding.next")}
        </button>
      </div>
    </>
  );
}

function YouStep({
  name,
  setName,
  profile,
  setProfile,
  onBack,
  onStart,
}: {
  name: string;
  setName: (name: string) => void;
  profile: Profile;
  setProfile: (p: Profile) => void;
  onBack: () => void;
  onStart: () => void;
}) {
  const t = useTexts();
  const ready = name.trim() !== "";
  return (
    <>
      <h1 className="onb-title">{t("onboarding.youTitle")}</h1>
      <p className="onb-lead">{t("onboarding.youLead")}</p>
      <div className="onb-you">
        <AvatarButton size={56} name={name} />
        <TextField
          className="onb-name"
          autoFocus
          value={name}
          placeholder={t("onboarding.namePlaceholder")}
          label={t("onboarding.namePlaceholder")}
          onText={(text) => setName(clampName(text))}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.nativeEvent.isComposing && ready) {
              e.preventDefault();
              onStart();
            }
          }}
        />
      </div>
      <div className="onb-section">
        <div className="onb-section-title">{t("onboarding.profile")}</div>
        <div className="onb-hint">{t("onboarding.profileHint")}</div>
        <Segments
          value={profile}
          options={PROFILES.map((p) => ({ value: p.value, name: t(p.key) }))}
          onPick={setProfile}
          label={t("onboarding.profile")}
          testId="onboarding-profile"
        />
      </div>
      <div className="onb-actions">
        <button type="button" className="btn ghost" onClick={onBack}>
          {t("onboarding.back")}
        </button>
        <button type="button" className="btn primary" disabled={!ready} onClick={onStart}>
          {t("onboarding.start")}
        </button>
      </div>
    </>
  );
}

/** The first-run card: the tool checks, then the person's name, picture and profile. */
export function Onboarding() {
  const [step, setStep] = useState<"checks" | "you">("checks");
  const [name, setName] = useState("");
  const [profile, setProfile] = useState<Profile>("dev");

  const start = () => {
    const trimmed = name.trim();
    if (!trimmed) return;
    // The name goes last: writing it is what lets the window leave the onboarding.
    void prefsStore.write("personProfile", profile);
    void prefsStore.write("personName", trimmed);
  };

  return (
    <div className="onb">
      <div className="onb-card" data-testid="onboarding">
        {/* Unreadable preferences bring this card back: it says so, and where the file was kept. */}
        <div className="onb-kept">
          <SetAsideNotices />
        </div>
        <Brand />
        {step === "checks" ? (
          <ChecksStep onNext={() => setStep("you")} />
        ) : (
          <YouStep
            name={name}
            setName={setName}
            profile={profile}
            setProfile={setProfile}
            onBack={() => setStep("checks")}
            onStart={start}
          />
        )}
      </div>
    </div>
  );
}
