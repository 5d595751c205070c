import { invoke } from "../bridge";

// The stores' wrappers for the preference, project settings and picture commands: each passes
// the command's result or error text unchanged; the stores check the answers.
export const prefsApi = {
  read: () => invoke<Record<string, string>>("prefs_read"),
  /** Answers the whole map after the change. */
  write: (key: string, value: string) => invoke<Record<string, string>>("prefs_write", { key, value }),
};

export type Settings = Record<string, string>;

/** A project's settings, read by its dialog, the workspace and the links (`browser`). */
export const projectSettingsApi = {
  read: (projectId: string) => invoke<Settings>("settings_read", { projectId }),
  write: (projectId: string, key: string, value: string) => invoke<null>("settings_write", { projectId, key, value }),
};

/** The user's picture: a data URL, or null for none. */
export const avatarApi = {
  read: () => invoke<string | null>("avatar_read"),
  /** The back end's dialog; a cancelled one answers the unchanged picture. */
  pick: () => invoke<string | null>("avatar_pick"),
  clear: () => invoke<null>("avatar_clear"),
};
