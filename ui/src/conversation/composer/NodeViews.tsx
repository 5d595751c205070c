// What the composer's nodes draw: a reference pill that opens what it names, and the card of a
// stored text with its size, a way to put the text back and a remove button.
import { FileText, Undo2, X } from "lucide-react";
import { useTexts } from "../../i18n";
import { readReference } from "../../lib/references";
import { emitOpenConversation, emitOpenTask } from "../../lib/signals";
import { Ref } from "../views/Pills";
import { displayName } from "../model/refs";
import { IconButton } from "../../components/IconButton";

/** Opens what a reference names: a task or a conversation; other paths cannot be opened. */
export function openerOf(path: string): (() => void) | undefined {
  const ref = readReference(path);
  if (ref?.kind === "task") return () => emitOpenTask(ref.id);
  if (ref?.kind === "conversation") return () => emitOpenConversation(ref.id);
  return undefined;
}

export function RefView({ path, label, onRemove }: { path: string; label: string; onRemove: () => void }) {
  return <Ref path={path} label={label || undefined} onOpen={openerOf(path)} onRemove={onRemove} />;
}

export function BlobView({ path, body, onRemove, onExpand }: { path: string; body: string; onRemove: () => void; onExpand: () => void }) {
  const t = useTexts();
  const lines = body.split("\n").length;
  return (
    <span className="cmp-blob-card" title={path} data-testid="composer-blob">
      <FileText size={14} className="cmp-blob-icon" />
      <span className="cmp-blob-name">{displayName(path)}</span>
      <span className="cmp-blob-meta">
        {t("conversation.pasted")} · {t(lines === 1 ? "conversation.linesOne" : "conversation.lines", { n: lines })}
      </span>
      <IconButton className="cmp-blob-btn" label={t("conversation.expand")} onClick={onExpand}>
        <Undo2 size={12} />
      </IconButton>
      <IconButton className="cmp-blob-btn" label={t("common.remove")} onClick={onRemove}>
        <X size={12} />
      </IconButton>
    </span>
  );
}
