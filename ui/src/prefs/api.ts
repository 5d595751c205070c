import { invoke } from "../bridge";

// The onboarding's wrapper: passes the command's result unchanged.

/** The program's version and the checks of the agent program and Node; never fails. */
export const about = () => invoke<unknown>("about");
