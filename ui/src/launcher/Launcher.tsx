import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type MouseEvent, type ReactNode, type RefObject } from "react";
import { ChevronDown, ChevronUp, FolderPlus, X } from "lucide-react";
import { IconButton } from "../components/IconButton";
import { InlineField } from "../components/InlineField";
import { useMenu, type MenuEntry } from "../components/Menu";
import { Brand } from "../components/Logo";
import { TextField } from "../components/TextField";
import { ErrorLine } from "../components/ErrorLine";
import { countKey, translate, useTexts } from "../i18n";
import { errorText } from "../lib/errors";
import { projectApi, type Project } from "../lib/api";
import { iconApi } from "./api";
import { IconCache, asIcon } from "./iconCache";
import {
  UNTOUCHED_DAYS,
  asList,
  bucketsOf,
  filterProjects,
  freeGroupName,
  groupNamesOf,
  missingOf,
  untouchedOf,
  type Listed,
} from "./model";
import { ProjectRow, type RowMenuRequest } from "./ProjectRow";
import { SetAsideNotices } from "./SetAsideNotice";
import "./Launcher.css";
import { quietly } from "../quietly";

/** A command's error text as the page shows it: unchanged. */
// The back end's texts in the page's words; one the page has no words for stays as it is.
const messageOf = (e: unknown): string => errorText(e, { peer: true });

function Section({
  title,
  count,
  testId,
  hidden,
  head,
  onTitleMenu,
  children,
}: {
  title: ReactNode;
  count: number;
  testId: string;
  hidden?: boolean;
  head?: ReactNode;
  onTitleMenu?: (e: MouseEvent) => void;
  children?: ReactNode;
}) {
  return (
    <section className="lch-section" data-testid={testId} hidden={hidden}>
      <div className="lch-section-title" onContextMenu={onTitleMenu}>
        {head ?? (
          <>
            <span className="lch-section-name">{title}</span>
            <span className="lch-section-count">{count}</span>
          </>
        )}
      </div>
      {children && <div className="lch-grid">{children}</div>}
    </section>
  );
}

function Banner({
  tone,
  text,
  action,
  disabled,
  onAction,
  testId,
}: {
  tone: "warn" | "plain";
  text: string;
  action: string;
  disabled: boolean;
  onAction: () => void;
  testId: string;
}) {
  return (
    <div className={"lch-banner " + tone} data-testid={testId}>
      <span className="lch-banner-text">{text}</span>
      <button type="button" className="btn sm" disabled={disabled} onClick={onAction}>
        {action}
      </button>
    </div>
  );
}

// Laying out a row's texts is what a filter keystroke costs: with hundreds of projects the
// web view spent several frames on rows nobody could see. Rows far from the view are drawn
// as empty boxes of a row's size; the first rows shown, and those near the view, are drawn.
export const EAGER_ROWS = 40;
const NEAR_MARGIN = "600px 0px";
// A row that leaves the view's margin is emptied only after this long. A filter keystroke moves
// rows out of the margin and back on the next one; emptying them at once drew the list a second
// time, a frame after the keystroke's own, and built the same rows again on the next keystroke.
export const FAR_DELAY = 1500;
const NOBODY: ReadonlySet<string> = new Set();

/** The ids of the cells within the margin around the scrolled view, and a stable ref per id. */
function useNearCells(root: RefObject<HTMLElement | null>) {
  const [near, setNear] = useState<ReadonlySet<string>>(NOBODY);
  const cells = useRef(new Map<Element, string>());
  const observer = useRef<IntersectionObserver | null>(null);
  const refs = useRef(new Map<string, (el: HTMLElement | null) => () => void>());
  const leaving = useRef(new Set<string>());
  const leaveTimer = useRef<number | undefined>(undefined);

  useLayoutEffect(() => {
    if (typeof IntersectionObserver === "undefined" || !root.current) return;
    const flushLeaving = () => {
      leaveTimer.current = undefined;
      const gone = leaving.current;
      leaving.current = new Set();
      if (gone.size === 0) return;
      setNear((prev) => {
        const next = new Set(prev);
        for (const id of gone) next.delete(id);
        return next.size === prev.size ? prev : next;
      });
    };
    const io = new IntersectionObserver(
      (entries) => {
        const entering: string[] = [];
        for (const e of entries) {
          const id = cells.current.get(e.target);
          if (id === undefined) continue;
          if (e.isIntersecting) {
            leaving.current.delete(id);
            entering.push(id);
          } else {
            leaving.current.add(id);
          }
        }
        if (leaving.current.size > 0 && leaveTimer.current === undefined) leaveTimer.current = window.setTimeout(flushLeaving, FAR_DELAY);
        if (entering.length === 0) return;
        setNear((prev) => {
          let next: Set<string> | null = null;
          for (const id of entering) {
            if (prev.has(id)) continue;
            next ??= new Set(prev);
            next.add(id);
          }
          return next ?? prev;
        });
      },
      { root: root.current, rootMargin: NEAR_MARGIN },
    );
    observer.current = io;
    for (const el of cells.current.keys()) io.observe(el);
    return () => {
      io.disconnect();
      observer.current = null;
      window.clearTimeout(leaveTimer.current);
      leaveTimer.current = undefined;
      leaving.current.clear();
    };
  }, [root]);

  const track = useCallback((id: string) => {
    let ref = refs.current.get(id);
    if (!ref) {
      ref = (el) => {
        if (!el) return () => undefined;
        cells.current.set(el, id);
        observer.current?.observe(el);
        return () => {
          cells.current.delete(el);
          observer.current?.unobserve(el);
        };
      };
      refs.current.set(id, ref);
    }
    return ref;
  }, []);

  return { near, track };
}

export interface LauncherProps {
  /** Turns this window into the project's window, in place. */
  onOpen: (project: Project) => void;
}

/** The project list of a launcher window. */
export function Launcher({ onOpen }: LauncherProps) {
  const t = useTexts();
  const [projects, setProjects] = useState<Listed[] | null>(null);
  const [filter, setFilter] = useState("");
  const [archivedOpen, setArchivedOpen] = useState(false);
  const [editingGroup, setEditingGroup] = useState<string | null>(null);
  const [renamingId, setRenamingId] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [bulkBusy, setBulkBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [menuEntries, setMenuEntries] = useState<MenuEntry[]>([]);
  const { openAt, menu } = useMenu(menuEntries);
  const icons = useMemo(() => new IconCache(), []);
  const scroller = useRef<HTMLDivElement>(null);
  const { near, track } = useNearCells(scroller);

  const onOpenRef = useRef(onOpen);
  onOpenRef.current = onOpen;
  const projectsRef = useRef(projects);
  projectsRef.current = projects;

  // Read at mount, and again whenever the window gains focus: another window may have opened,
  // archived or forgotten projects meanwhile, and ages and banners must not act on a stale list.
  useEffect(() => {
    let alive = true;
    const reload = () =>
      projectApi
        .listProjects()
        .then(asList)
        .then((list) => alive && setProjects(list), quietly("the launcher keeps the list it shows; the log keeps why"));
    reload();
    window.addEventListener("focus", reload);
    return () => {
      alive = false;
      window.removeEventListener("focus", reload);
    };
  }, []);

  // Escape empties the filter; fields, menus and dialogs that take Escape stop it first.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && !e.defaultPrevented) setFilter("");
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  /** A registry change: its answer replaces the list; a failure leaves the list and shows why. */
  const change = useCallback((pending: Promise<unknown>) => {
    return pending.then(asList).then(
      (list) => {
        setProjects(list);
        setError(null);
        return list;
      },
      (e) => {
        setError(messageOf(e));
        return null;
      },
    );
  }, []);

  const opening = useRef(false);
  const open = useCallback(async (project: Project) => {
    if (opening.current) return;
    opening.current = true;
    try {
      const answer = await projectApi.openProject(project.id);
      // Another window holds it and was brought forward: this one stays the launcher.
      if (!answer || answer.focusedElsewhere || !answer.project) return;
      onOpenRef.current(answer.project);
    } catch (e) {
      // A folder that is gone, or an id the registry no longer holds: the list stays, and says why.
      setError(messageOf(e));
    } finally {
      opening.current = false;
    }
  }, []);

  const busyRef = useRef(false);
  const add = useCallback(
    async (group?: string) => {
      if (busyRef.current) return;
      busyRef.current = true;
      setBusy(true);
      try {
        const picked = await projectApi.pickProject(t("launcher.pickTitle"));
        if (picked && group) await projectApi.setGroup(picked.id, group);
        setProjects(asList(await projectApi.listProjects()));
        setError(null);
        if (picked) await open(picked);
      } catch (e) {
        setError(messageOf(e));
      } finally {
        busyRef.current = false;
        setBusy(false);
      }
    },
    [open, t],
  );

  // The time the list was read: the relative dates are computed once per read.
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const now = useMemo(() => Date.now(), [projects]);
  const all = useMemo(() => projects ?? [], [projects]);
  const groupNames = useMemo(() => groupNamesOf(all), [all]);
  const missing = useMemo(() => missingOf(all), [all]);
  const untouched = useMemo(() => untouchedOf(all, now), [all, now]);
  const filtered = useMemo(() => filterProjects(all, filter), [all, filter]);
  // Rows stay mounted while the filter hides them: a keystroke then only flips the rows
  // that come and go, instead of building them again.
  const shown = useMemo(() => (filter.trim() ? new Set(filtered.map((p) => p.id)) : null), [filtered, filter]);
  const buckets = useMemo(() => bucketsOf(all.filter((p) => p.status === "active")), [all]);
  const archived = useMemo(() => all.filter((p) => p.status === "archived"), [all]);
  const isShown = (p: Listed) => shown === null || shown.has(p.id);
  const shownArchived = shown === null ? archived.length : archived.filter(isShown).length;
  // The match Enter in the filter opens: the first one shown, groups in their order, then the archive.
  const firstMatch = (): Listed | undefined => {
    // With no filter, Enter opens the list's one project, and chooses nothing among several.
    if (shown === null) {
      const listed = [...buckets.flatMap((b) => b.projects), ...archived];
      return listed.length === 1 ? listed[0] : undefined;
    }
    for (const b of buckets) for (const p of b.projects) if (shown.has(p.id)) return p;
    return archived.find((p) => shown.has(p.id));
  };

  const groupNamesRef = useRef(groupNames);
  groupNamesRef.current = groupNames;

  const newGroup = useCallback(
    (project: Listed) => {
      const name = freeGroupName(translate("launcher.newGroup"), groupNamesRef.current);
      change(projectApi.setGroup(project.id, name)).then((list) => {
        if (list) setEditingGroup(name);
      });
    },
    [change],
  );

  const onRowMenu = useCallback(
    ({ project, icon, setIcon, x, y }: RowMenuRequest) => {
      const own = typeof project.group === "string" ? project.group.trim() : "";
      const iconCommand = (run: (projectId: string) => Promise<unknown>) => () =>
        run(project.id)
          .then(asIcon)
          .then((info) => {
            icons.set(project.id, info);
            setIcon(info);
          }, quietly("the row shows its initials in place of the icon"));
      const entries: MenuEntry[] = [
        { label: translate("launcher.rename"), onSelect: () => setRenamingId(project.id) },
        {
          label: translate(icon.custom ? "launcher.changeIcon" : "launcher.chooseIcon"),
          onSelect: iconCommand(iconApi.pick),
        },
      ];
      if (icon.custom) entries.push({ label: translate("launcher.removeIcon"), onSelect: iconCommand(iconApi.clear) });
      entries.push("separator");
      for (const g of groupNamesRef.current) {
        if (g !== own)
          entries.push({ label: translate("launcher.moveTo", { group: g }), onSelect: () => change(projectApi.setGroup(project.id, g)) });
      }
      entries.push({ label: translate("launcher.newGroup"), onSelect: () => newGroup(project) });
      if (own) entries.push({ label: translate("launcher.removeFromGroup"), onSelect: () => change(projectApi.setGroup(project.id, "")) });
      entries.push("separator");
      entries.push(
        project.status === "archived"
          ? { label: translate("launcher.unarchive"), onSelect: () => change(projectApi.setStatus(project.id, "active")) }
          : { label: translate("launcher.archive"), onSelect: () => change(projectApi.setStatus(project.id, "archived")) },
      );
      entries.push("separator");
      entries.push({ label: translate("launcher.removeFromList"), danger: true, onSelect: () => change(projectApi.forget(project.id)) });
      setMenuEntries(entries);
      openAt(x, y);
    },
    [change, icons, openAt, newGroup],
  );

  const onGroupMenu = useCallback(
    (group: string) => (e: MouseEvent) => {
      e.preventDefault();
      e.stopPropagation();
      const entries: MenuEntry[] = [
        { label: translate("launcher.add"), disabled: busyRef.current, onSelect: () => void add(group || undefined) },
      ];
      if (group) entries.push("separator", { label: translate("launcher.renameGroup"), onSelect: () => setEditingGroup(group) });
      setMenuEntries(entries);
      openAt(e.clientX, e.clientY);
    },
    [add, openAt],
  );

  const onRenameEnd = useCallback(
    (project: Listed, text: string | null) => {
      setRenamingId(null);
      const name = text?.trim() ?? "";
      if (name && name !== project.name) change(projectApi.rename(project.id, name));
    },
    [change],
  );

  const onGroupRenameEnd = useCallback(
    (from: string, text: string) => {
      setEditingGroup(null);
      const to = text.trim();
      if (to && to !== from) change(projectApi.renameGroup(from, to));
    },
    [change],
  );

  // Bulk suggestions run one command after the other and stop at the first failure; the
  // list on screen then stays until the next reload, and the failure is shown.
  // The banner was drawn from the list as it was; the action reads it again and acts only on the
  // projects that still match its rule (one opened elsewhere meanwhile is no longer untouched).
  const bulk = useCallback(async (rule: (list: Listed[]) => Listed[], step: (p: Listed) => Promise<unknown>) => {
    setBulkBusy(true);
    try {
      const fresh = asList(await projectApi.listProjects());
      let last: unknown = fresh;
      for (const p of rule(fresh)) last = await step(p);
      setProjects(asList(last));
      setError(null);
    } catch (e) {
      setError(messageOf(e));
    } finally {
      setBulkBusy(false);
    }
  }, []);

  // The filter flips only the cell around a row; the memoised row itself is not redrawn.
  // Rows are counted in the order they are shown, the first ones drawn whatever the observer says.
  let shownCount = 0;
  const row = (p: Listed) => {
    const visible = isShown(p);
    const drawn = (visible && shownCount++ < EAGER_ROWS) || near.has(p.id) || renamingId === p.id;
    return (
      <div key={p.id} className="lch-cell" hidden={!visible} ref={track(p.id)}>
        {drawn ? (
          <ProjectRow
            project={p}
            now={now}
            renaming={renamingId === p.id}
            icons={icons}
            onOpen={open}
            onMenu={onRowMenu}
            onRenameEnd={onRenameEnd}
          />
        ) : (
          <div className="lch-row-stub" data-testid={`stub-${p.id}`} />
        )}
      </div>
    );
  };

  return (
    <div className="lch" data-testid="launcher" ref={scroller}>
      <header className="lch-head">
        <Brand />
        <div className="lch-tools">
          <TextField
            className="lch-filter"
            type="search"
            autoFocus
            value={filter}
            placeholder={t("launcher.filter")}
            label={t("launcher.filter")}
            onText={setFilter}
            onKeyDown={(e) => {
              if (e.key !== "Enter" || e.nativeEvent.isComposing) return;
              const match = firstMatch();
              if (!match) return;
              e.preventDefault();
              void open(match);
            }}
          />
          <IconButton className="lch-add" label={t("launcher.add")} disabled={busy} onClick={() => void add()}>
            <FolderPlus size={16} strokeWidth={1.75} />
          </IconButton>
        </div>
      </header>
      <div className="lch-body">
        {error !== null && (
          <ErrorLine
            className="lch-failure"
            role="alert"
            data-testid="launcher-error"
            action={
              <IconButton className="icon" label={t("common.dismiss")} onClick={() => setError(null)}>
                <X size={13} strokeWidth={1.75} />
              </IconButton>
            }
          >
            {error}
          </ErrorLine>
        )}
        <SetAsideNotices />
        {missing.length > 0 && (
          <Banner
            tone="warn"
            testId="banner-missing"
            text={t(countKey("launcher.gone", missing.length), { n: missing.length })}
            action={t("launcher.forget")}
            disabled={bulkBusy}
            onAction={() => void bulk(missingOf, (p) => projectApi.forget(p.id))}
          />
        )}
        {untouched.length > 0 && (
          <Banner
            tone="plain"
            testId="banner-untouched"
            text={t(countKey("launcher.untouched", untouched.length), { n: untouched.length, days: UNTOUCHED_DAYS })}
            action={t("launcher.archive")}
            disabled={bulkBusy}
            onAction={() =>
              void bulk(
                (list) => untouchedOf(list, Date.now()),
                (p) => projectApi.setStatus(p.id, "archived"),
              )
            }
          />
        )}
        {projects !== null && projects.length === 0 && (
          <div className="lch-empty" data-testid="launcher-empty">
            <div className="lch-empty-title">{t("launcher.noProjects")}</div>
            <div className="lch-empty-hint">{t("launcher.noProjectsHint")}</div>
            <button type="button" className="btn primary" disabled={busy} onClick={() => void add()}>
              {t("launcher.openFolder")}
            </button>
          </div>
        )}
        {buckets.map((b) => {
          const count = shown === null ? b.projects.length : b.projects.filter(isShown).length;
          return (
            <Section
              key={`g:${b.name}`}
              testId={b.name ? `group-${b.name}` : "group-none"}
              hidden={count === 0}
              title={b.name || t("menu.projects")}
              count={count}
              onTitleMenu={onGroupMenu(b.name)}
              head={
                b.name && editingGroup === b.name ? (
                  <InlineField
                    name={b.name}
                    className="lch-group-field"
                    testId="group-title-field"
                    onEnd={(text) => onGroupRenameEnd(b.name, text ?? b.name)}
                  />
                ) : undefined
              }
            >
              {b.projects.map(row)}
            </Section>
          );
        })}
        {shownArchived > 0 && (
          <Section
            testId="group-archived"
            title={t("launcher.archived")}
            count={shownArchived}
            head={
              <button type="button" className="lch-archived-toggle" aria-expanded={archivedOpen} onClick={() => setArchivedOpen((o) => !o)}>
                <span className="lch-section-name">{t("launcher.archived")}</span>
                <span className="lch-section-count">{shownArchived}</span>
                {archivedOpen ? <ChevronUp size={13} strokeWidth={1.75} /> : <ChevronDown size={13} strokeWidth={1.75} />}
              </button>
            }
          >
            {archivedOpen ? archived.map(row) : null}
          </Section>
        )}
      </div>
      {menu}
    </div>
  );
}
