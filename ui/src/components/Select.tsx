import { Check, ChevronDown } from "lucide-react";
import { useMenu, type MenuEntry } from "./Menu";
import "./Select.css";

export interface SelectOption {
  value: string;
  name: string;
}

export function Select({
  value,
  options,
  onPick,
  title,
  className,
}: {
  value: string;
  options: SelectOption[];
  onPick: (value: string) => void;
  title?: string;
  className?: string;
}) {
  const entries: MenuEntry[] = options.map((o) => ({
    label: o.name,
    icon: o.value === value ? <Check size={12} strokeWidth={1.75} /> : <span className="pm-select-blank" />,
    onSelect: () => onPick(o.value),
  }));
  const { open, menu } = useMenu(entries, { anchor: true });
  const shown = options.find((o) => o.value === value)?.name ?? value;
  return (
    <>
      <button
        type="button"
        className={"pm-select" + (className ? ` ${className}` : "")}
        title={title}
        aria-haspopup="menu"
        onClick={open}
        onContextMenu={open}
      >
        <span className="pm-select-value">{shown}</span>
        <ChevronDown size={11} strokeWidth={1.75} />
      </button>
      {menu}
    </>
  );
}
