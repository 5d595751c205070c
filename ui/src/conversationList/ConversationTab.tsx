// One tab of a conversation frame: the session picker while the tab is pending, the notes,
// a document, or the agent conversation itself.
import type { CSSProperties } from "react";
import { AgentTab } from "../conversation/agentTab/AgentTab";
import { Document } from "../notes/Document";
import { Notes } from "../notes/Notes";
import { SessionPicker } from "./picker/SessionPicker";
import type { ConversationRecord } from "../conversation/model/records";
import type { SessionSummary } from "./api";
import { colourOf } from "./layout";

export type TabChoice = { kind: "fresh" } | { kind: "notes" } | { kind: "resume"; session: SessionSummary };

export interface ConversationTabProps {
  projectId: string;
  conversation: ConversationRecord;
  visible: boolean;
  onRename: (title: string) => void;
  onChoose: (choice: TabChoice) => void;
}

export function ConversationTab({ projectId, conversation, visible, onRename, onChoose }: ConversationTabProps) {
  if (conversation.pending || conversation.kind === "notes" || conversation.kind === "doc") {
    return (
      <div className="cw-pane" style={visible ? undefined : { display: "none" }} data-conversation={conversation.id}>
        {conversation.pending ? (
          <SessionPicker
            projectId={projectId}
            onFresh={() => onChoose({ kind: "fresh" })}
            onNotes={() => onChoose({ kind: "notes" })}
            onResume={(session) => onChoose({ kind: "resume", session })}
          />
        ) : conversation.kind === "notes" ? (
          <Notes projectId={projectId} bare />
        ) : (
          <Document projectId={projectId} path={conversation.doc} />
        )}
      </div>
    );
  }
  const style = { "--convo": colourOf(conversation.color), ...(visible ? {} : { display: "none" }) } as CSSProperties;
  return (
    <div className="cw-pane" style={style} data-conversation={conversation.id}>
      <AgentTab projectId={projectId} conversation={conversation} visible={visible} onRename={onRename} />
    </div>
  );
}
