import { memo, useMemo, type CSSProperties } from "react";
import { Copy, Flag, Play, Trash2 } from "lucide-react";
import { useMenu, type MenuEntry } from "../components/Menu";
import { useTexts } from "../i18n";
import { NATURES, NatureIcon, StateIcon } from "./icons";
import { pillHue } from "./model";
import { stateInfo, type Task } from "../tasks/model";
import { quietly } from "../quietly";

const KID_ROWS = 6;

export interface TaskCardProps {
  task: Task;
  subtasks: Task[];
  onOpen: (id: string) => void;
  onRun: (task: Task) => void;
  onNature: (task: Task, nature: string) => void;
  onDelete?: (task: Task) => void;
  busy: boolean;
  progress: string | null;
  /** A task running somewhere below this one, at any depth, and the sub-task it is under. */
  running?: { task: Task; via: string } | null;
}

export function DomainPill({ id, label }: { id: string; label?: string }) {
  return (
    <span className="tc-domain" style={{ "--hue": pillHue(id) } as CSSProperties}>
      {label ?? id}
    </span>
  );
}

export const TaskCard = memo(function TaskCard({
  task,
  subtasks,
  onOpen,
  onRun,
  onNature,
  onDelete,
  busy,
  progress,
  running,
}: TaskCardProps) {
  const t = useTexts();
  const entries = useMemo<MenuEntry[]>(() => {
    const list: MenuEntry[] = NATURES.map((n) => ({
      label: task.nature === n ? t("taskCard.notNature", { nature: n }) : t("taskCard.markAs", { nature: n }),
      icon: <NatureIcon nature={n} size={13} />,
      onSelect: () => onNature(task, task.nature === n ? "" : n),
    }));
    list.push("separator", {
      label: t("taskCard.copyId"),
      icon: <Copy size={13} />,
      onSelect: () => {
        navigator.clipboard
          ?.writeText(task.id)
          .catch(quietly("the clipboard refuses only a page without focus, and the person sees nothing was pasted"));
      },
    });
    if (onDelete)
      list.push("separator", { label: t("common.delete"), icon: <Trash2 size={13} />, danger: true, onSelect: () => onDelete(task) });
    return list;
  }, [t, task, onNature, onDelete]);
  const menu = useMenu(entries);
  const unticked = task.checks.filter((c) => !c.done).length;
  const info = stateInfo(task.state);
  const kidRows = subtasks.slice(0, KID_ROWS);
  // A running task deeper down, or past the rows shown, gets a row of its own, under the sub-task
  // it belongs to when that one shows (first otherwise): what runs is never out of sight.
  const deep = running && !kidRows.includes(running.task) ? running.task : null;
  const under = deep && kidRows.some((k) => k.id === running!.via) ? running!.via : null;
  const deepRow = deep && (
    <div
      key={"deep " + deep.id}
      className={"tc-kid state-en_cours tc-deep" + (under ? " tc-below" : "")}
      data-testid={`card-running-${deep.id}`}
      title={t("taskCard.runningBelow", { title: deep.title })}
    >
      <StateIcon state={deep.state} size={10} />
      <span className="tc-kid-title">{deep.title}</span>
    </div>
  );

  return (
    <div
      className={`tc-card state-${task.state}`}
      role="button"
      tabIndex={0}
      data-testid={`card-${task.id}`}
      // The menu is drawn in a portal: its clicks reach the card through React, not through the page.
      onClick={(e) => e.currentTarget.contains(e.target as Node) && onOpen(task.id)}
      onKeyDown={(e) => e.key === "Enter" && e.target === e.currentTarget && onOpen(task.id)}
      onContextMenu={menu.open}
    >
      <div className="tc-head">
        <span className="tc-state">
          <StateIcon state={task.state} size={11} />
          {t(info.label)}
        </span>
        {task.nature && (
          <span className="tc-nature" title={task.nature}>
            <NatureIcon nature={task.nature} />
          </span>
        )}
        {task.notes && (
          <span className="tc-flag" title={task.notes}>
            <Flag size={12} />
          </span>
        )}
        {progress && <span className="tc-progress">{progress}</span>}
        {task.state === "en_attente" && (
          <button
            type="button"
            className="icon tc-run"
            disabled={busy}
            title={busy ? t("taskCard.busy") : t("services.run")}
            aria-label={t("services.run")}
            onClick={(e) => {
              e.stopPropagation();
              onRun(task);
            }}
          >
            <Play size={13} />
          </button>
        )}
      </div>
      {task.domain.length > 0 && (
        <div className="tc-domains">
          {task.domain.slice(0, 2).map((d) => (
            <DomainPill key={d} id={d} />
          ))}
          {task.domain.length > 2 && <span className="tc-domain more">+{task.domain.length - 2}</span>}
        </div>
      )}
      <div className="tc-title" title={task.title}>
        {task.title}
      </div>
      {(subtasks.length > 0 || deep) && (
        <div className="tc-kids">
          {!under && deepRow}
          {kidRows.map((k) => [
            <div key={k.id} className={`tc-kid state-${k.state}`}>
              <StateIcon state={k.state} size={10} />
              <span className="tc-kid-title">{k.title}</span>
            </div>,
            k.id === under && deepRow,
          ])}
          {subtasks.length > KID_ROWS && <div className="tc-more">{t("taskCard.moreKids", { n: subtasks.length - KID_ROWS })}</div>}
        </div>
      )}
      {task.state === "a_valider" && task.checks.length > 0 && (
        <div className="tc-checks">
          {unticked > 1
            ? t("taskCard.checksLeft", { count: unticked })
            : unticked === 1
              ? t("taskCard.checkLeft", { count: 1 })
              : t("taskCard.allChecked")}
        </div>
      )}
      {menu.menu}
    </div>
  );
});
