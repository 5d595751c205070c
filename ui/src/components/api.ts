import { invoke } from "../bridge";

// The shared components' wrapper: passes the command's result or error text unchanged.

/** An outside address, handed to the system's opener. */
export const openExternal = (url: string) => invoke<null>("open_external", { url });
