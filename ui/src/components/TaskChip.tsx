// The inline task reference. Until the task list cache is wired in, a chip shows its id as
// inline code, which is also how a chip looks while the list loads or when no task has the id.
export function TaskChip({ projectId, id }: { projectId: string; id: string }) {
  return (
    <code className="pm-md-code" data-task-chip={id} data-project={projectId}>
      {id}
    </code>
  );
}
