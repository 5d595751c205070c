// The service, run and environment-file commands. Each wrapper passes the command's result or
// error text unchanged.
import { invoke, listen, listenWithDisposer } from "../bridge";

export type Kind = "service" | "build" | "check";

export interface Service {
  id: string;
  name: string;
  dir: string;
  command: string;
  port: number | null;
  description: string;
  kind: Kind;
  locks: string[];
}

export interface ServiceStatus {
  id: string;
  running: boolean;
  pid: number | null;
  startedAt: number | null;
  lastExit: number | null;
  ready: boolean | null;
  detectedPort: number | null;
  /** The port answers, but another program holds it. */
  portTaken?: boolean;
  /** Its keeper was killed from outside: its processes run on, and Stop ends them. */
  holderLost?: boolean;
  /** A start waiting in the back end for a lock that another service holds. */
  waiting?: StartOutcome;
}

export interface StartOutcome {
  outcome: "started" | "alreadyRunning" | "blocked";
  lock?: string;
  by_id?: string;
  byName?: string;
  since?: number;
}

export interface RunRecord {
  id: string;
  name: string;
  running: boolean;
  code: number | null;
}

export interface EnvFile {
  name: string;
  entries: number;
  tracked: boolean;
}

export const servicesApi = {
  read: (projectId: string) => invoke<Service[]>("services_read", { projectId }),
  write: (projectId: string, services: Service[]) => invoke<null>("services_write", { projectId, services }),
  status: (projectId: string, services: Service[]) => invoke<ServiceStatus[]>("services_status", { projectId, services }),
  installPlan: (projectId: string, service: Service) => invoke<Service | null>("service_install_plan", { projectId, service }),
  analyze: (projectId: string) => invoke<Service[]>("services_analyze", { projectId }),
  start: (projectId: string, service: Service) => invoke<StartOutcome>("service_start", { projectId, service }),
  stop: (projectId: string, serviceId: string) => invoke<null>("service_stop", { projectId, serviceId }),
  logs: (projectId: string, serviceId: string) => invoke<string[]>("service_logs", { projectId, serviceId }),
  runs: (projectId: string) => invoke<RunRecord[]>("runs_list", { projectId }),
};

export const onServiceEnded = (fn: () => void) => listenWithDisposer(listen("service://ended", () => fn()));

export const envApi = {
  files: (projectId: string, dir: string) => invoke<EnvFile[]>("env_files", { projectId, dir }),
  read: (projectId: string, dir: string, name: string) => invoke<string>("env_read", { projectId, dir, name }),
  write: (projectId: string, dir: string, name: string, content: string) => invoke<null>("env_write", { projectId, dir, name, content }),
};
