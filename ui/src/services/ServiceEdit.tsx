// The form of one declared service. Nothing is written before Save; a failed write keeps the
// dialog open with the record as edited.
import { useState } from "react";
import { Modal } from "../components/Modal";
import { useTexts, type TextKey } from "../i18n";
import type { Kind, Service } from "./api";
import { KINDS, savedRecord, splitLocks, validPort } from "./model";

const TAB_KEY: Record<Kind, TextKey> = { service: "services.tabDev", build: "services.tabBuild", check: "services.tabCheck" };
const HINT_KEY: Record<Kind, TextKey> = {
  service: "serviceEdit.kindService",
  build: "serviceEdit.kindBuild",
  check: "serviceEdit.kindCheck",
};

export function ServiceEdit({
  service,
  taken,
  onSave,
  onClose,
}: {
  service: Service;
  taken: string[];
  onSave: (record: Service) => Promise<void> | void;
  onClose: () => void;
}) {
  const t = useTexts();
  const [draft, setDraft] = useState<Service>(() => ({ ...service, locks: [...service.locks] }));
  const [locksText, setLocksText] = useState(service.locks.join(", "));
  const [portText, setPortText] = useState(service.port ? String(service.port) : "");
  const [saving, setSaving] = useState(false);
  const set = (fields: Partial<Service>) => setDraft((d) => ({ ...d, ...fields }));
  const port = portText === "" ? null : Number(portText);
  const portOk = draft.kind !== "service" || validPort(port === 0 ? null : port);
  const canSave = !!draft.name.trim() && !!draft.command.trim() && portOk && !saving;

  const save = async () => {
    if (!canSave) return;
    setSaving(true);
    try {
      await onSave(savedRecord({ ...draft, port: port && port > 0 ? port : null }, taken));
      onClose();
    } catch {
      // The panel shows why; the dialog keeps the record as edited.
      setSaving(false);
    }
  };

  const title = !service.id ? t("serviceEdit.newTitle") : service.name || t("services.title");
  return (
    <Modal
      title={title}
      subtitle={t("serviceEdit.subtitle")}
      onClose={onClose}
      footer={
        <div className="se-actions">
          <button type="button" className="btn" onClick={onClose}>
            {t("common.cancel")}
          </button>
          <button type="button" className="btn primary" data-testid="se-save" disabled={!canSave} onClick={save}>
            {t("common.save")}
          </button>
        </div>
      }
    >
      <div className="se-form" data-testid="service-edit">
        <label className="se-field">
          <span>{t("serviceEdit.name")}</span>
          <input
            data-testid="se-name"
            value={draft.name}
            placeholder={t("serviceEdit.nameHint")}
            onChange={(e) => set({ name: e.target.value })}
          />
        </label>
        <div className="se-field">
          <span>{t("serviceEdit.kind")}</span>
          <div className="se-kinds">
            {KINDS.map((k) => (
              <button
                key={k}
                type="button"
                className={"btn sm" + (draft.kind === k ? " primary" : "")}
                title={t(HINT_KEY[k])}
                data-testid={`se-kind-${k}`}
                onClick={() => set({ kind: k })}
              >
                {t(TAB_KEY[k])}
              </button>
            ))}
          </div>
          <div className="se-hint">{t(HINT_KEY[draft.kind])}</div>
        </div>
        <label className="se-field">
          <span>{t("serviceEdit.command")}</span>
          <input
            className="mono"
            data-testid="se-command"
            value={draft.command}
            placeholder="pnpm dev"
            spellCheck={false}
            onChange={(e) => set({ command: e.target.value })}
          />
        </label>
        <label className="se-field">
          <span>{t("serviceEdit.folder")}</span>
          <input
            className="mono"
            data-testid="se-dir"
            value={draft.dir}
            placeholder={t("serviceEdit.folderHint")}
            spellCheck={false}
            onChange={(e) => set({ dir: e.target.value })}
          />
        </label>
        {draft.kind === "service" && (
          <label className="se-field">
            <span>{t("serviceEdit.port")}</span>
            <input
              className={"mono" + (portOk ? "" : " invalid")}
              data-testid="se-port"
              inputMode="numeric"
              aria-invalid={!portOk}
              value={portText}
              placeholder={t("serviceEdit.portHint")}
              onChange={(e) => setPortText(e.target.value.replace(/\D/g, ""))}
            />
          </label>
        )}
        <label className="se-field">
          <span>{t("serviceEdit.locks")}</span>
          <input
            className="mono"
            data-testid="se-locks"
            value={locksText}
            placeholder="target, node_modules:app"
            spellCheck={false}
            onChange={(e) => {
              setLocksText(e.target.value);
              set({ locks: splitLocks(e.target.value) });
            }}
          />
          <div className="se-hint">{t("serviceEdit.locksHint")}</div>
        </label>
        <label className="se-field">
          <span>{t("serviceEdit.description")}</span>
          <input
            data-testid="se-description"
            value={draft.description}
            placeholder={t("serviceEdit.descriptionHint")}
            onChange={(e) => set({ description: e.target.value })}
          />
        </label>
        {service.id && <div className="se-hint">{t("serviceEdit.runningHint")}</div>}
      </div>
    </Modal>
  );
}
