// Forks and runs reported by the back end, handled once per project window whatever its mode:
// a fork gets its one prompt and its parent's marker, a run its entry and, at its end, the
// notice to the agent that started it. Preview windows must not mount this.
import { useEffect } from "react";
import { conversationController, endRunEntry, launchFork, openForkEntry, openRunEntry } from "../conversation/model/controller";
import { onConversationsEvent, type ForkSpawned, type RunEnded, type RunStarted } from "./api";
import { runCode, runNotice } from "./layout";

export function handleFork(projectId: string, p: ForkSpawned): Promise<void> | null {
  if (!p || p.projectId !== projectId || typeof p.id !== "string" || typeof p.parent !== "string") return null;
  openForkEntry(projectId, p.parent, p.id, String(p.title ?? ""));
  return launchFork(p.parent, p.id, projectId, String(p.prompt ?? ""), String(p.brief ?? ""));
}

export function handleRunStarted(projectId: string, p: RunStarted): void {
  if (!p || p.projectId !== projectId || !p.conversation || typeof p.id !== "string") return;
  openRunEntry(projectId, p.conversation, p.id, String(p.name ?? ""));
}

export function handleRunEnded(projectId: string, p: RunEnded): void {
  if (!p || p.projectId !== projectId || !p.conversation || typeof p.id !== "string") return;
  const code = runCode(p.code);
  endRunEntry(projectId, p.conversation, p.id, code);
  if (p.notify === true) conversationController(p.conversation, projectId).notify(runNotice(String(p.name ?? ""), p.id, code));
}

export function useProjectRunsAndForks(projectId: string): void {
  useEffect(() => {
    const offs = [
      onConversationsEvent("forks://spawned", (p) => void handleFork(projectId, p)),
      onConversationsEvent("runs://started", (p) => handleRunStarted(projectId, p)),
      onConversationsEvent("runs://ended", (p) => handleRunEnded(projectId, p)),
    ];
    return () => offs.forEach((off) => off());
  }, [projectId]);
}
