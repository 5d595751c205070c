// The commands the whole page shares: the project registry and the windows a project opens in,
// and the two ways of opening an address (links are followed from views at every level, and
// lib/links.ts chooses between them). Each passes the command's result or error text unchanged.
import { currentWindowLabel, invoke } from "../bridge";

/** A project record as the registry answers it; the views read the fields they need. */
export interface Project {
  id: string;
  name: string;
  path?: string;
  [field: string]: unknown;
}

export const projectApi = {
  listProjects: () => invoke<Project[]>("list_projects"),
  getProject: (id: string) => invoke<Project>("get_project", { id }),
  /** The native folder dialog, titled in the page's language. */
  pickProject: (title: string) => invoke<Project | null>("pick_project", { title }),
  setStatus: (id: string, status: string) => invoke<Project[]>("set_project_status", { id, status }),
  setGroup: (id: string, group: string) => invoke<Project[]>("set_project_group", { id, group }),
  renameGroup: (from: string, to: string) => invoke<Project[]>("rename_project_group", { from, to }),
  rename: (id: string, name: string) => invoke<Project[]>("rename_project", { id, name }),
  forget: (id: string) => invoke<Project[]>("forget_project", { id }),
  openProject: (id: string) =>
    invoke<{ focusedElsewhere: boolean; project: Project | null }>("open_project", { id, currentLabel: currentWindowLabel() }),
  releaseProject: () => invoke<null>("release_project", { currentLabel: currentWindowLabel() }),
  openProjectInNewWindow: (id: string) => invoke<unknown>("open_project_in_new_window", { id, currentLabel: currentWindowLabel() }),
  newWindow: () => invoke<null>("new_window"),
  revealInExplorer: (id: string) => invoke<null>("reveal_in_explorer", { id }),
};

export const linkApi = {
  /** An outside address, handed to the system's opener. */
  openExternal: (url: string) => invoke<null>("open_external", { url }),
  /** A tab of the project's preview window. */
  openPreview: (url: string, title: string, projectId: string) => invoke<null>("open_preview", { url, title, projectId }),
};
