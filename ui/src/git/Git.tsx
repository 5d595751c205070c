// The side panel of what waits in each repository of the project: changes, commits to push
// and to pull. Silent when everything is clean and in step.
import { useCallback, useEffect, useRef, useState } from "react";
import { ArrowDown, ArrowUp, Clock, GitBranch, RefreshCw } from "lucide-react";
import { IconButton } from "../components/IconButton";
import { SidePanel } from "../components/SidePanel";
import { ErrorLine } from "../components/ErrorLine";
import { useConversation } from "../conversation/model/controller";
import { errorText } from "../lib/errors";
import { countKey, useTexts } from "../i18n";
import { branchLabel, gitApi, type Repo } from "./api";
import { GitHistory } from "./GitHistory";
import { PullConfirm } from "./PullConfirm";
import { PushConfirm } from "./PushConfirm";
import "./git.css";
import { quietly } from "../quietly";

const POLL_MS = 8000;

/** A repository is shown when something waits in it. */
export const shownRepo = (r: Repo) => (r.ahead ?? 0) > 0 || (r.behind ?? 0) > 0 || r.changes.length > 0;

export function Git({ projectId, refreshKey = 0 }: { projectId: string; refreshKey?: number }) {
  const t = useTexts();
  const { turnSeq } = useConversation("main", projectId);
  const [repos, setRepos] = useState<Repo[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [history, setHistory] = useState<Repo | null>(null);
  const [pulling, setPulling] = useState<Repo | null>(null);
  const [pushing, setPushing] = useState<Repo | null>(null);
  const [fetching, setFetching] = useState(false);
  const alive = useRef(true);
  const arrived = useRef(false);

  const take = useCallback((list: Repo[]) => {
    if (!alive.current || !Array.isArray(list)) return;
    arrived.current = true;
    setRepos(list);
    setError(null);
  }, []);

  const refresh = useCallback(() => {
    gitApi.repos(projectId).then(take, (e) => alive.current && setError(errorText(e, { peer: true })));
  }, [projectId, take]);

  // The last list the back end knows shows at once, unless a real answer came first.
  useEffect(() => {
    alive.current = true;
    arrived.current = false;
    setRepos(null);
    setError(null);
    gitApi.reposCached(projectId).then((list) => {
      if (alive.current && !arrived.current && Array.isArray(list) && list.length) setRepos(list);
    }, quietly("the panel waits for the live read, which shows its own failure"));
    return () => {
      alive.current = false;
    };
  }, [projectId]);

  useEffect(() => {
    refresh();
  }, [refresh, turnSeq, refreshKey]);

  useEffect(() => {
    const timer = window.setInterval(() => {
      if (document.visibilityState === "visible") refresh();
    }, POLL_MS);
    const onVisible = () => {
      if (document.visibilityState === "visible") refresh();
    };
    document.addEventListener("visibilitychange", onVisible);
    return () => {
      window.clearInterval(timer);
      document.removeEventListener("visibilitychange", onVisible);
    };
  }, [refresh]);

  const fetchRemotes = () => {
    setFetching(true);
    gitApi.fetch(projectId).then(
      (list) => {
        take(list);
        if (alive.current) setFetching(false);
      },
      (e) => {
        if (!alive.current) return;
        setError(errorText(e, { peer: true }));
        setFetching(false);
      },
    );
  };

  const shown = (repos ?? []).filter(shownRepo);
  const dialogs = (
    <>
      {history && <GitHistory repo={history} projectId={projectId} onClose={() => setHistory(null)} />}
      {pulling && (
        <PullConfirm
          repo={pulling}
          projectId={projectId}
          onClose={() => setPulling(null)}
          onPulled={() => {
            setPulling(null);
            refresh();
          }}
        />
      )}
      {pushing && (
        <PushConfirm
          repo={pushing}
          projectId={projectId}
          onClose={() => setPushing(null)}
          onPushed={() => {
            setPushing(null);
            refresh();
          }}
        />
      )}
    </>
  );

  if (repos !== null && shown.length === 0 && !error) return dialogs;

  return (
    <SidePanel
      fold={`git:${projectId}`}
      className="gp"
      testId="git-panel"
      title={
        <>
          <GitBranch size={12} />
          Git
        </>
      }
      actions={
        <IconButton className="icon" label={t("git.fetch")} data-testid="git-fetch" disabled={fetching} onClick={fetchRemotes}>
          <RefreshCw size={13} className={fetching ? "pm-spin" : ""} />
        </IconButton>
      }
      after={dialogs}
    >
      {error && <ErrorLine data-testid="git-error">{error}</ErrorLine>}
      {shown.map((r) => {
        const counts = [
          r.changes.length > 0 ? t(countKey("git.changes", r.changes.length), { count: r.changes.length }) : null,
          (r.ahead ?? 0) > 0 ? t("git.toPush", { count: r.ahead }) : null,
          (r.behind ?? 0) > 0 ? t("git.toPull", { count: r.behind }) : null,
        ].filter(Boolean);
        return (
          <div key={r.path} className="gp-repo" data-testid={`git-repo-${r.path || "."}`}>
            <button type="button" className="gp-line" title={t("git.history")} onClick={() => setHistory(r)}>
              <Clock size={12} />
              <span className="gp-name">{r.name}</span>
              <span className="pill" data-testid="git-branch">
                {branchLabel(r, t)}
              </span>
            </button>
            <div className="gp-counts">
              <span className="gp-count-text" data-testid="git-counts">
                {counts.join(" · ")}
              </span>
              {(r.behind ?? 0) > 0 && (
                <button type="button" className="btn sm" data-testid="git-pull" onClick={() => setPulling(r)}>
                  <ArrowDown size={12} />
                  {t("git.pull")}
                </button>
              )}
              {(r.ahead ?? 0) > 0 && (
                <button type="button" className="btn sm" data-testid="git-push" onClick={() => setPushing(r)}>
                  <ArrowUp size={12} />
                  {t("git.push")}
                </button>
              )}
            </div>
          </div>
        );
      })}
    </SidePanel>
  );
}
