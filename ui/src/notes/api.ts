// The back-end commands behind the notes, the document tabs and the threads dock. Each wrapper
// passes the command's answer or error text unchanged.
import { invoke } from "../bridge";
import type { ConversationRecord } from "../conversation/records";

export interface DocumentText {
  path: string;
  name: string;
  text: string;
}

export const notesApi = {
  readDocument: (projectId: string, path: string) => invoke<DocumentText>("document_read", { projectId, path }),
  readNotes: (projectId: string) => invoke<string>("read_notes", { id: projectId }),
  writeNotes: (projectId: string, content: string) => invoke<null>("write_notes", { id: projectId, content }),
  writeAttachment: (projectId: string, name: string, bytes: number[]) => invoke<string>("attachment_write", { projectId, name, bytes }),
  /** The project's conversations, whose agent threads the dock weighs. */
  threads: (projectId: string) => invoke<ConversationRecord[]>("conversations_list", { projectId }),
};
