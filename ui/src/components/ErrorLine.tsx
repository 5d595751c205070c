// The page's one look for a failure it shows: a warning sign and the text in the danger colour,
// the text selectable and held to a few lines (a long one scrolls). The text comes in the page's
// words (errorText, or a sentence of the view's own); a place that needs room or a position
// around the line gives it a layout class, and a dismiss or retry button comes as `action`.
import type { HTMLAttributes, ReactNode } from "react";
import { TriangleAlert } from "lucide-react";
import "./ErrorLine.css";

export interface ErrorLineProps extends Omit<HTMLAttributes<HTMLDivElement>, "children"> {
  children: ReactNode;
  /** A button at the line's end: dismiss, close, try again. */
  action?: ReactNode;
}

export function ErrorLine({ children, action, className, ...rest }: ErrorLineProps) {
  return (
    <div {...rest} className={className ? `error-line ${className}` : "error-line"}>
      <TriangleAlert size={13} strokeWidth={1.75} aria-hidden="true" />
      <div className="selectable">{children}</div>
      {action}
    </div>
  );
}
