import { invoke } from "../bridge";
import type { IconInfo } from "./model";

// The launcher's wrappers for the project icon commands: each answers the icon as it stands
// after the command, or the command's error text, unchanged.
export const iconApi = {
  read: (projectId: string) => invoke<IconInfo>("project_icon", { projectId }),
  pick: (projectId: string) => invoke<IconInfo>("project_pick_icon", { projectId }),
  clear: (projectId: string) => invoke<IconInfo>("project_clear_icon", { projectId }),
};
