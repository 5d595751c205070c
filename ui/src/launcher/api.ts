import { invoke, listen } from "../bridge";
import type { IconInfo } from "./model";

// The launcher's wrappers for the project icon commands: each answers the icon as it stands
// after the command, or the command's error text, unchanged.
export const iconApi = {
  read: (projectId: string) => invoke<IconInfo>("project_icon", { projectId }),
  pick: (projectId: string) => invoke<IconInfo>("project_pick_icon", { projectId }),
  clear: (projectId: string) => invoke<IconInfo>("project_clear_icon", { projectId }),
};

/** A store file that could not be read this run, and the copy kept of it. */
export interface SetAsideFile {
  file: string;
  copy: string;
  problem: string;
}

// The copies of unreadable stores kept during this run: listed, announced as they are kept, and
// shown in the file manager (only such a copy).
export const setAsideApi = {
  list: () => invoke<SetAsideFile[]>("set_aside_files"),
  reveal: (copy: string) => invoke<null>("reveal_set_aside_file", { copy }),
  onKept: (handler: (file: SetAsideFile) => void) => listen<SetAsideFile>("stores://set-aside", (ev) => handler(ev.payload)),
};
