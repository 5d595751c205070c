// The plan and usage commands (the agent's sessions are read through the session picker's
// commands). Each passes the command's result or error text unchanged.
import { invoke } from "../bridge";
import { onAgentEvent } from "../conversation/model/api";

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

export const usageApi = {
  plan: () => invoke<PlanReport>("plan_read"),
  usage: (projectId: string) => invoke<UsageSummary>("usage_read", { projectId }),
  onTurnEnd: (fn: () => void) => onAgentEvent("acp://turn-end", () => fn()),
};
