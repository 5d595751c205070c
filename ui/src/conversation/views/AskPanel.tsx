// A one-line question about something on the screen (a diff, some output), put to the
// project's main conversation with that thing attached; the answer shows above the box.
import { useEffect, useRef, useState } from "react";
import { CircleHelp, Send } from "lucide-react";
import { useTexts } from "../../i18n";
import { mainConversation, useConversation } from "../model/controller";
import { Stream } from "./Stream";
import { IconButton } from "../../components/IconButton";
import "./AskPanel.css";
import { quietly } from "../../quietly";

/** The message sent: the question, then the context in a fenced block. */
export function askMessage(question: string, what: string, context: string): string {
  return `${question}\n\n---\nContexte — ${what} :\n\n\`\`\`\n${context}\n\`\`\``;
}

export function AskPanel({
  projectId,
  context,
  what,
  placeholder,
}: {
  projectId: string;
  context: string;
  what: string;
  placeholder?: string;
}) {
  const t = useTexts();
  const conv = useConversation("main", projectId);
  const [text, setText] = useState("");
  const [from, setFrom] = useState<number | null>(null);
  const list = useRef<HTMLDivElement>(null);

  const send = () => {
    const question = text.trim();
    if (!question || conv.status === "starting") return;
    setText("");
    setFrom(mainConversation.get().entries.length);
    (async () => {
      await mainConversation.start(projectId).catch(quietly("a start that fails says so in the conversation"));
      await mainConversation.prompt(askMessage(question, what, context), { echoText: question });
    })().catch(quietly("a refused prompt says so in the conversation"));
  };

  const shown = from === null ? [] : conv.entries.slice(from);
  useEffect(() => {
    const el = list.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [shown.length, conv.entries]);

  return (
    <div className="ask-panel" data-testid="ask-panel">
      {from !== null && (
        <div className="ask-answer" ref={list}>
          <Stream entries={shown} projectId={projectId} />
        </div>
      )}
      <div className="ask-box">
        <CircleHelp size={14} className="ask-icon" />
        <input
          className="ask-input"
          value={text}
          placeholder={placeholder ?? t("ask.placeholder")}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.shiftKey) {
              e.preventDefault();
              send();
            }
          }}
        />
        <IconButton className="icon" label={t("conversation.send")} disabled={!text.trim() || conv.status === "starting"} onClick={send}>
          <Send size={13} />
        </IconButton>
      </div>
    </div>
  );
}
