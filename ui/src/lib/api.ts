// The commands the shared helpers ask: a project's link setting, the two ways of opening an
// address, and the lists a reference can name. Each passes the command's result or error text
// unchanged; the project registry's own commands are in projectApi.ts.
import { invoke } from "../bridge";

export const linkApi = {
  settings: (projectId: string) => invoke<Record<string, unknown> | null>("settings_read", { projectId }),
  openExternal: (url: string) => invoke<null>("open_external", { url }),
  openPreview: (url: string, title: string, projectId: string) => invoke<null>("open_preview", { url, title, projectId }),
};

// Answers are read defensively by the caller: anything but a list counts as none.
export const referenceApi = {
  tasks: (projectId: string) => invoke<unknown>("tasks_list", { projectId }),
  conversations: (projectId: string) => invoke<unknown>("conversations_list", { projectId }),
};
