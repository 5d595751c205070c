// The back-end commands behind the notes (a document tab reads its file, and the threads dock
// the conversations, through the conversation's commands). Each wrapper passes the command's
// answer or error text unchanged.
import { invoke } from "../bridge";

export const notesApi = {
  readNotes: (projectId: string) => invoke<string>("read_notes", { id: projectId }),
  writeNotes: (projectId: string, content: string) => invoke<null>("write_notes", { id: projectId, content }),
};
