// The commands of the settings and Technique dialogs (the speech key, the situation) and the
// shell's updater. Each passes the command's result or error text unchanged.
import { invoke, listen } from "../bridge";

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
  secretPresent: (projectId: string, name: string) => invoke<boolean>("secret_present", { projectId, name }),
  secretSet: (projectId: string, name: string, value: string) => invoke<null>("secret_set", { projectId, name, value }),
  secretClear: (projectId: string, name: string) => invoke<null>("secret_clear", { projectId, name }),
  situation: (projectId: string) => invoke<string>("situation", { projectId }),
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
