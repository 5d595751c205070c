// What a note can refer to: the project's tasks and conversations, and the filter of the "/" menu.
import { agentApi } from "../conversation/model/api";
import { taskCommands } from "../tasks/api";

export interface Candidate {
  path: string;
  label: string;
  kind: "task" | "conversation";
  hint?: string;
}

interface TaskLike {
  id: string;
  title?: string;
  state?: string;
}
interface ConversationLike {
  id: string;
  title?: string;
  kind?: string;
}

const listOf = <T>(p: Promise<unknown>): Promise<T[]> =>
  p.then(
    (v) => (Array.isArray(v) ? (v as T[]) : []),
    () => [],
  );

export async function referenceCandidates(projectId: string): Promise<Candidate[]> {
  const [tasks, conversations] = await Promise.all([
    listOf<TaskLike>(taskCommands.list(projectId)),
    listOf<ConversationLike>(agentApi.conversations(projectId)),
  ]);
  return [
    ...tasks.map((t) => ({
      path: `.pellow-marsk/tasks/${t.id}.md`,
      label: t.title || t.id,
      kind: "task" as const,
      hint: t.state,
    })),
    ...conversations
      .filter((c) => c.kind !== "notes")
      .map((c) => ({ path: `.pellow-marsk/logs/transcript-${c.id}.json`, label: c.title || c.id, kind: "conversation" as const })),
  ];
}

export function filterCandidates(candidates: Candidate[], query: string): Candidate[] {
  const q = query.trim().toLowerCase();
  if (!q) return candidates;
  const words = q.split(/\s+/);
  return candidates.filter((c) => {
    const label = c.label.toLowerCase();
    return words.every((w) => label.includes(w));
  });
}
