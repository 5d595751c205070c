// The commands of the settings, About and Technique dialogs. Each passes the command's result
// or error text unchanged.
import { invoke, listen } from "../bridge";

export type Settings = Record<string, string>;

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
}

export interface Domain {
  id: string;
  name: string;
  paths: string[];
  note: string;
  budget: number;
  memory: string;
  size: number;
}

/** An update the shell's updater found, named by its resource id until installed. */
export interface UpdateOffer {
  rid: number;
  version: string;
  currentVersion: string;
  date: string | null;
  body: string | null;
  rawJson: unknown;
}

export const SPEECH_KEY = "deepinfra";

export const settingsApi = {
  read: (projectId: string) => invoke<Settings>("settings_read", { projectId }),
  write: (projectId: string, key: string, value: string) => invoke<null>("settings_write", { projectId, key, value }),
  secretPresent: (projectId: string, name: string) => invoke<boolean>("secret_present", { projectId, name }),
  secretSet: (projectId: string, name: string, value: string) => invoke<null>("secret_set", { projectId, name, value }),
  secretClear: (projectId: string, name: string) => invoke<null>("secret_clear", { projectId, name }),
  about: () => invoke<AboutReport>("about"),
  situation: (projectId: string) => invoke<string>("situation", { projectId }),
  domains: (projectId: string) => invoke<Domain[]>("domains_read", { projectId }),
};

export type DownloadEvent =
  | { event: "Started"; data: { contentLength?: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished"; data?: unknown };

/** A download's progress, tagged with the offer it belongs to. */
export type DownloadProgress = { rid: number } & DownloadEvent;

// The shell's self-updater. Progress goes to the window that asked for the download.
export const updaterApi = {
  check: () => invoke<UpdateOffer | null>("plugin:updater|check"),
  downloadAndInstall: (rid: number) => invoke<null>("plugin:updater|download_and_install", { rid }),
  onProgress: (fn: (p: DownloadProgress) => void) => listen<DownloadProgress>("updater://progress", (ev) => fn(ev.payload)),
  /** Every window hears of a refused package: that version is offered no more in this run. */
  onRefused: (fn: (r: { version: string; error: string }) => void) =>
    listen<{ version: string; error: string }>("updater://refused", (ev) => fn(ev.payload)),
};
