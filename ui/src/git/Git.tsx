// The side panel of what waits in each repository of the project: changes, commits to push
// and to pull. Silent when everything is clean and in step.
import { useCallback, useEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { ArrowDown, ArrowUp, Clock, GitBranch, RefreshCw, Square } from "lucide-react";
import { IconButton } from "../components/IconButton";
import { SidePanel } from "../components/SidePanel";
import { ErrorLine } from "../components/ErrorLine";
import { useConversation } from "../conversation/model/controller";
import { errorText } from "../lib/errors";
import { whenIdle } from "../lib/idle";
import { countKey, useTexts } from "../i18n";
import { branchLabel, followFetchEnds, gitApi, newRunId, type Repo } from "./api";
import { GitHistory } from "./GitHistory";
import { OwnCommandsLine, useOwnCommands } from "./OwnCommands";
import { PullConfirm } from "./PullConfirm";
import { PushConfirm } from "./PushConfirm";
import "./git.css";
import { quietly } from "../quietly";

const POLL_MS = 8000;

/** A repository is shown when something waits in it. */
export const shownRepo = (r: Repo) => (r.ahead ?? 0) > 0 || (r.behind ?? 0) > 0 || r.changes.length > 0 || r.statusTimeout != null;

/** The list with one repository's record replaced (or added at the end). */
const withRepo = (list: Repo[], fresh: Repo) =>
  list.some((r) => r.path === fresh.path) ? list.map((r) => (r.path === fresh.path ? fresh : r)) : [...list, fresh];

/** What the last fetch could not have from its remotes: the names that gave no answer in time,
 *  those stopped, and those whose fetch failed (their own error shows in their row). */
interface FetchNote {
  timedOut: string[];
  stopped: string[];
  failed: string[];
  seconds: number;
}

export function Git({ projectId, refreshKey = 0 }: { projectId: string; refreshKey?: number }) {
  const t = useTexts();
  const { turnSeq } = useConversation("main", projectId);
  const [repos, setRepos] = useState<Repo[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [history, setHistory] = useState<Repo | null>(null);
  const [pulling, setPulling] = useState<Repo | null>(null);
  const [pushing, setPushing] = useState<Repo | null>(null);
  const [fetching, setFetching] = useState(false);
  const [fetchNote, setFetchNote] = useState<FetchNote | null>(null);
  const [rehearsal, setRehearsal] = useState<Repo | null>(null);
  const rehearsed = useRef(false);
  // The fetch whose repositories' ends are taken as they come; kept after its answer, as a late
  // end says nothing the answer did not.
  const fetchRun = useRef<string | null>(null);
  const fetchRunning = useRef(false);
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

  useEffect(
    () =>
      followFetchEnds((end) => {
        if (!alive.current || end.runId !== fetchRun.current) return;
        const fresh = end.repo;
        if (fresh) setRepos((list) => withRepo(list ?? [], fresh));
        if (end.outcome !== "fetched") {
          setFetchNote((n) => {
            const note = n ?? { timedOut: [], stopped: [], failed: [], seconds: end.limitSeconds };
            if (end.outcome === "timedOut") return { ...note, timedOut: [...note.timedOut, end.name], seconds: end.limitSeconds };
            if (end.outcome === "stopped") return { ...note, stopped: [...note.stopped, end.name] };
            return { ...note, failed: [...note.failed, end.name] };
          });
        }
      }),
    [],
  );

  // A panel that goes (another project, the window closed) stops its fetch.
  useEffect(
    () => () => {
      if (fetchRunning.current && fetchRun.current) gitApi.cancel(fetchRun.current).catch(quietly("the fetch ends at its own limit"));
    },
    [projectId],
  );

  const fetchRemotes = () => {
    const runId = newRunId();
    fetchRun.current = runId;
    fetchRunning.current = true;
    setFetching(true);
    setFetchNote(null);
    const done = () => {
      if (fetchRun.current === runId) fetchRunning.current = false;
      if (alive.current && fetchRun.current === runId) setFetching(false);
    };
    gitApi.fetch(projectId, runId).then(
      (list) => {
        take(list);
        done();
      },
      (e) => {
        if (alive.current) setError(errorText(e, { peer: true }));
        done();
      },
    );
  };

  const stopFetch = () => {
    if (fetchRun.current) gitApi.cancel(fetchRun.current).catch(quietly("the fetch ends at its own limit"));
  };

  const shown = (repos ?? []).filter(shownRepo);
  const pushable = shown.find((r) => (r.ahead ?? 0) > 0) ?? null;
  // The push dialog is rehearsed once per panel, when a Push button first shows and the page
  // idles: its first real showing then costs what later ones do.
  useEffect(() => {
    if (rehearsed.current || !pushable) return;
    return whenIdle(
      () => {
        if (rehearsed.current || !alive.current) return;
        rehearsed.current = true;
        setRehearsal(pushable);
      },
      { within: 250, otherwise: 200 },
    );
  }, [pushable]);
  // A real dialog takes its place for good.
  useEffect(() => {
    if (pushing || pulling || history) setRehearsal(null);
  }, [pushing, pulling, history]);
  const own = useOwnCommands(projectId, repos, "fetch", fetching);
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
      {rehearsal &&
        !pushing &&
        !pulling &&
        !history &&
        createPortal(
          <div className="pm-rehearsal-under" aria-hidden="true" inert>
            <PushConfirm
              rehearsal
              repo={rehearsal}
              projectId={projectId}
              onClose={() => setRehearsal(null)}
              onPushed={() => setRehearsal(null)}
            />
          </div>,
          document.body,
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

  if (repos !== null && shown.length === 0 && !error && !fetchNote && !fetching) return dialogs;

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
        <>
          <IconButton className="icon" label={t("git.fetch")} data-testid="git-fetch" disabled={fetching} onClick={fetchRemotes}>
            <RefreshCw size={13} className={fetching ? "pm-spin" : ""} />
          </IconButton>
          {fetching && (
            <IconButton className="icon" label={t("git.fetchStop")} data-testid="git-fetch-stop" onClick={stopFetch}>
              <Square size={11} />
            </IconButton>
          )}
        </>
      }
      after={dialogs}
    >
      {error && <ErrorLine data-testid="git-error">{error}</ErrorLine>}
      {fetching && <OwnCommandsLine found={own} named />}
      {fetchNote && fetchNote.timedOut.length > 0 && (
        <ErrorLine data-testid="git-fetch-timed-out">
          {t("git.fetchNoAnswer", { seconds: fetchNote.seconds, repos: fetchNote.timedOut.join(", ") })}
        </ErrorLine>
      )}
      {fetchNote && fetchNote.stopped.length > 0 && (
        <ErrorLine data-testid="git-fetch-stopped">{t("git.fetchStopped", { repos: fetchNote.stopped.join(", ") })}</ErrorLine>
      )}
      {fetchNote && fetchNote.failed.length > 0 && (
        <ErrorLine data-testid="git-fetch-failed">{t("git.fetchFailed", { repos: fetchNote.failed.join(", ") })}</ErrorLine>
      )}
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
              {r.statusTimeout != null ? (
                <span className="gp-count-text" data-testid="git-status-timeout">
                  {t("git.statusTimeout", { seconds: r.statusTimeout })}
                </span>
              ) : (
                <span className="gp-count-text" data-testid="git-counts">
                  {counts.join(" · ")}
                </span>
              )}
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
