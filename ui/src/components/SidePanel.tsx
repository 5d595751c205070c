// A panel of the project window's side column that folds under its title. The fold is kept per
// panel (useFold); the panel's own buttons stay in the head, folded or not.
import type { ReactNode } from "react";
import { ChevronRight } from "lucide-react";
import { useFold } from "./useFold";
import "./SidePanel.css";

export interface SidePanelProps {
  /** The name its fold is kept under. */
  fold: string;
  /** The panel's own class. */
  className: string;
  testId: string;
  /** The head's title, after the chevron: pressing it folds or unfolds the panel. */
  title: ReactNode;
  /** The title's tooltip. */
  hint?: string;
  foldTestId?: string;
  /** The panel's buttons, at the end of the head. */
  actions?: ReactNode;
  /** False leaves the head out, when the panel has nothing to fold. */
  head?: boolean;
  /** Under the head, folded or not. */
  lead?: ReactNode;
  /** The body, drawn while unfolded. */
  children: ReactNode;
  /** After the body, folded or not: the panel's dialogs. */
  after?: ReactNode;
}

export function SidePanel({
  fold,
  className,
  testId,
  title,
  hint,
  foldTestId,
  actions,
  head = true,
  lead,
  children,
  after,
}: SidePanelProps) {
  const [open, toggle] = useFold(fold);
  return (
    <div className={`panel ${className}`} data-testid={testId}>
      {head && (
        <div className={"panel-title side-head" + (open ? "" : " folded")}>
          <button type="button" className="fold panel-title side-fold" title={hint} data-testid={foldTestId} onClick={toggle}>
            <ChevronRight size={12} className={"chevron" + (open ? " open" : "")} />
            {title}
          </button>
          {actions}
        </div>
      )}
      {lead}
      {open && children}
      {after}
    </div>
  );
}
