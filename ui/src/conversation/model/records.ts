// A conversation as the project's list holds it (`conversations_list`).
export interface ConversationRecord {
  id: string;
  title: string;
  /** Frame key; empty means the conversation's own id. */
  pane: string;
  pending: boolean;
  color: string;
  /** "" for an agent conversation, else "notes" or "doc". */
  kind: string;
  doc: string;
  parent: string;
}
