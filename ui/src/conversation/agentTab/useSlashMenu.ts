// The composer's slash menu: the commands matching what is typed, the highlighted one, and the
// keys that move, take or dismiss it.
import { useCallback, useEffect, useMemo, useRef, useState, type RefObject } from "react";
import type { ComposerHandle } from "../composer/Composer";
import { slashSuggestions } from "../model/slash";
import type { AgentCommand } from "../model/state";
import { TAB_COMMANDS } from "../model/tab";

export function useSlashMenu(editor: RefObject<ComposerHandle | null>, commands: AgentCommand[]) {
  const list = useRef<HTMLDivElement>(null);
  const [typed, setTyped] = useState("");
  const [slashAt, setSlashAt] = useState(0);
  const [dismissed, setDismissed] = useState(false);

  const suggestions = useMemo(() => (dismissed ? [] : slashSuggestions(typed, TAB_COMMANDS, commands)), [dismissed, typed, commands]);
  const highlighted = suggestions.length ? Math.min(slashAt, suggestions.length - 1) : 0;

  useEffect(() => {
    list.current?.querySelector(".at-slash-item.on")?.scrollIntoView?.({ block: "nearest" });
  }, [highlighted, suggestions.length]);

  const take = useCallback(
    (name: string) => {
      editor.current?.setText(name + " ");
      editor.current?.focus();
    },
    [editor],
  );

  const state = useRef({ suggestions, highlighted, typed });
  state.current = { suggestions, highlighted, typed };
  const onKey = useCallback(
    (e: KeyboardEvent) => {
      const { suggestions: items, highlighted: at, typed: text } = state.current;
      if (!items.length) return false;
      if (e.key === "ArrowDown" || e.key === "ArrowUp") {
        const step = e.key === "ArrowDown" ? 1 : -1;
        setSlashAt((at + step + items.length) % items.length);
        return true;
      }
      if (e.key === "Enter" || e.key === "Tab") {
        if (e.shiftKey && e.key === "Enter") return false;
        // A command typed whole runs on this Enter: there is nothing left to complete.
        if (e.key === "Enter" && items.some((c) => c.name === text.trim())) return false;
        take(items[at].name);
        return true;
      }
      if (e.key === "Escape") {
        setDismissed(true);
        return true;
      }
      return false;
    },
    [take],
  );

  const onText = useCallback((text: string) => {
    setTyped(text);
    setDismissed(false);
    setSlashAt(0);
  }, []);

  return { list, typed, suggestions, highlighted, setSlashAt, take, onKey, onText };
}
