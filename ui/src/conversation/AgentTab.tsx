// One agent conversation shown in a tab: stream, banners, composer and knobs.
import type { ConversationRecord } from "./records";
import { Conversation } from "./Conversation";

export interface AgentTabProps {
  projectId: string;
  conversation: ConversationRecord;
  /** Only the frame's active tab is visible; hidden tabs stay mounted. */
  visible: boolean;
  onRename: (title: string) => void;
}

export function AgentTab({ projectId, conversation, visible }: AgentTabProps) {
  return (
    <div style={{ display: visible ? "contents" : "none" }}>
      <Conversation projectId={projectId} id={conversation.id} />
    </div>
  );
}
