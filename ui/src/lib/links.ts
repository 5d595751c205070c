// Web links the way the project wants them opened, and how they are found in text.
import { projectSettingsApi } from "../stores/api";
import { linkApi } from "./api";
export { webLinkPattern } from "./webLinks";

/**
 * Opens an address in the system browser when the project's `browser` setting is "external",
 * else in a tab of the project's preview window. Settings that cannot be read count as none.
 */
export async function openLink(projectId: string, url: string, title?: string): Promise<void> {
  let settings: Record<string, unknown> | null = null;
  try {
    settings = await projectSettingsApi.read(projectId);
  } catch {
    settings = null;
  }
  if (settings && settings.browser === "external") await linkApi.openExternal(url);
  else await linkApi.openPreview(url, title || url, projectId);
}
