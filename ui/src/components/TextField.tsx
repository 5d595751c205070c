import type { InputHTMLAttributes, Ref } from "react";
import "./TextField.css";

export type TextFieldProps = Omit<InputHTMLAttributes<HTMLInputElement>, "value" | "onChange" | "aria-label" | "spellCheck"> & {
  value: string;
  /** The field's accessible name. */
  label: string;
  /** The whole text after each change. */
  onText: (text: string) => void;
  ref?: Ref<HTMLInputElement>;
};

/** The page's one-line text field, without the spelling check; each use sizes it through its own class. */
export function TextField({ value, label, onText, ref, ...rest }: TextFieldProps) {
  return (
    <input
      ref={ref}
      {...rest}
      data-pm-field=""
      value={value}
      aria-label={label}
      spellCheck={false}
      onChange={(e) => onText(e.target.value)}
    />
  );
}
