import { memo, useCallback, useEffect, useMemo, useRef, useState, type CSSProperties } from "react";
import { ArrowUp, ChevronRight, TriangleAlert } from "lucide-react";
import { Modal } from "../components/Modal";
import { mark } from "../components/timing";
import { ErrorLine } from "../components/ErrorLine";
import { errorText } from "../lib/errors";
import { countKey, formatNumber, useLanguage, useTexts, type Translate } from "../i18n";
import { gitApi, useGitRun, waitingKey, type Analysis, type Chantier, type FileStat, type Pending, type Repo } from "./api";
import { analysisError, groupLabel, groupsOf, lit, ordered, splitPath, touchCounts, type Pick } from "./pushModel";
import { VirtualRows } from "./VirtualRows";
import "./git.css";
import { OwnCommandsLine, useOwnCommands } from "./OwnCommands";

export const SHOW_DELAY_MS = 400;
export const GROUPING_DELAY_MS = 300;
// Every row of both columns has this height: the lists draw only the rows in view.
export const ROW_HEIGHT = 28;

type LeftRow = { kind: "head"; group: Chantier } | { kind: "commit"; hash: string; group: string };

type Toggle = (p: NonNullable<Pick>) => void;
const UNLIT = { commits: null, files: null };

const CommitRow = memo(function CommitRow({
  hash,
  subject,
  dim,
  picked,
  onToggle,
}: {
  hash: string;
  subject: string;
  dim: boolean;
  picked: boolean;
  onToggle: Toggle;
}) {
  return (
    <button
      type="button"
      data-testid={`commit-${hash}`}
      className={"gp-commit" + (dim ? " dim30" : "") + (picked ? " picked" : "")}
      onClick={() => onToggle({ kind: "commit", id: hash })}
    >
      <span className="pill">{hash}</span>
      <span className="gp-subject">{subject}</span>
    </button>
  );
});

const FileRow = memo(function FileRow({
  file,
  commits,
  maxLines,
  dim,
  picked,
  onToggle,
  t,
  num,
}: {
  file: FileStat;
  commits: number;
  maxLines: number;
  dim: boolean;
  picked: boolean;
  onToggle: Toggle;
  t: Translate;
  num: (n: number) => string;
}) {
  const f = file;
  const [dir, name] = splitPath(f.path);
  const n = commits;
  return (
    <button
      type="button"
      data-testid={`file-${f.path}`}
      className={"gp-file" + (dim ? " dim30" : "") + (picked ? " picked" : "")}
      title={t(countKey("push.touchedBy", n), { count: n, path: f.path })}
      onClick={() => onToggle({ kind: "file", id: f.path })}
    >
      <span className="gp-path">
        <span className="gd-faint">{dir}</span>
        {name}
      </span>
      {f.binary ? (
        <span className="gd-faint">{t("push.binary")}</span>
      ) : (
        <>
          <span className="gd-add">{f.added ? `+${num(f.added)}` : ""}</span>
          <span className="gd-del">{f.deleted ? `−${num(f.deleted)}` : ""}</span>
          <span className="gp-bar">
            <span className="gp-bar-add" style={{ flexGrow: f.added } as CSSProperties} />
            <span className="gp-bar-del" style={{ flexGrow: f.deleted } as CSSProperties} />
            <span style={{ flexGrow: maxLines - f.added - f.deleted } as CSSProperties} />
          </span>
        </>
      )}
      {n > 1 && <span className="gd-faint">{n}</span>}
    </button>
  );
});

// Under a commit pick, the files it touches come first, each part in its order.
function orderedFiles(files: FileStat[], touched: Set<string>): FileStat[] {
  return [...files.filter((f) => touched.has(f.path)), ...files.filter((f) => !touched.has(f.path))];
}

export function PushConfirm({
  repo,
  projectId,
  onClose,
  onPushed,
  rehearsal = false,
}: {
  repo: Repo;
  projectId: string;
  onClose: () => void;
  onPushed: () => void;
  /** A rehearsal, drawn unseen: it reads what goes out but asks for no grouping and no own
   *  commands, picks a file and a commit, then calls `onClose`. The first showing after a start
   *  pays for the drawing of the dialog's parts; a rehearsal pays it while the board idles. */
  rehearsal?: boolean;
}) {
  const t = useTexts();
  const lang = useLanguage();
  const num = useCallback((n: number) => formatNumber(n, undefined, lang), [lang]);
  const [pending, setPending] = useState<Pending | null>(null);
  const [analysis, setAnalysis] = useState<Analysis | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [pushing, setPushing] = useState(false);
  const [shown, setShown] = useState(false);
  const [grouping, setGrouping] = useState(false);
  const [pick, setPick] = useState<Pick>(null);
  const [open, setOpen] = useState<Set<string>>(new Set());
  // The files of each outgoing commit, read apart from the list: picks light up once they come.
  const [fetched, setFetched] = useState<Record<string, string[]> | null>(null);
  const alive = useRef(true);
  const analysing = useRef(false);
  const run = useGitRun();

  const analyse = useCallback(() => {
    if (analysing.current) return;
    analysing.current = true;
    setAnalysis(null);
    gitApi.analysis(projectId, repo.path).then(
      (a) => {
        analysing.current = false;
        mark("pm:push-analysis");
        if (alive.current) setAnalysis(a);
      },
      (e) => {
        analysing.current = false;
        if (alive.current) setAnalysis({ headline: "", chantiers: [], error: errorText(e, { peer: true }) });
      },
    );
  }, [projectId, repo.path]);

  useEffect(() => {
    alive.current = true;
    setPending(null);
    setFetched(null);
    setError(null);
    gitApi.pending(projectId, repo.path).then(
      (p) => {
        mark("pm:push-pending");
        if (alive.current) setPending(p);
      },
      (e) => alive.current && setError(errorText(e, { peer: true })),
    );
    gitApi.touches(projectId, repo.path).then(
      (t) => {
        mark("pm:push-touches");
        if (alive.current) setFetched(t && typeof t === "object" ? t : {});
      },
      () => alive.current && setFetched({}),
    );
    if (rehearsal)
      return () => {
        alive.current = false;
      };
    analyse();
    const a = setTimeout(() => setShown(true), SHOW_DELAY_MS);
    const b = setTimeout(() => setGrouping(true), GROUPING_DELAY_MS);
    return () => {
      alive.current = false;
      clearTimeout(a);
      clearTimeout(b);
    };
  }, [projectId, repo.path, analyse, rehearsal]);

  // The rehearsal, once its lists are drawn, picks as a person would, two frames a step: a file
  // (its commits lit), a commit (its files lit), none; then it ends.
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;
  const drawn = rehearsal && !!pending && !!(pending.touches ?? fetched);
  useEffect(() => {
    if (!drawn || !pending) return;
    const steps = [
      () => pending.files.length && setPick({ kind: "file", id: pending.files[Math.floor(pending.files.length / 2)].path }),
      () => pending.commits.length && setPick({ kind: "commit", id: pending.commits[0].hash }),
      () => setPick(null),
      () => onCloseRef.current(),
    ];
    let frame = 0;
    const next = () => {
      steps.shift()?.();
      if (steps.length) frame = requestAnimationFrame(() => (frame = requestAnimationFrame(next)));
    };
    frame = requestAnimationFrame(() => (frame = requestAnimationFrame(next)));
    return () => cancelAnimationFrame(frame);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [drawn]);

  const groups = useMemo(() => groupsOf(pending, analysis, t("push.contents")), [pending, analysis, t]);
  // Asked once the outgoing list is there, off the path of the dialog's first answers.
  const own = useOwnCommands(
    projectId,
    useMemo(() => [repo], [repo]),
    "push",
    pending !== null && !rehearsal,
  );
  useEffect(() => {
    if (groups.length === 1) setOpen(new Set([groups[0].label]));
  }, [groups]);

  const touches = pending?.touches ?? fetched;
  // Until the touches come, a pick lights its own row alone: dimming everything else then would
  // say that nothing else goes with it. The other rows and the counts follow when they arrive.
  const light = useMemo(() => (pending && touches ? lit(touches, pick) : UNLIT), [pending, touches, pick]);
  const counts = useMemo(() => touchCounts(touches ?? {}), [touches]);
  useEffect(() => {
    if (pick?.kind !== "file" || !light.commits) return;
    const holding = groups.filter((g) => g.hashes.some((h) => light.commits!.has(h))).map((g) => g.label);
    setOpen((prev) => new Set([...prev, ...holding]));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [pick, touches]);

  const push = () => {
    setPushing(true);
    setError(null);
    run
      .start((id) => gitApi.push(projectId, repo.path, id))
      .then(
        () => onPushed(),
        (e) => {
          if (!alive.current) return;
          setError(errorText(e, { peer: true }));
          setPushing(false);
        },
      );
  };

  // While git runs, Cancel (and closing) stops it and keeps the dialog to say what it left.
  const cancel = () => (pushing ? run.cancel() : onClose());
  const toggle = useCallback<Toggle>((p) => setPick((cur) => (cur && cur.kind === p.kind && cur.id === p.id ? null : p)), []);
  const subjects = useMemo(() => new Map((pending?.commits ?? []).map((c) => [c.hash, c.subject])), [pending]);
  const hasCommits = !!pending && pending.commits.length > 0;
  const maxLines = useMemo(() => (pending?.files ?? []).reduce((m, f) => Math.max(m, f.added + f.deleted), 1), [pending]);

  const visible = shown || pending !== null || error !== null;
  const commitsLit = light.commits;
  const touched = light.files;
  const leftRows = useMemo(() => {
    const rows: LeftRow[] = [];
    for (const g of groups) {
      rows.push({ kind: "head", group: g });
      if (open.has(g.label)) for (const h of ordered(g.hashes, commitsLit)) rows.push({ kind: "commit", hash: h, group: g.label });
    }
    return rows;
  }, [groups, open, commitsLit]);
  const fileRows = useMemo(() => (pending ? (touched ? orderedFiles(pending.files, touched) : pending.files) : []), [pending, touched]);
  // After a pick the lists are reordered: the picked row, or the first lit one, is kept in view.
  const leftTarget = useMemo(() => {
    if (!pick) return null;
    if (pick.kind === "commit") return leftRows.findIndex((r) => r.kind === "commit" && r.hash === pick.id);
    return leftRows.findIndex((r) => r.kind === "commit" && !!commitsLit?.has(r.hash));
  }, [pick, leftRows, commitsLit]);
  const fileTarget = useMemo(() => {
    if (!pick) return null;
    return pick.kind === "file" ? fileRows.findIndex((f) => f.path === pick.id) : 0;
  }, [pick, fileRows]);
  const flip = useCallback(
    (label: string) =>
      setOpen((prev) => {
        const next = new Set(prev);
        if (next.has(label)) next.delete(label);
        else next.add(label);
        return next;
      }),
    [],
  );

  return (
    <Modal
      title={t("push.title", { repo: repo.name })}
      subtitle={t("push.subtitle", { branch: repo.branch })}
      onClose={cancel}
      wide={hasCommits}
      fill={hasCommits}
      rehearsal={rehearsal}
      footer={
        <div className="gd-actions">
          <button type="button" className="btn ghost" data-testid="push-cancel" disabled={pushing && run.stopping} onClick={cancel}>
            {pushing && run.stopping ? t("commit.stopping") : t("common.cancel")}
          </button>
          <button type="button" className="btn primary" disabled={pushing} onClick={push}>
            <ArrowUp size={14} />
            {run.waiting ? t("git.waitingFor", { what: t(waitingKey(run.waiting)) }) : pushing ? t("push.pushing") : t("push.push")}
          </button>
        </div>
      }
    >
      {visible && (
        <div className="gp-body" data-testid="push-body">
          {error && <ErrorLine className="gd-above">{error}</ErrorLine>}
          {!pending && !error && <p className="gd-note">{t("push.reading")}</p>}
          {pending && !hasCommits && <p className="gd-note">{t("push.nothing")}</p>}
          {pending && hasCommits && <OwnCommandsLine found={own} named={false} />}
          {pending && hasCommits && (
            <>
              <div className="gd-tally">
                <span className="pill">
                  {t(countKey("push.commitCount", pending.tally.commits), { count: num(pending.tally.commits) })}
                </span>
                <span className="pill">{t(countKey("push.fileCount", pending.tally.files), { count: num(pending.tally.files) })}</span>
                <span className="pill gd-add">+{num(pending.tally.insertions)}</span>
                <span className="pill gd-del">−{num(pending.tally.deletions)}</span>
              </div>
              <div className="gp-columns">
                <div className="gp-left">
                  {!analysis && grouping && <div className="gd-faint">{t("push.grouping")}</div>}
                  {analysis?.error && (
                    <div className="gd-warn" data-testid="analysis-failed">
                      <TriangleAlert size={13} />
                      <span>{t("push.analysisFailed", { error: analysisError(analysis.error, t) })}</span>
                      <button type="button" className="btn sm ghost" onClick={analyse}>
                        {t("push.retry")}
                      </button>
                    </div>
                  )}
                  {analysis?.headline && <div className="gp-headline">{analysis.headline}</div>}
                  <h4 className="gd-heading">
                    {t("push.commits")}
                    {commitsLit && (
                      <span className="gd-faint">
                        {" "}
                        {t("push.outOf", { picked: num(commitsLit.size), total: num(pending.commits.length) })}
                      </span>
                    )}
                  </h4>
                  <VirtualRows
                    items={leftRows}
                    rowHeight={ROW_HEIGHT}
                    className="gp-rows"
                    testId="push-commits"
                    scrollTo={leftTarget}
                    rowKey={(r) => (r.kind === "head" ? "g " + r.group.label : "c " + r.group + " " + r.hash)}
                    row={(r) => {
                      if (r.kind === "commit")
                        return (
                          <CommitRow
                            hash={r.hash}
                            subject={subjects.get(r.hash) ?? ""}
                            dim={!!commitsLit && !commitsLit.has(r.hash)}
                            picked={pick?.kind === "commit" && pick.id === r.hash}
                            onToggle={toggle}
                          />
                        );
                      const g = r.group;
                      const isOpen = open.has(g.label);
                      const dim = !!commitsLit && !g.hashes.some((h) => commitsLit.has(h));
                      return (
                        <button
                          type="button"
                          className={"gp-group-head" + (dim ? " dim30" : "")}
                          data-testid={`group-${g.label}`}
                          aria-expanded={isOpen}
                          onClick={() => flip(g.label)}
                        >
                          <ChevronRight size={13} className={"chevron" + (isOpen ? " open" : "")} />
                          <span className="gp-label">{groupLabel(g.label, t)}</span>
                          {g.detail && <span className="gd-faint gp-detail">{g.detail}</span>}
                          <span className="gd-faint">{g.hashes.length}</span>
                        </button>
                      );
                    }}
                  />
                </div>
                {pending.files.length > 0 && (
                  <div className="gp-right">
                    <h4 className="gd-heading">
                      {t("push.files")}
                      {touched && (
                        <span className="gd-faint">
                          {" "}
                          {t("push.outOf", { picked: num(touched.size), total: num(pending.files.length) })}
                        </span>
                      )}
                    </h4>
                    <VirtualRows
                      items={fileRows}
                      rowHeight={ROW_HEIGHT}
                      className="gp-rows"
                      testId="push-files"
                      scrollTo={fileTarget}
                      rowKey={(f) => f.path}
                      row={(f) => (
                        <FileRow
                          file={f}
                          commits={counts.get(f.path) ?? f.commits ?? 0}
                          maxLines={maxLines}
                          dim={!!touched && !touched.has(f.path)}
                          picked={pick?.kind === "file" && pick.id === f.path}
                          onToggle={toggle}
                          t={t}
                          num={num}
                        />
                      )}
                    />
                  </div>
                )}
              </div>
            </>
          )}
        </div>
      )}
    </Modal>
  );
}
