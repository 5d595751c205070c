import type { ButtonHTMLAttributes, Ref } from "react";

export type IconButtonProps = Omit<ButtonHTMLAttributes<HTMLButtonElement>, "type" | "title" | "aria-label"> & {
  /** The button's name, shown as its tooltip too. */
  label: string;
  ref?: Ref<HTMLButtonElement>;
};

/** A button known by its label alone (an icon, mostly): the label is both its tooltip and its accessible name. */
export function IconButton({ label, ref, ...rest }: IconButtonProps) {
  return <button ref={ref} type="button" title={label} aria-label={label} {...rest} />;
}
