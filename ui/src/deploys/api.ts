// The deploy commands of the panel, its picker and the project settings. Each passes the
// command's result or error text unchanged.
import { invoke } from "../bridge";

export interface Target {
  id: string;
  provider: string;
  name: string;
  project: string;
  team: string;
  branches: string[];
}

export interface Key {
  id: string;
  provider: string;
  label: string;
}

export interface Deployment {
  id: string;
  target: string;
  state: string;
  env: string;
  branch: string;
  commit: string;
  message: string;
  url: string;
  created: number | null;
}

export interface VercelProject {
  project: string;
  name: string;
  team: string;
  teamName: string;
}

export interface DeploysReport {
  list: Deployment[];
  errors: string[];
}

export const deploysApi = {
  read: (projectId: string) => invoke<Target[]>("deploys_read", { projectId }),
  write: (projectId: string, targets: Target[]) => invoke<Target[]>("deploys_write", { projectId, targets }),
  fetch: (projectId: string) => invoke<DeploysReport>("deploys_fetch", { projectId }),
  log: (projectId: string, targetId: string, deploymentId: string) => invoke<string>("deploy_log", { projectId, targetId, deploymentId }),
  keys: () => invoke<Key[]>("deploy_keys_list"),
  addKey: (provider: string, token: string) => invoke<Key[]>("deploy_key_add", { provider, token }),
  removeKey: (id: string) => invoke<Key[]>("deploy_key_remove", { id }),
  projects: (keyId: string) => invoke<VercelProject[]>("deploy_projects", { keyId }),
  branches: (keyId: string, project: string, team: string) => invoke<string[]>("deploy_branches", { keyId, project, team }),
};
