import type { ButtonHTMLAttributes, Ref } from "react";

export type IconButtonProps = Omit<ButtonHTMLAttributes<HTMLButtonElement>, "type" | "title" | "aria-label"> & {
  /** The button's name, shown as its tooltip too. */
  label: string;
  /** False: no tooltip for now (it would cover what the button opened); the name stays. */
  tooltip?: boolean;
  ref?: Ref<HTMLButtonElement>;
};

/** A button known by its label alone (an icon, mostly): the label is both its tooltip and its accessible name. */
export function IconButton({ label, tooltip = true, ref, ...rest }: IconButtonProps) {
  return <button ref={ref} type="button" title={tooltip ? label : undefined} aria-label={label} {...rest} />;
}
