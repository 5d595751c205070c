// The project's first agent conversation in one tab, made when the project has none yet: what
// the conversations mode shows while it has a single frame.
import { useCallback, useEffect, useState } from "react";
import { invoke } from "../bridge";
import { AgentTab } from "./AgentTab";
import type { ConversationRecord } from "./records";

let made = 0;
const newId = () => `c${Date.now().toString(36)}${(made++).toString(36)}`;

export function FirstConversation({ projectId }: { projectId: string }) {
  const [record, setRecord] = useState<ConversationRecord | null>(null);

  useEffect(() => {
    let alive = true;
    setRecord(null);
    invoke<ConversationRecord[]>("conversations_list", { projectId })
      .then((list) => (Array.isArray(list) ? list : []))
      .catch(() => [] as ConversationRecord[])
      .then((list) => {
        if (!alive) return;
        const first = list.find((c) => !c.kind);
        if (first) {
          setRecord({ ...first, pending: false });
          return;
        }
        const id = newId();
        const fresh: ConversationRecord = { id, title: "Untitled", pane: id, pending: false, color: "", kind: "", doc: "", parent: "" };
        setRecord(fresh);
        invoke("conversation_create", { projectId, id, title: "Untitled", after: null, pane: null, pending: false }).catch(() => {});
      });
    return () => {
      alive = false;
    };
  }, [projectId]);

  const rename = useCallback(
    (title: string) => {
      setRecord((r) => (r ? { ...r, title: title.trim() } : r));
      if (record) invoke("conversation_rename", { projectId, id: record.id, title }).catch(() => {});
    },
    [projectId, record],
  );

  if (!record) return null;
  return <AgentTab projectId={projectId} conversation={record} visible onRename={rename} />;
}
