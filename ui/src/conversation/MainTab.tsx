// The project's main conversation in a conversation tab: what the conversations mode shows
// while it has no frames of tabs. Its title lives only as long as the view.
import { useState } from "react";
import { AgentTab } from "./AgentTab";
import type { ConversationRecord } from "./records";

const MAIN: ConversationRecord = { id: "main", title: "main", pane: "main", pending: false, color: "", kind: "", doc: "", parent: "" };

export function MainTab({ projectId }: { projectId: string }) {
  const [record, setRecord] = useState(MAIN);
  return <AgentTab projectId={projectId} conversation={record} visible onRename={(title) => setRecord((r) => ({ ...r, title: title.trim() }))} />;
}
