// What belongs to one project on this machine but not in its repository: the speech-to-text
// key, the machine's deploy keys and the project's settings.json. Every control writes at once.
import { Fragment, useEffect, useRef, useState, type ReactNode } from "react";
import { Check, Globe, KeyRound, Languages, ListChecks, Rocket, Scale, ScrollText, TriangleAlert } from "lucide-react";
import { Modal } from "../components/Modal";
import { Segments } from "../components/Segments";
import { ErrorLine } from "../components/ErrorLine";
import { errorText } from "../lib/errors";
import { deploysApi, type Key } from "../deploys/api";
import { useTexts } from "../i18n";
import { projectSettingsApi, type Settings } from "../stores/api";
import { settingsApi, SPEECH_KEY } from "./api";
import "./settings.css";

// Typed secrets: never offered for keeping by the web view, never spell-checked.
const SECRET_FIELD = {
  type: "password",
  autoComplete: "off",
  autoCorrect: "off",
  autoCapitalize: "off",
  spellCheck: false,
  "data-lpignore": "true",
  "data-form-type": "other",
} as const;

/** Parts written between backquotes show as inline code. */
export function withCode(text: string): ReactNode {
  return text.split("`").map((part, i) => (i % 2 ? <code key={i}>{part}</code> : <Fragment key={i}>{part}</Fragment>));
}

function Section({ icon, title, hint, children }: { icon?: ReactNode; title: string; hint?: ReactNode; children?: ReactNode }) {
  return (
    <section className="ps-section">
      <h3 className="ps-heading">
        {icon}
        {title}
      </h3>
      {hint !== undefined && <p className="ps-hint">{hint}</p>}
      {children}
    </section>
  );
}

const ICON = { size: 13, strokeWidth: 1.75 };

export interface ProjectSettingsProps {
  projectId: string;
  onClose: () => void;
}

export function ProjectSettings({ projectId, onClose }: ProjectSettingsProps) {
  const t = useTexts();
  const [stored, setStored] = useState<boolean | null>(null);
  // The project whose key was asked about since the dialog opened for it.
  const asked = useRef<string | null>(null);
  const [typedKey, setTypedKey] = useState("");
  const [savingKey, setSavingKey] = useState(false);
  const [keys, setKeys] = useState<Key[]>([]);
  // Whether the keyring answered the last check (null: not known yet), and why it did not: a
  // deploy key's check mark says its token is there to be read, which a gone keyring denies.
  const [keyring, setKeyring] = useState<{ reached: boolean; why: string } | null>(null);
  const [adding, setAdding] = useState(false);
  const [provider, setProvider] = useState("vercel");
  const [token, setToken] = useState("");
  const [addBusy, setAddBusy] = useState(false);
  const [values, setValues] = useState<Settings>({});
  const written = useRef<Settings>({});
  const [error, setError] = useState<string | null>(null);
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    setStored(null);
    setKeyring(null);
    setValues({});
    written.current = {};
    projectSettingsApi.read(projectId).then(
      (s) => {
        if (!alive.current || !s || typeof s !== "object") return;
        const clean: Settings = {};
        for (const [k, v] of Object.entries(s)) if (typeof v === "string") clean[k] = v;
        written.current = { ...clean };
        setValues(clean);
      },
      (e) => alive.current && setError(errorText(e)),
    );
    deploysApi.keys().then(
      (list) => alive.current && Array.isArray(list) && setKeys(list),
      (e) => alive.current && setError(errorText(e)),
    );
    return () => {
      alive.current = false;
    };
  }, [projectId]);

  const checkKey = () =>
    settingsApi.secretPresent(projectId, SPEECH_KEY).then(
      (present) => {
        if (!alive.current) return;
        setStored(present === true);
        setKeyring({ reached: true, why: "" });
      },
      (e) => {
        // A locked or unreachable keyring fails here: it says so, rather than "no key stored".
        if (!alive.current) return;
        setStored(null);
        setError(errorText(e));
        setKeyring({ reached: false, why: errorText(e) });
      },
    );

  const onKeyFocus = () => {
    if (asked.current === projectId) return;
    asked.current = projectId;
    checkKey();
  };

  // The deploy keys' marks wait on the keyring's answer: asked once they show, if the key field
  // has not asked already.
  useEffect(() => {
    if (keys.length) onKeyFocus();
  });

  const saveKey = async () => {
    if (!typedKey.trim() || savingKey) return;
    setSavingKey(true);
    setError(null);
    try {
      await settingsApi.secretSet(projectId, SPEECH_KEY, typedKey);
      if (!alive.current) return;
      setTypedKey("");
      checkKey();
    } catch (e) {
      if (alive.current) setError(errorText(e));
    } finally {
      if (alive.current) setSavingKey(false);
    }
  };

  const removeKey = () => {
    setError(null);
    settingsApi.secretClear(projectId, SPEECH_KEY).then(checkKey, (e) => {
      if (!alive.current) return;
      setError(errorText(e));
      checkKey();
    });
  };

  const addKey = async () => {
    if (!token.trim() || addBusy) return;
    setAddBusy(true);
    setError(null);
    try {
      const list = await deploysApi.addKey(provider, token);
      if (!alive.current) return;
      if (Array.isArray(list)) setKeys(list);
      setToken("");
      setAdding(false);
    } catch (e) {
      if (alive.current) setError(errorText(e));
    } finally {
      if (alive.current) setAddBusy(false);
    }
  };

  const removeDeployKey = (id: string) =>
    deploysApi.removeKey(id).then(
      (list) => alive.current && Array.isArray(list) && setKeys(list),
      (e) => alive.current && setError(errorText(e)),
    );

  const write = (key: string, value: string) => {
    setValues((v) => ({ ...v, [key]: value }));
    written.current = { ...written.current, [key]: value };
    projectSettingsApi.write(projectId, key, value).catch((e) => alive.current && setError(errorText(e)));
  };

  const field = (key: string, normalise: (text: string) => string) => ({
    value: values[key] ?? "",
    onChange: (e: { target: { value: string } }) => setValues((v) => ({ ...v, [key]: e.target.value })),
    onBlur: () => {
      const value = normalise(values[key] ?? "");
      if (value !== (values[key] ?? "")) setValues((v) => ({ ...v, [key]: value }));
      if (value !== (written.current[key] ?? "")) write(key, value);
    },
  });

  const trim = (s: string) => s.trim();

  return (
    <Modal title={t("projectSettings.title")} subtitle={t("projectSettings.subtitle")} onClose={onClose}>
      <div className="ps-root" data-testid="project-settings">
        <Section icon={<KeyRound {...ICON} />} title="DeepInfra" hint={t("projectSettings.deepinfraHint")}>
          {stored && (
            <div className="ps-stored" data-testid="key-stored">
              <Check {...ICON} className="ps-ok" />
              {t("projectSettings.keyStored")}
              <button type="button" className="btn sm ghost" data-testid="key-remove" onClick={removeKey}>
                {t("projectSettings.removeKey")}
              </button>
            </div>
          )}
          <div className="ps-row">
            <input
              {...SECRET_FIELD}
              className="ps-input"
              data-testid="key-field"
              placeholder={stored ? t("projectSettings.replaceKey") : t("projectSettings.apiKey")}
              value={typedKey}
              onFocus={onKeyFocus}
              onChange={(e) => setTypedKey(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === "Enter") {
                  e.preventDefault();
                  saveKey();
                }
              }}
            />
            <button
              type="button"
              className="btn sm primary"
              data-testid="key-save"
              disabled={!typedKey.trim() || savingKey}
              onClick={saveKey}
            >
              {savingKey ? "…" : t("common.save")}
            </button>
          </div>
          {error && (
            <ErrorLine className="ps-spaced" data-testid="settings-error">
              {error}
            </ErrorLine>
          )}
        </Section>

        <Section icon={<Rocket {...ICON} />} title={t("deploys.title")} hint={t("projectSettings.deploysHint")}>
          {keys.map((k) => (
            <div key={k.id} className="ps-key" data-testid="deploy-key">
              {keyring?.reached ? (
                <Check {...ICON} className="ps-ok" data-testid="deploy-key-ok" />
              ) : keyring ? (
                <TriangleAlert {...ICON} className="ps-warn" data-testid="deploy-key-unread" aria-label={keyring.why}>
                  <title>{keyring.why}</title>
                </TriangleAlert>
              ) : (
                <span className="ps-mark" />
              )}
              <span className="ps-key-label">{k.label}</span>
              <span className="pill">{k.provider}</span>
              <button type="button" className="btn sm ghost" onClick={() => removeDeployKey(k.id)}>
                {t("common.remove")}
              </button>
            </div>
          ))}
          {adding ? (
            <div className="ps-add">
              <Segments value={provider} options={[{ value: "vercel", name: "Vercel" }]} onPick={setProvider} label={t("deploys.title")} />
              <div className="ps-row">
                <input
                  {...SECRET_FIELD}
                  className="ps-input"
                  data-testid="token-field"
                  placeholder={t("projectSettings.deployKey")}
                  value={token}
                  onChange={(e) => setToken(e.target.value)}
                  onKeyDown={(e) => {
                    if (e.key === "Enter") {
                      e.preventDefault();
                      addKey();
                    }
                  }}
                />
                <button
                  type="button"
                  className="btn sm primary"
                  data-testid="token-done"
                  disabled={!token.trim() || addBusy}
                  onClick={addKey}
                >
                  {addBusy ? "…" : t("common.done")}
                </button>
              </div>
            </div>
          ) : (
            <button type="button" className="btn sm" data-testid="deploy-key-add" onClick={() => setAdding(true)}>
              {t("common.add")}
            </button>
          )}
        </Section>

        <Section icon={<Globe {...ICON} />} title={t("projectSettings.opening")} hint={t("projectSettings.openingHint")}>
          <Segments
            value={values.browser === "external" ? "external" : "internal"}
            options={[
              { value: "internal", name: t("projectSettings.internal") },
              { value: "external", name: t("projectSettings.external") },
            ]}
            onPick={(v) => write("browser", v)}
            label={t("projectSettings.opening")}
            testId="browser-choice"
          />
        </Section>

        <Section icon={<Languages {...ICON} />} title={t("projectSettings.spoken")} hint={withCode(t("projectSettings.spokenHint"))}>
          <input
            className="ps-input short"
            data-testid="voice-language"
            placeholder={t("projectSettings.autoDetect")}
            maxLength={5}
            spellCheck={false}
            autoComplete="off"
            {...field("voiceLanguage", (s) => s.trim().toLowerCase())}
          />
        </Section>

        <Section icon={<ListChecks {...ICON} />} title={t("tasks.title")} hint={t("projectSettings.tasksHint")}>
          <Segments
            value={values.tasks === "on" || values.tasks === "fork" ? values.tasks : ""}
            options={[
              { value: "", name: t("projectSettings.conversationsOnly") },
              { value: "on", name: t("projectSettings.agentTasks") },
              { value: "fork", name: t("projectSettings.agentForks") },
            ]}
            onPick={(v) => write("tasks", v)}
            label={t("tasks.title")}
            testId="tasks-choice"
          />
        </Section>

        <Section icon={<Scale {...ICON} />} title={t("projectSettings.arbiter")} hint={t("projectSettings.arbiterHint")}>
          <input
            className="ps-input"
            data-testid="arbiter"
            placeholder={t("projectSettings.nobody")}
            maxLength={60}
            autoComplete="off"
            {...field("arbiter", trim)}
          />
        </Section>

        <Section icon={<ScrollText {...ICON} />} title={t("projectSettings.report")} hint={t("projectSettings.reportHint")}>
          <input
            className="ps-input"
            data-testid="report-style"
            placeholder={t("projectSettings.reportDefault")}
            maxLength={400}
            autoComplete="off"
            {...field("reportStyle", trim)}
          />
        </Section>
      </div>
    </Modal>
  );
}
