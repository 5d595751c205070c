// The plan, usage and session commands. Each passes the command's result or error text unchanged.
import { invoke, listen, listenWithDisposer } from "../bridge";
import type { Entry } from "../conversation/controller";

export interface Limit {
  kind: string;
  group: string;
  percent: number;
  severity: string;
  resetsAt: string;
  scope: string | null;
}

export interface PlanReport {
  tier: string;
  limits: Limit[];
  unavailable: string | null;
}

export interface Figures {
  messages: number;
  input: number;
  cacheWrite: number;
  cacheRead: number;
  output: number;
  cost: number;
  costUncached: number;
  partial: boolean;
}

export interface UsageRow extends Figures {
  name: string;
}

export interface UsageSummary {
  total: Figures;
  byModel: UsageRow[];
  bySource: UsageRow[];
  byTool: UsageRow[];
  bySession: UsageRow[];
  sessions: number;
  sidechains: number;
  unpriced: string[];
}

export interface SessionSummary {
  id: string;
  title: string;
  preview: string;
  started: string;
  origin: string;
  kind?: string;
}

export const usageApi = {
  plan: () => invoke<PlanReport>("plan_read"),
  usage: (projectId: string) => invoke<UsageSummary>("usage_read", { projectId }),
  sessions: (projectId: string) => invoke<SessionSummary[]>("sessions_list", { projectId }),
  tail: (projectId: string, sessionId: string) => invoke<Entry[]>("session_tail", { projectId, sessionId, limit: 200 }),
  onTurnEnd: (fn: () => void) => listenWithDisposer(listen("acp://turn-end", () => fn())),
};
