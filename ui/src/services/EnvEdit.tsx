// The environment files of one folder, edited variable by variable (values masked until
// revealed) or as raw text. Values sit in password fields outside any form, with
// autocomplete off, so that no password manager offers to keep them.
import { useEffect, useMemo, useRef, useState } from "react";
import { Eye, EyeOff, FileWarning, Plus, RotateCw, Trash2 } from "lucide-react";
import { IconButton } from "../components/IconButton";
import { Modal } from "../components/Modal";
import { ErrorLine } from "../components/ErrorLine";
import { errorText } from "../lib/errors";
import { NewestAnswer } from "../lib/newest";
import { useTexts } from "../i18n";
import { envApi, type EnvFile } from "./api";
import { parseEnv, refusedRows, serialiseEnv, skippedLines, validKey, type EnvRow, type Refusal } from "./env";
import { folderLabel } from "./model";
import { quietly } from "../quietly";

export function EnvEdit({
  projectId,
  dir,
  restartable,
  onRestart,
  onClose,
}: {
  projectId: string;
  dir: string;
  restartable: Array<{ id: string; name: string }>;
  onRestart: (id: string) => void;
  onClose: () => void;
}) {
  const t = useTexts();
  const [files, setFiles] = useState<EnvFile[] | null>(null);
  const [selected, setSelected] = useState<string | null>(null);
  const [text, setText] = useState("");
  const [rows, setRows] = useState<EnvRow[]>([]);
  const [raw, setRaw] = useState(false);
  const [revealed, setRevealed] = useState<Set<string>>(new Set());
  const [dirty, setDirty] = useState(false);
  const [saved, setSaved] = useState(false);
  const [error, setError] = useState("");
  const alive = useRef(true);
  // Only the file chosen last may fill the editor: a slower answer for an earlier choice is dropped.
  const [reads] = useState(() => new NewestAnswer());

  const select = (name: string) => {
    setSelected(name);
    const seq = reads.ask();
    envApi.read(projectId, dir, name).then(
      (content) => {
        if (!alive.current || !reads.latest(seq)) return;
        const body = typeof content === "string" ? content : "";
        setText(body);
        setRows(parseEnv(body));
        setDirty(false);
        setSaved(false);
      },
      (e) => alive.current && setError(errorText(e)),
    );
  };

  useEffect(() => {
    alive.current = true;
    setFiles(null);
    setSelected(null);
    envApi.files(projectId, dir).then(
      (list) => {
        if (!alive.current || !Array.isArray(list)) return;
        setFiles(list);
        if (list.length) select(list[0].name);
      },
      (e) => alive.current && setError(errorText(e)),
    );
    return () => {
      alive.current = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [projectId, dir]);

  const edited = () => {
    setDirty(true);
    setSaved(false);
  };
  const setRow = (i: number, fields: Partial<EnvRow>) => {
    setRows((list) => list.map((r, j) => (j === i ? { ...r, ...fields } : r)));
    edited();
  };

  // A row the file cannot hold is refused beside it, and nothing is written until it is mended:
  // a save must never drop it while "saved" shows. A row added and left blank is no row.
  const blank = (r: EnvRow) => r.at < 0 && r.key === "" && r.value === "";
  // Checked on the whole text a save would write, read back as a dotenv reader reads it.
  const refusals = useMemo(() => (raw ? new Map<number, Refusal>() : refusedRows(text, rows)), [raw, text, rows]);
  const unwritable = (i: number) => refusals.get(i);
  const refused = (r: EnvRow, i: number) => !blank(r) && (!validKey(r.key) || unwritable(i) !== undefined);
  const anyRefused = !raw && rows.some(refused);
  // The lines of the file a dotenv reader skips, or reads as a variable the rows cannot show.
  const skipped = useMemo(() => skippedLines(text), [text]);
  const lineList = (unread: boolean) =>
    skipped
      .filter((x) => x.unread === unread)
      .map((x) => (x.end > x.line ? `${x.line + 1}–${x.end + 1}` : `${x.line + 1}`))
      .join(", ");

  const listFiles = () =>
    envApi.files(projectId, dir).then((list) => {
      if (alive.current && Array.isArray(list)) setFiles(list);
    }, quietly("the files listed stay; the next save lists them again"));

  const switchView = () => {
    if (anyRefused) return;
    if (raw) setRows(parseEnv(text));
    else setText(serialiseEnv(text, rows));
    setRaw(!raw);
  };

  const save = () => {
    if (!selected || anyRefused) return;
    const content = raw ? text : serialiseEnv(text, rows);
    envApi.write(projectId, dir, selected, content).then(
      () => {
        if (!alive.current) return;
        setText(content);
        if (!raw) setRows(parseEnv(content));
        setDirty(false);
        setSaved(true);
        setError("");
        void listFiles();
      },
      (e) => alive.current && setError(errorText(e)),
    );
  };

  const file = files?.find((f) => f.name === selected);
  return (
    <Modal
      wide
      title={t("env.title")}
      subtitle={dir ? folderLabel(dir) : t("env.projectRoot")}
      onClose={onClose}
      footer={
        files &&
        files.length > 0 && (
          <>
            <div className="env-actions">
              <button type="button" className="btn sm" data-testid="env-switch" disabled={anyRefused} onClick={switchView}>
                {raw ? t("env.byVariable") : t("env.raw")}
              </button>
              <span className="env-gap" />
              {saved && !dirty && <span className="env-saved">{t("common.saved")}</span>}
              <button type="button" className="btn primary" data-testid="env-save" disabled={!dirty || anyRefused} onClick={save}>
                {t("common.save")}
              </button>
            </div>
            {saved && restartable.length > 0 && (
              <div className="env-stale" data-testid="env-stale">
                <span>{t("env.stale", { names: restartable.map((s) => s.name).join(", ") })}</span>
                {restartable.map((s) => (
                  <button key={s.id} type="button" className="btn sm" onClick={() => onRestart(s.id)}>
                    <RotateCw size={12} />
                    {t("env.restart", { name: s.name })}
                  </button>
                ))}
              </div>
            )}
          </>
        )
      }
    >
      <div className="env" data-testid="env-edit">
        {error && <ErrorLine>{error}</ErrorLine>}
        {files && files.length === 0 && <p className="env-none">{t("env.none")}</p>}
        {files && files.length > 0 && (
          <>
            <div className="env-files">
              {files.map((f) => (
                <button
                  key={f.name}
                  type="button"
                  className={"env-file" + (f.name === selected ? " on" : "")}
                  onClick={() => select(f.name)}
                >
                  <span className="mono">{f.name}</span>
                  <span className="env-count" data-testid="env-count">
                    {f.name === selected && !raw ? rows.filter((r) => !blank(r)).length : f.entries}
                  </span>
                </button>
              ))}
            </div>
            {file?.tracked && (
              <div className="env-tracked" data-testid="env-tracked">
                <FileWarning size={13} />
                {t("env.tracked", { name: file.name })}
              </div>
            )}
            {raw ? (
              <textarea
                className="env-raw mono"
                data-testid="env-raw"
                spellCheck={false}
                value={text}
                onChange={(e) => {
                  setText(e.target.value);
                  edited();
                }}
              />
            ) : (
              <div className="env-rows">
                {rows.map((r, i) => {
                  const shown = revealed.has(r.key);
                  const bad = refused(r, i);
                  const why = unwritable(i);
                  return (
                    <div key={i} className={"env-row" + (r.off ? " off" : "") + (bad ? " bad" : "")} data-testid="env-row">
                      <input
                        className="env-key mono"
                        value={r.key}
                        spellCheck={false}
                        autoComplete="off"
                        onChange={(e) => setRow(i, { key: e.target.value })}
                      />
                      {r.value.includes("\n") ? (
                        // A value over several lines: a line field would drop its line breaks.
                        <textarea
                          className={"env-value env-lines mono" + (shown ? "" : " masked")}
                          autoComplete="off"
                          spellCheck={false}
                          data-testid="env-value"
                          rows={Math.min(r.value.split("\n").length, 6)}
                          value={r.value}
                          onChange={(e) => setRow(i, { value: e.target.value })}
                        />
                      ) : (
                        <input
                          className="env-value mono"
                          type={shown ? "text" : "password"}
                          autoComplete="off"
                          spellCheck={false}
                          data-testid="env-value"
                          value={r.value}
                          onChange={(e) => setRow(i, { value: e.target.value })}
                        />
                      )}
                      <IconButton
                        className="icon"
                        label={shown ? t("env.hide") : t("env.reveal")}
                        onClick={() => {
                          const next = new Set(revealed);
                          if (shown) next.delete(r.key);
                          else next.add(r.key);
                          setRevealed(next);
                        }}
                      >
                        {shown ? <EyeOff size={13} /> : <Eye size={13} />}
                      </IconButton>
                      <IconButton
                        className="icon danger"
                        label={t("common.remove")}
                        onClick={() => {
                          setRows((list) => list.filter((_, j) => j !== i));
                          edited();
                        }}
                      >
                        <Trash2 size={13} />
                      </IconButton>
                      {bad && (
                        <ErrorLine className="env-refused" data-testid="env-refused">
                          {t(
                            r.key === ""
                              ? "env.noKey"
                              : why === "backslash"
                                ? "env.unwritableBackslash"
                                : why === "changed"
                                  ? "env.unwritableChanged"
                                  : why === "lost"
                                    ? "env.unwritableLost"
                                    : "env.badKey",
                            { key: r.key },
                          )}
                        </ErrorLine>
                      )}
                    </div>
                  );
                })}
                <button
                  type="button"
                  className="btn sm ghost"
                  onClick={() => {
                    setRows((list) => [...list, { key: "", value: "", at: -1, off: false }]);
                    edited();
                  }}
                >
                  <Plus size={13} />
                  {t("env.add")}
                </button>
                {lineList(true) && (
                  <p className="env-skipped" data-testid="env-skipped">
                    {t("env.skipped", { lines: lineList(true) })}
                  </p>
                )}
                {lineList(false) && (
                  <p className="env-skipped" data-testid="env-kept">
                    {t("env.kept", { lines: lineList(false) })}
                  </p>
                )}
              </div>
            )}
          </>
        )}
      </div>
    </Modal>
  );
}
