// The project's main conversation as the workshop shows it: the stream, the pending
// permission with its choices, and a message box. The full conversation tab replaces it
// when the conversation views land.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { errorText, mainConversation, useConversation } from "../conversation/controller";
import { Stream } from "../conversation/Stream";

export function MainConversationView({ projectId }: { projectId: string }) {
  const conv = useConversation("main");
  const [text, setText] = useState("");
  const [error, setError] = useState<string | null>(null);
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    mainConversation.start(projectId).catch(() => {});
  }, [projectId]);
  useLayoutEffect(() => {
    const el = box.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [conv.entries.length]);
  const send = () => {
    const value = text.trim();
    if (!value) return;
    setText("");
    setError(null);
    mainConversation
      .start(projectId)
      .then(() => mainConversation.prompt(value))
      .catch((e) => setError(errorText(e)));
  };
  const options = conv.permission?.params?.options ?? [];
  return (
    <div className="mc-root" data-testid="main-conversation">
      <div className="mc-stream" ref={box}>
        <Stream entries={conv.entries} projectId={projectId} />
        {conv.queued.map((q, i) => (
          <div key={i} className="mc-queued">
            {q}
          </div>
        ))}
      </div>
      {conv.permission && (
        <div className="mc-permission">
          <span>{conv.permission.params?.toolCall?.title ?? ""}</span>
          {options.map((o) => (
            <button key={o.optionId} type="button" className="btn sm" onClick={() => mainConversation.answerPermission(o.optionId)}>
              {o.name}
            </button>
          ))}
          <button type="button" className="btn sm ghost" onClick={() => mainConversation.answerPermission(null)}>
            ✕
          </button>
        </div>
      )}
      {(error ?? conv.error) && <div className="mc-error">{error ?? conv.error}</div>}
      <textarea
        className="mc-input"
        rows={3}
        value={text}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter" && !e.shiftKey) {
            e.preventDefault();
            send();
          }
        }}
      />
    </div>
  );
}
