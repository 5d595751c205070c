// The side panel that follows the project's deployments at the hosting provider: the latest
// deployment of each followed branch, refreshed while one is queued or building, opened in a
// preview window, and a failed build's log handed to the agent.
import { useCallback, useEffect, useRef, useState } from "react";
import { FileWarning, Plus, RefreshCw, Rocket } from "lucide-react";
import { IconButton } from "../components/IconButton";
import { SidePanel } from "../components/SidePanel";
import { StatusDot } from "../components/StatusDot";
import { ErrorLine } from "../components/ErrorLine";
import { mainConversation } from "../conversation/model/controller";
import { linkApi } from "../lib/api";
import { errorText } from "../lib/errors";
import { NewestAnswer } from "../lib/newest";
import { translate, useTexts } from "../i18n";
import { deploysApi, type Deployment, type Target } from "./api";
import { ageOf, dotOf, failedDeployEcho, failedDeployPrompt, isPending, reportLines, savedTargets, type Chosen } from "./model";
import { DeployPicker } from "./Picker";
import "./deploys.css";

export const POLL_MS = 20_000;

/**
 * One line of the fetch report ("<target name> : <failure>") in the page's words: the target's
 * name as it is, its failure put into words.
 */
export function reportError(line: string, targets: readonly Target[]): string {
  const target = targets.find((t) => line.startsWith(`${t.name} : `));
  if (!target) return errorText(line);
  return translate("deploys.namedError", { name: target.name, error: errorText(line.slice(target.name.length + 3)) });
}

export function Deploys({ projectId, refreshKey = 0 }: { projectId: string; refreshKey?: number }) {
  const t = useTexts();
  const [targets, setTargets] = useState<Target[] | null>(null);
  const [deployments, setDeployments] = useState<Deployment[]>([]);
  const [errors, setErrors] = useState<string[]>([]);
  const [loading, setLoading] = useState(false);
  const [sending, setSending] = useState<string | null>(null);
  const [picker, setPicker] = useState(false);
  // Answers that arrive after the project changed (or the panel went away) are dropped.
  const [shown] = useState(() => new NewestAnswer());
  const current = useCallback((g: number) => shown.latest(g), [shown]);

  useEffect(() => {
    const g = shown.ask();
    setTargets(null);
    setDeployments([]);
    setErrors([]);
    setLoading(false);
    deploysApi.read(projectId).then(
      (list) => current(g) && setTargets(Array.isArray(list) ? list : []),
      () => current(g) && setTargets([]),
    );
    // Reads still under way for the project left are dropped.
    return () => shown.drop();
  }, [projectId, current, shown]);

  const fetchNow = useCallback(() => {
    if (!targets || targets.length === 0) return;
    const g = shown.last();
    setLoading(true);
    deploysApi.fetch(projectId).then(
      (report) => {
        if (!current(g)) return;
        setDeployments(Array.isArray(report?.list) ? report.list : []);
        setErrors(Array.isArray(report?.errors) ? report.errors : []);
        setLoading(false);
      },
      (e) => {
        if (!current(g)) return;
        setErrors([errorText(e)]);
        setLoading(false);
      },
    );
  }, [projectId, targets, current, shown]);

  useEffect(() => {
    fetchNow();
  }, [fetchNow, refreshKey]);

  // Each new list schedules the next read while something is on its way; folding does not stop it.
  const fetchRef = useRef(fetchNow);
  fetchRef.current = fetchNow;
  useEffect(() => {
    if (!deployments.some(isPending)) return;
    const timer = window.setTimeout(() => fetchRef.current(), POLL_MS);
    return () => window.clearTimeout(timer);
  }, [deployments]);

  const openDeployment = (target: Target | undefined, d: Deployment) => {
    if (!d.url) return;
    const title = [target?.name ?? "", d.branch].filter(Boolean).join(" · ") || d.url;
    linkApi.openPreview(d.url, title, projectId).catch((e) => setErrors([errorText(e)]));
  };

  const handLog = async (target: Target | undefined, d: Deployment) => {
    setSending(d.id);
    try {
      const log = await deploysApi.log(projectId, d.target, d.id);
      const name = target?.name ?? "";
      await mainConversation.start(projectId);
      await mainConversation.prompt(failedDeployPrompt(name, d, String(log ?? "")), { echoText: failedDeployEcho(name, d) });
    } catch (e) {
      setErrors([errorText(e)]);
    } finally {
      setSending(null);
    }
  };

  const save = (chosen: Chosen[], seen: Set<string>) => {
    setPicker(false);
    const was = targets ?? [];
    const next = savedTargets(was, chosen, seen, Date.now());
    const g = shown.last();
    deploysApi.write(projectId, next).then(
      (stored) => {
        if (!current(g) || !Array.isArray(stored)) return;
        const ids = new Set(stored.map((x) => x.id));
        setDeployments((list) => list.filter((d) => ids.has(d.target)));
        setTargets(stored);
      },
      (e) => current(g) && setErrors([errorText(e)]),
    );
  };

  if (targets === null) return null;

  const pending = deployments.some(isPending);
  const report = reportLines(errors, targets);
  const now = Date.now();
  const age = (created: number | null) => {
    const a = ageOf(created, now);
    return a ? t(a.key, { n: a.n }) : "";
  };

  return (
    <SidePanel
      fold={`deploys:${projectId}`}
      className="dp"
      testId="deploys-panel"
      foldTestId="deploys-fold"
      title={
        <>
          <Rocket size={12} />
          {t("deploys.title")}
          {pending && <StatusDot status="wait" />}
        </>
      }
      actions={
        targets.length > 0 && (
          <IconButton className="icon" label={t("deploys.refresh")} data-testid="deploys-refresh" disabled={loading} onClick={fetchNow}>
            <RefreshCw size={13} className={loading ? "pm-spin" : ""} />
          </IconButton>
        )
      }
      after={picker && <DeployPicker followed={targets} onDone={save} onClose={() => setPicker(false)} />}
    >
      <div className="dp-body">
        {report.lines.map((line, i) => (
          <ErrorLine key={i} data-testid="deploys-error">
            {line.keyring ? errorText(line.text) : reportError(line.text, targets)}
          </ErrorLine>
        ))}
        {targets.map((target) => {
          const rows = deployments.filter((d) => d.target === target.id);
          return (
            <div key={target.id} className="dp-target">
              {targets.length > 1 && <div className="dp-target-name">{target.name || target.project}</div>}
              {rows.length === 0 && !loading && (
                <div className="dp-empty" data-testid="deploys-empty">
                  {t(report.failed.has(target.id) ? "deploys.unreadable" : "deploys.empty")}
                </div>
              )}
              {rows.map((d) => (
                <div key={d.id} className="dp-row-wrap">
                  <button
                    type="button"
                    className="dp-row"
                    data-testid="deploy-row"
                    data-state={d.state}
                    title={[d.message, d.commit.slice(0, 7), d.url].filter(Boolean).join("\n")}
                    onClick={() => openDeployment(target, d)}
                  >
                    <StatusDot status={dotOf(d.state)} />
                    {d.branch && (
                      <span className="dp-branch" title={d.branch}>
                        {d.branch}
                      </span>
                    )}
                    {d.env === "production" ? (
                      <strong className="dp-env prod">{t("deploys.production")}</strong>
                    ) : (
                      <span className="dp-env">{t("deploys.preview")}</span>
                    )}
                    <span className="dp-message">{d.message || d.id.slice(0, 7)}</span>
                    <span className="dp-age">{age(d.created)}</span>
                  </button>
                  {d.state === "error" && (
                    <IconButton
                      className="icon dp-log"
                      label={t("deploys.log")}
                      data-testid="deploy-log"
                      disabled={sending === d.id}
                      onClick={() => handLog(target, d)}
                    >
                      <FileWarning size={13} />
                    </IconButton>
                  )}
                </div>
              ))}
            </div>
          );
        })}
        <button
          type="button"
          className={"dp-add" + (targets.length ? " small" : "")}
          data-testid="deploys-add"
          onClick={() => setPicker(true)}
        >
          <Plus size={12} />
          {t("deploys.add")}
        </button>
      </div>
    </SidePanel>
  );
}
