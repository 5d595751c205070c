import { useEffect, useRef, type ReactNode } from "react";
import { X } from "lucide-react";
import { useTexts } from "../i18n";
import { IconButton } from "./IconButton";
import "./Modal.css";

const FOCUSABLE_FIRST = 'textarea, input:not([type="checkbox"]), [data-autofocus]';

export function Modal({
  title,
  subtitle,
  onClose,
  children,
  footer,
  wide = false,
  fill = false,
  rehearsal = false,
}: {
  title: ReactNode;
  subtitle?: ReactNode;
  onClose: () => void;
  children?: ReactNode;
  /** The dialog's action buttons: under the body, which scrolls, so they stay in reach. */
  footer?: ReactNode;
  wide?: boolean;
  fill?: boolean;
  /** Drawn unseen, to warm its first real showing: takes neither the focus nor Escape. */
  rehearsal?: boolean;
}) {
  const t = useTexts();
  const dialog = useRef<HTMLDivElement>(null);
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;

  useEffect(() => {
    if (rehearsal) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      // An open menu takes Escape for itself, and so does what stands in front of the dialog (a
      // waiting permission): the dialog under it stays.
      if (document.querySelector("[data-pm-menu]")) return;
      if ((e.target as Element | null)?.closest?.("[data-pm-front]")) return;
      e.stopPropagation();
      e.preventDefault();
      onCloseRef.current();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [rehearsal]);

  useEffect(() => {
    const el = dialog.current;
    if (!el || rehearsal) return;
    const first = el.querySelector<HTMLElement>(FOCUSABLE_FIRST);
    (first ?? el).focus();
  }, [rehearsal]);

  return (
    <div className="pm-modal-backdrop" onPointerDown={() => onCloseRef.current()}>
      <div
        ref={dialog}
        className={"pm-modal" + (wide ? " wide" : "") + (fill ? " fill" : "")}
        role="dialog"
        aria-modal="true"
        tabIndex={-1}
        onPointerDown={(e) => e.stopPropagation()}
      >
        <div className="pm-modal-head">
          <div className="pm-modal-titles">
            <div className="pm-modal-title">{title}</div>
            {subtitle !== undefined && <div className="pm-modal-subtitle">{subtitle}</div>}
          </div>
          <IconButton className="icon" label={t("common.close")} onClick={onClose}>
            <X size={15} strokeWidth={1.75} />
          </IconButton>
        </div>
        <div className="pm-modal-body">{children}</div>
        {footer && <div className="pm-modal-foot">{footer}</div>}
      </div>
    </div>
  );
}
