import { Columns3, PanelsTopLeft } from "lucide-react";
import { useTexts } from "../i18n";
import type { Mode } from "../window/route";
import { IconButton } from "../components/IconButton";
import "./ModeSwitch.css";

export function ModeSwitch({ mode, onChange }: { mode: Mode; onChange: (mode: Mode) => void }) {
  const t = useTexts();
  const option = (value: Mode, label: string, icon: React.ReactNode) => (
    <IconButton
      role="radio"
      aria-checked={mode === value}
      label={label}
      data-testid={`mode-${value}`}
      className={"ms-option" + (mode === value ? " current" : "")}
      onClick={() => onChange(value)}
    >
      {icon}
    </IconButton>
  );
  return (
    <div className="ms" role="radiogroup">
      {option("board", t("modes.board"), <PanelsTopLeft size={13} strokeWidth={1.75} />)}
      {option("conversations", t("modes.conversations"), <Columns3 size={13} strokeWidth={1.75} />)}
    </div>
  );
}
