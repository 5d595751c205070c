import { memo, useEffect, useState, type MouseEvent } from "react";
import { InlineField } from "../components/InlineField";
import { useTexts } from "../i18n";
import { initials } from "../lib/initials";
import { accentOf, ageText, type IconInfo, type Listed } from "./model";
import type { IconCache } from "./iconCache";
import { quietly } from "../quietly";

export interface RowMenuRequest {
  project: Listed;
  icon: IconInfo;
  setIcon: (info: IconInfo) => void;
  x: number;
  y: number;
}

const NO_ICON: IconInfo = { src: null, custom: false };

function Chip({ project, icon }: { project: Listed; icon: IconInfo }) {
  if (icon.src) {
    return (
      <span className="lch-chip picture">
        <img src={icon.src} alt="" draggable={false} />
      </span>
    );
  }
  return (
    <span className="lch-chip initials" data-accent={accentOf(project)} data-testid="chip-initials">
      {initials(String(project.name ?? ""))}
    </span>
  );
}

/** One project of the list. Memoised: typing in the filter redraws only rows that come and go. */
export const ProjectRow = memo(function ProjectRow({
  project,
  now,
  renaming,
  icons,
  onOpen,
  onMenu,
  onRenameEnd,
}: {
  project: Listed;
  now: number;
  renaming: boolean;
  icons: IconCache;
  onOpen: (project: Listed) => void;
  onMenu: (request: RowMenuRequest) => void;
  onRenameEnd: (project: Listed, text: string | null) => void;
}) {
  const t = useTexts();
  const id = project.id;
  const [icon, setIcon] = useState<IconInfo>(() => icons.known(id) ?? NO_ICON);

  useEffect(() => {
    const known = icons.known(id);
    if (known) {
      setIcon(known);
      return;
    }
    let alive = true;
    icons.load(id).then((info) => alive && setIcon(info), quietly("the row shows its initials in place of the icon"));
    return () => {
      alive = false;
    };
  }, [id, icons]);

  const contextMenu = (e: MouseEvent) => {
    e.preventDefault();
    e.stopPropagation();
    onMenu({ project, icon, setIcon, x: e.clientX, y: e.clientY });
  };

  const missing = project.missing === true;
  return (
    <div
      className={"lch-row" + (missing ? " missing" : "")}
      role="button"
      tabIndex={0}
      data-testid={`project-${id}`}
      onClick={() => !renaming && onOpen(project)}
      onKeyDown={(e) => {
        if (!renaming && (e.key === "Enter" || e.key === " ") && e.target === e.currentTarget) {
          e.preventDefault();
          onOpen(project);
        }
      }}
      onContextMenu={contextMenu}
    >
      <Chip project={project} icon={icon} />
      <div className="lch-row-text">
        <div className="lch-row-head">
          {renaming ? (
            <InlineField name={String(project.name ?? "")} className="lch-name-field" onEnd={(text) => onRenameEnd(project, text)} />
          ) : (
            <span className="lch-name" title={String(project.name ?? "")}>
              {project.name}
            </span>
          )}
          {missing && <span className="lch-missing">{t("launcher.missing")}</span>}
        </div>
        <div className="lch-path" title={project.path}>
          <bdi className="lch-path-text">{project.path}</bdi>
        </div>
      </div>
      <span className="lch-age">{ageText(project.lastOpenedAt, now, t)}</span>
    </div>
  );
});
