import { invoke } from "../bridge";

// The onboarding's wrapper, which About's checks share: passes the command's result unchanged.

export interface ToolCheck {
  ok: boolean;
  detail: string;
  fix: string;
}

export interface AboutReport {
  version: string;
  claude: ToolCheck;
  node: ToolCheck;
  /** Where the agent's CLI finds its sign-in: `ok`, `via` (its kind) and `detail` (variable or file). */
  signin?: unknown;
  // The onboarding reads the answer field by field, as a record.
  [field: string]: unknown;
}

/** The program's version and the checks of the agent program and Node; never fails. */
export const about = () => invoke<AboutReport>("about");
