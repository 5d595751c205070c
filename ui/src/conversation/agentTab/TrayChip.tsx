// One file of the attachment tray: its thumbnail or name; a press mentions it in the message,
// its menu copies the path or takes it off the tray.
import { AtSign, Copy, X } from "lucide-react";
import { IconButton } from "../../components/IconButton";
import { useMenu, type MenuEntry } from "../../components/Menu";
import { useTexts } from "../../i18n";
import { displayName } from "../model/refs";
import { quietly } from "../../quietly";

export function TrayChip({
  path,
  thumb,
  onMention,
  onDetach,
}: {
  path: string;
  thumb: string;
  onMention: () => void;
  onDetach: () => void;
}) {
  const t = useTexts();
  const entries: MenuEntry[] = [
    { label: t("conversation.mention"), icon: <AtSign size={13} />, onSelect: onMention },
    {
      label: t("conversation.copyPath"),
      icon: <Copy size={13} />,
      onSelect: () =>
        void navigator.clipboard
          ?.writeText(path)
          .catch(quietly("the clipboard refuses only a page without focus, and the person sees nothing was pasted")),
    },
    "separator",
    { label: t("conversation.detach"), icon: <X size={13} />, danger: true, onSelect: onDetach },
  ];
  const { open, menu } = useMenu(entries);
  return (
    <span className="at-chip" data-path={path} onContextMenu={open}>
      <button type="button" className="at-chip-main" title={`${path}\n\n${t("conversation.mentionHint")}`} onClick={onMention}>
        {thumb ? <img className="at-chip-thumb" src={thumb} alt="" /> : <span className="at-chip-name">{displayName(path)}</span>}
      </button>
      <IconButton className="at-chip-remove" label={t("conversation.detach")} onClick={onDetach}>
        <X size={10} />
      </IconButton>
      {menu}
    </span>
  );
}
