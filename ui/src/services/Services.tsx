// The side panel that declares, starts, stops and watches a project's services. It owns no
// data: the list lives in services.json and the running state in the back end, polled here.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { ExternalLink, Link2, Package, Play, Plus, RotateCw, ScanSearch, ScrollText, Square } from "lucide-react";
import { IconButton } from "../components/IconButton";
import { useMenu, type MenuEntry } from "../components/Menu";
import { Modal } from "../components/Modal";
import { StatusDot } from "../components/StatusDot";
import { SidePanel } from "../components/SidePanel";
import { ErrorLine } from "../components/ErrorLine";
import { errorText } from "../lib/errors";
import { linkApi } from "../lib/api";
import { openLink } from "../lib/links";
import { translate, useTexts, type TextKey } from "../i18n";
import { onServiceEnded, servicesApi, type Kind, type Service, type ServiceStatus, type StartOutcome } from "./api";
import { bottomBar, outputShown, useBottomBar } from "./bottomStore";
import { EnvEdit } from "./EnvEdit";
import { blankService, folderLabel, KINDS, openPort, rowPort, rowState, tabInEffect, withSaved } from "./model";
import { ServiceEdit } from "./ServiceEdit";
import "./services.css";
import { quietly } from "../quietly";

const REFRESH_MS = 2500;
const OPEN_WAIT_MS = 20_000;
const OPEN_STEP_MS = 400;
const TAB_KEY: Record<Kind, TextKey> = { service: "services.tabDev", build: "services.tabBuild", check: "services.tabCheck" };

const keyed = <T extends { id: string }>(list: T[]) => Object.fromEntries(list.map((x) => [x.id, x])) as Record<string, T>;
const sleep = (ms: number) => new Promise((r) => window.setTimeout(r, ms));

function readTab(projectId: string): string | null {
  try {
    return localStorage.getItem(`services:tab:${projectId}`);
  } catch {
    return null;
  }
}

export function Services({ projectId }: { projectId: string }) {
  const t = useTexts();
  const bar = useBottomBar();
  const [services, setServices] = useState<Service[]>([]);
  const [statuses, setStatuses] = useState<Record<string, ServiceStatus>>({});
  const [plans, setPlans] = useState<Record<string, Service | null>>({});
  const [notices, setNotices] = useState<Record<string, StartOutcome | null>>({});
  const [proposals, setProposals] = useState<Service[] | null>(null);
  const [foundNothing, setFoundNothing] = useState(false);
  const [proposalsOpen, setProposalsOpen] = useState(false);
  const [analyzing, setAnalyzing] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // services.json is there but could not be read: nothing is known to be declared or not, so the
  // panel keeps its head (its name and buttons) above the notice instead of "nothing declared".
  const [unread, setUnreadState] = useState(false);
  const unreadRef = useRef(false);
  const setUnread = useCallback((v: boolean) => {
    unreadRef.current = v;
    setUnreadState(v);
  }, []);
  const [storedTab, setStoredTab] = useState<string | null>(() => readTab(projectId));
  const [editing, setEditing] = useState<Service | null>(null);
  const [envDir, setEnvDir] = useState<string | null>(null);
  const plansRef = useRef<Record<string, Service | null>>({});
  const listRef = useRef<Service[]>([]);
  listRef.current = services;
  const alive = useRef(true);

  const refresh = useCallback(
    async (list: Service[] = listRef.current) => {
      if (!list.length) {
        setStatuses({});
        return;
      }
      const extra = Object.values(plansRef.current).filter((p): p is Service => !!p);
      try {
        const answer = await servicesApi.status(projectId, [...list, ...extra]);
        if (alive.current && Array.isArray(answer)) setStatuses(keyed(answer));
      } catch {
        // The next tick tries again.
      }
      const next: Record<string, Service | null> = {};
      for (const s of list) {
        try {
          next[s.id] = await servicesApi.installPlan(projectId, s);
        } catch {
          next[s.id] = plansRef.current[s.id] ?? null;
        }
      }
      if (!alive.current) return;
      plansRef.current = next;
      setPlans(next);
    },
    [projectId],
  );

  // Each list the panel sets itself (a read, a write) is counted: a tick's read that was out
  // meanwhile is older than it and is dropped.
  const listVersion = useRef(0);
  const load = useCallback(async () => {
    const version = ++listVersion.current;
    const list = await servicesApi.read(projectId);
    if (!alive.current || !Array.isArray(list) || version !== listVersion.current) return;
    setServices(list);
    listRef.current = list;
    await refresh(list);
  }, [projectId, refresh]);

  // Another program may change services.json: each tick reads it again, and a list that differs
  // replaces the one shown (a row removed there goes here).
  const tick = useCallback(async () => {
    const version = listVersion.current;
    let list = listRef.current;
    try {
      const read = await servicesApi.read(projectId);
      // Readable again: its notice goes.
      if (alive.current && Array.isArray(read) && unreadRef.current) {
        setUnread(false);
        setError(null);
      }
      if (alive.current && Array.isArray(read) && version === listVersion.current && JSON.stringify(read) !== JSON.stringify(list)) {
        listVersion.current++;
        list = read;
        setServices(read);
        listRef.current = read;
      }
    } catch {
      // The list shown stays; the next tick reads the file again.
    }
    if (alive.current) await refresh(list);
  }, [projectId, refresh, setUnread]);

  useEffect(() => {
    alive.current = true;
    setServices([]);
    setStatuses({});
    setPlans({});
    plansRef.current = {};
    setNotices({});
    setProposals(null);
    setError(null);
    setUnread(false);
    setStoredTab(readTab(projectId));
    // The read names no file of its own ("cannot read: Is a directory"): the panel names it.
    load().catch((e) => {
      if (!alive.current) return;
      setUnread(true);
      setError(
        typeof e === "string" && e.startsWith("cannot read: ") ? translate("errors.servicesUnreadable") : errorText(e, { peer: true }),
      );
    });
    return () => {
      alive.current = false;
    };
  }, [projectId, load, setUnread]);

  useEffect(() => {
    const timer = window.setInterval(() => void tick(), REFRESH_MS);
    const off = onServiceEnded(() => void refresh(services));
    return () => {
      window.clearInterval(timer);
      off();
    };
  }, [services, refresh, tick]);

  const start = useCallback(
    async (s: Service) => {
      setError(null);
      setNotices((n) => ({ ...n, [s.id]: null }));
      try {
        // A blocked start waits in the back end, which makes it when the lock frees; the
        // statuses carry its notice from then on.
        const outcome = await servicesApi.start(projectId, s);
        if (alive.current && outcome?.outcome === "alreadyRunning") setNotices((n) => ({ ...n, [s.id]: outcome }));
      } catch (e) {
        if (alive.current) setError(errorText(e, { peer: true }));
      }
      await refresh();
    },
    [projectId, refresh],
  );

  const stop = useCallback(
    async (s: Pick<Service, "id">) => {
      let ok = true;
      try {
        await servicesApi.stop(projectId, s.id);
      } catch {
        ok = false;
      }
      await refresh();
      return ok;
    },
    [projectId, refresh],
  );

  const restart = useCallback(
    async (s: Service) => {
      if (await stop(s)) await start(s);
    },
    [start, stop],
  );

  // The panel shows a new list at once; a write that fails shows why and reads the list again,
  // so that an unsaved list never looks declared.
  const write = useCallback(
    async (list: Service[]) => {
      listVersion.current++;
      setServices(list);
      listRef.current = list;
      try {
        await servicesApi.write(projectId, list);
      } catch (e) {
        if (alive.current) setError(errorText(e, { peer: true }));
        load().catch(quietly("the write's failure is shown; the list stays as written here"));
        throw e;
      }
      await refresh(list);
    },
    [projectId, refresh, load],
  );

  const remove = async (s: Service) => {
    // A waiting start is dropped too: it would otherwise run once its lock frees.
    if ((statuses[s.id]?.running || statuses[s.id]?.waiting) && !(await stop(s))) return;
    await write(listRef.current.filter((x) => x.id !== s.id)).catch(quietly("the write shows its own failure"));
  };

  const openWhenReady = async (s: Service) => {
    const first = statuses[s.id];
    const running = first?.running ?? false;
    if (!running) await start(s);
    else if (openPort(s, first) === null) return;
    const deadline = Date.now() + OPEN_WAIT_MS;
    for (;;) {
      let st: ServiceStatus | undefined;
      try {
        st = (await servicesApi.status(projectId, [s]))?.[0];
      } catch {
        st = undefined;
      }
      if (!alive.current) return;
      const port = st ? openPort(s, st) : null;
      if (st && port !== null && st.ready !== false) {
        await openLink(projectId, `http://localhost:${port}`, s.name).catch((e) => alive.current && setError(errorText(e)));
        return;
      }
      if (!st?.running || Date.now() > deadline) return;
      await sleep(OPEN_STEP_MS);
    }
  };

  const openPreview = (s: Service, port: number) =>
    linkApi.openPreview(`http://localhost:${port}`, s.name, projectId).catch((e) => setError(errorText(e, { peer: true })));

  const analyze = async () => {
    setAnalyzing(true);
    setError(null);
    setProposalsOpen(false);
    try {
      const answer = await servicesApi.analyze(projectId);
      if (alive.current && Array.isArray(answer)) {
        const declared = new Set(listRef.current.map((s) => s.id));
        setFoundNothing(answer.length === 0);
        setProposals(answer.filter((s) => !declared.has(s.id)));
      }
    } catch (e) {
      if (alive.current) setError(errorText(e, { peer: true }));
    }
    if (alive.current) setAnalyzing(false);
  };

  const tab = tabInEffect(storedTab, services);
  const shown = services.filter((s) => s.kind === tab);
  const pickTab = (k: Kind) => {
    setStoredTab(k);
    try {
      localStorage.setItem(`services:tab:${projectId}`, k);
    } catch {
      // kept for this page only
    }
  };

  const restartable = useMemo(
    () =>
      envDir === null
        ? []
        : services.filter((s) => (s.dir ?? "") === envDir && statuses[s.id]?.running).map((s) => ({ id: s.id, name: s.name })),
    [envDir, services, statuses],
  );

  const proposalsButton = proposals !== null && !proposalsOpen && (
    <button type="button" className="sv-proposals" data-testid="sv-proposals" onClick={() => setProposalsOpen(true)}>
      {proposals.length ? t("services.toSort", { count: proposals.length }) : t("services.scanDone")}
    </button>
  );

  const dialogs = (
    <>
      {proposalsOpen && proposals !== null && (
        <Proposals
          proposals={proposals}
          foundNothing={foundNothing}
          onClose={() => {
            setProposalsOpen(false);
            setProposals(null);
          }}
          onAdd={(picked) => {
            setProposalsOpen(false);
            setProposals(null);
            void write([...listRef.current, ...picked]).catch(quietly("the write shows its own failure"));
          }}
        />
      )}
      {envDir !== null && (
        <EnvEdit
          projectId={projectId}
          dir={envDir}
          restartable={restartable}
          onRestart={(id) => {
            const s = listRef.current.find((x) => x.id === id);
            if (s) void restart(s);
          }}
          onClose={() => setEnvDir(null)}
        />
      )}
      {editing && (
        <ServiceEdit
          service={editing}
          taken={services.map((s) => s.id)}
          onSave={(record) => write(withSaved(listRef.current, record))}
          onClose={() => setEditing(null)}
        />
      )}
    </>
  );

  return (
    <SidePanel
      fold={`services:${projectId}`}
      className="sv"
      testId="services-panel"
      title={t("services.title")}
      hint={t("services.title")}
      head={services.length > 0 || unread}
      actions={
        <>
          <IconButton className="icon" label={t("services.declare")} data-testid="sv-declare" onClick={() => setEditing(blankService())}>
            <Plus size={13} />
          </IconButton>
          <IconButton className="icon" label={t("services.rescan")} disabled={analyzing} onClick={analyze}>
            <RotateCw size={13} className={analyzing ? "pm-spin" : ""} />
          </IconButton>
        </>
      }
      lead={
        <>
          {services.length === 0 && proposals === null && !unread && (
            <div className="sv-empty">
              <div className="sv-none">{t("services.none")}</div>
              <button type="button" className="btn sm" data-testid="sv-scan" disabled={analyzing} onClick={analyze}>
                <ScanSearch size={13} />
                {analyzing ? t("services.scanning") : t("services.scan")}
              </button>
            </div>
          )}
          {error && <ErrorLine data-testid="sv-error">{error}</ErrorLine>}
          {proposalsButton}
        </>
      }
      after={dialogs}
    >
      {services.length > 0 && (
        <>
          <div className="sv-tabs" role="tablist">
            {KINDS.map((k) => (
              <button
                key={k}
                type="button"
                role="tab"
                aria-selected={tab === k}
                className={"sv-tab" + (tab === k ? " on" : "")}
                disabled={!services.some((s) => s.kind === k)}
                onClick={() => pickTab(k)}
              >
                {t(TAB_KEY[k])}
              </button>
            ))}
          </div>
          <div className="sv-rows">
            {shown.map((s) => (
              <ServiceRow
                key={s.id}
                service={s}
                status={statuses[s.id]}
                plan={plans[s.id] ?? null}
                planStatus={plans[s.id] ? statuses[plans[s.id]!.id] : undefined}
                notice={statuses[s.id]?.waiting ?? notices[s.id] ?? null}
                shownOutput={outputShown(bar, s.id)}
                onStart={() => void start(s)}
                onStop={() => void stop(s)}
                onRestart={() => void restart(s)}
                onInstall={(plan) => void start(plan)}
                onOutput={() => bottomBar.logs(s.id, s.name)}
                onOpen={(port) => void openPreview(s, port)}
                onDoubleClick={() => void openWhenReady(s)}
                onEnv={() => setEnvDir(s.dir ?? "")}
                onCopy={() =>
                  navigator.clipboard
                    ?.writeText(s.command)
                    .catch(quietly("the clipboard refuses only a page without focus, and the person sees nothing was pasted"))
                }
                onDuplicate={() => setEditing({ ...s, id: "", name: t("services.copyOf", { name: s.name }), locks: [...s.locks] })}
                onEdit={() => setEditing(s)}
                onDelete={() => void remove(s)}
              />
            ))}
          </div>
        </>
      )}
    </SidePanel>
  );
}

function ServiceRow({
  service: s,
  status,
  plan,
  planStatus,
  notice,
  shownOutput,
  onStart,
  onStop,
  onRestart,
  onInstall,
  onOutput,
  onOpen,
  onDoubleClick,
  onEnv,
  onCopy,
  onDuplicate,
  onEdit,
  onDelete,
}: {
  service: Service;
  status: ServiceStatus | undefined;
  plan: Service | null;
  planStatus: ServiceStatus | undefined;
  notice: StartOutcome | null;
  shownOutput: boolean;
  onStart: () => void;
  onStop: () => void;
  onRestart: () => void;
  onInstall: (plan: Service) => void;
  onOutput: () => void;
  onOpen: (port: number) => void;
  onDoubleClick: () => void;
  onEnv: () => void;
  onCopy: () => void;
  onDuplicate: () => void;
  onEdit: () => void;
  onDelete: () => void;
}) {
  const t = useTexts();
  const task = s.kind !== "service";
  const running = status?.running ?? false;
  // A start waiting for its lock is stopped like a running one: Stop drops the wait.
  const active = running || !!status?.waiting;
  const state = rowState(s, status);
  const port = rowPort(s, status);
  const powerTitle = active ? t("services.stop") : task ? t("services.run") : t("services.start");

  const entries: MenuEntry[] = [
    { label: powerTitle, onSelect: active ? onStop : onStart },
    ...(running && !task ? [{ label: t("services.restart"), onSelect: onRestart }] : []),
    { label: shownOutput ? t("services.hideOutput") : t("services.viewOutput"), onSelect: onOutput },
    ...(running && port !== null ? [{ label: t("services.open", { port }), onSelect: () => onOpen(port) }] : []),
    "separator",
    { label: t("services.environment"), onSelect: onEnv, testId: "sv-menu-env" },
    { label: t("services.copyCommand"), onSelect: onCopy },
    { label: t("services.duplicate"), onSelect: onDuplicate },
    { label: t("common.edit"), onSelect: onEdit, testId: "sv-menu-edit" },
    "separator",
    { label: t("common.delete"), danger: true, onSelect: onDelete },
  ];
  const menu = useMenu(entries);

  const pills = s.dir || s.locks.length > 0 || port !== null;
  return (
    <div className={"sv-row" + (running ? " running" : "")} data-testid={`sv-row-${s.id}`} data-state={state} onContextMenu={menu.open}>
      <IconButton className="sv-gutter" label={powerTitle} data-testid="sv-power" onClick={active ? onStop : onStart}>
        <span className="sv-dot">
          <StatusDot status={state} size={8} />
        </span>
        <span className="sv-power">{active ? <Square size={11} /> : <Play size={11} />}</span>
      </IconButton>
      <div className="sv-body" onDoubleClick={onDoubleClick}>
        <div className="sv-name">{s.name}</div>
        {notice && (
          <div className="sv-notice" data-testid="sv-notice">
            {notice.outcome === "alreadyRunning"
              ? t("services.alreadyRunning")
              : t("services.blocked", { name: notice.byName ?? notice.by_id ?? "", lock: notice.lock ?? "" })}
          </div>
        )}
        {running && status?.portTaken && port !== null && (
          <div className="sv-notice" data-testid="sv-port-taken">
            {t("services.portTaken", { port })}
          </div>
        )}
        {running && status?.holderLost && (
          <div className="sv-notice" data-testid="sv-holder-lost">
            {t("services.holderLost")}
          </div>
        )}
        {task && !running && typeof status?.lastExit === "number" && (
          <div className={"sv-verdict" + (status.lastExit === 0 ? "" : " bad")} data-testid="sv-verdict">
            {status.lastExit === 0 ? t("services.passed") : t("services.failed", { code: status.lastExit })}
          </div>
        )}
        {pills && (
          <div className="sv-pills">
            {s.dir && (
              <span className="pill folder" title={folderLabel(s.dir)} data-testid="sv-folder">
                {folderLabel(s.dir)}
              </span>
            )}
            {s.locks.map((l) => (
              <span key={l} className="pill lock" title={t("services.lockHint")} data-testid="sv-lock">
                <Link2 size={11} strokeWidth={1.75} aria-hidden="true" /> {l}
              </span>
            ))}
            {port !== null && (
              <span className="pill port" data-testid="sv-port" title={s.port ? t("services.portDeclared") : t("services.portSeen")}>
                :{port}
              </span>
            )}
          </div>
        )}
        {plan && (
          <div className="sv-install" data-testid="sv-install">
            <Package size={12} />
            <span>{planStatus?.running ? t("services.installing") : t("services.missingDeps")}</span>
            <span className="pill">{plan.command}</span>
            {!planStatus?.running && (
              <button type="button" className="btn sm" onClick={() => onInstall(plan)}>
                {t("services.install")}
              </button>
            )}
          </div>
        )}
      </div>
      <div className="sv-actions">
        <IconButton
          className={"icon" + (shownOutput ? " on" : "")}
          label={t("services.viewOutput")}
          data-testid="sv-output"
          onClick={onOutput}
        >
          <ScrollText size={13} />
        </IconButton>
        {running && port !== null && (
          <IconButton
            className="icon"
            data-testid="sv-open"
            disabled={state === "wait"}
            label={
              status?.portTaken
                ? t("services.portTaken", { port })
                : state === "wait"
                  ? t("services.notAnswered")
                  : t("services.open", { port })
            }
            onClick={() => onOpen(port)}
          >
            <ExternalLink size={13} />
          </IconButton>
        )}
        {running && (
          <IconButton className="icon" label={t("services.restart")} onClick={onRestart}>
            <RotateCw size={13} />
          </IconButton>
        )}
      </div>
      {menu.menu}
    </div>
  );
}

function Proposals({
  proposals,
  foundNothing,
  onClose,
  onAdd,
}: {
  proposals: Service[];
  foundNothing: boolean;
  onClose: () => void;
  onAdd: (picked: Service[]) => void;
}) {
  const t = useTexts();
  const [ticked, setTicked] = useState<Set<string>>(() => new Set(proposals.map((p) => p.id)));
  return (
    <Modal
      title={t("services.detected")}
      subtitle={t("services.detectedHint")}
      onClose={onClose}
      footer={
        proposals.length === 0 ? (
          <div className="se-actions">
            <button type="button" className="btn" onClick={onClose}>
              {t("common.close")}
            </button>
          </div>
        ) : (
          <div className="se-actions">
            <button type="button" className="btn" onClick={onClose}>
              {t("common.dismiss")}
            </button>
            <button
              type="button"
              className="btn primary"
              disabled={!ticked.size}
              onClick={() => onAdd(proposals.filter((p) => ticked.has(p.id)))}
            >
              {t("services.add")}
            </button>
          </div>
        )
      }
    >
      {proposals.length === 0 ? (
        <div className="sv-proposal-empty">
          <p>{foundNothing ? t("services.foundNothing") : t("services.allDeclared")}</p>
        </div>
      ) : (
        <div className="sv-proposal-list">
          {proposals.map((p) => (
            <label key={p.id} className="sv-proposal">
              <input
                type="checkbox"
                checked={ticked.has(p.id)}
                onChange={(e) => {
                  const next = new Set(ticked);
                  if (e.target.checked) next.add(p.id);
                  else next.delete(p.id);
                  setTicked(next);
                }}
              />
              <span>
                <span className="sv-name">{p.name}</span>
                <span className="sv-proposal-line">
                  {p.dir ? `${p.dir}/ · ` : ""}
                  {p.command}
                  {p.port ? ` · :${p.port}` : ""}
                </span>
                {p.description && <span className="sv-proposal-desc">{p.description}</span>}
              </span>
            </label>
          ))}
        </div>
      )}
    </Modal>
  );
}
