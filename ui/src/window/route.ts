// What a window shows and keeps across reloads: its route from the label and address, the
// stored mode and layout, and its native title.
import { translate } from "../i18n";

export const PRODUCT = "pellow-marsk";

export type WindowRoute =
  | { kind: "launcher" }
  | { kind: "project"; projectId: string }
  | { kind: "preview"; target: string; title: string; projectId: string };

export type Mode = "conversations" | "board";

/** What a window shows, from its label and the query of its address. */
export function routeFrom(label: string, search: string): WindowRoute {
  const q = new URLSearchParams(search);
  if (label.startsWith("preview")) {
    return {
      kind: "preview",
      target: q.get("preview") ?? "",
      title: q.get("title") || translate("preview.defaultTitle"),
      projectId: q.get("project") ?? "",
    };
  }
  if (label.startsWith("project:")) return { kind: "project", projectId: label.slice("project:".length) };
  const project = q.get("project");
  if (project) return { kind: "project", projectId: project };
  return { kind: "launcher" };
}

/** The address to put in place of the current one, so that a reload shows the same view. */
export function addressFor(pathname: string, projectId: string | null): string {
  return projectId === null ? pathname : `${pathname}?project=${encodeURIComponent(projectId)}`;
}

/** Replaces the current history entry; no entry is added. */
export function rewriteAddress(projectId: string | null): void {
  try {
    history.replaceState(history.state, "", addressFor(location.pathname, projectId));
  } catch {
    // The view still switches; only a reload would show the previous one.
  }
}

/** The native window title for the shown name and the number of tasks waiting. */
export function windowTitle(name: string, waiting: number): string {
  if (name === PRODUCT) return translate("app.windowProjects");
  return `${name}${waiting > 0 ? ` (${waiting})` : ""} — ${PRODUCT}`;
}

export function storedMode(projectId: string): Mode {
  try {
    return localStorage.getItem(`mode:${projectId}`) === "board" ? "board" : "conversations";
  } catch {
    return "conversations";
  }
}

export function storeMode(projectId: string, mode: Mode): void {
  try {
    localStorage.setItem(`mode:${projectId}`, mode);
  } catch {
    // The mode still applies until the page reloads.
  }
}

/** Forgets the stored pane sizes and conversation column weights; everything else stays. */
export function clearLayout(storage: Storage = localStorage): void {
  const doomed: string[] = [];
  for (let i = 0; i < storage.length; i++) {
    const key = storage.key(i);
    if (key !== null && (key.startsWith("split:") || key === "conv:weights")) doomed.push(key);
  }
  for (const key of doomed) storage.removeItem(key);
}

export const page = {
  reload: () => location.reload(),
};

/** Reset the layout: the route survives the reload through the label or the address. */
export function resetLayout(): void {
  try {
    clearLayout();
  } catch {
    // Nothing stored can be removed; reloading still redraws the page.
  }
  page.reload();
}

/** Ctrl+Shift+N without Alt, by key code or by key. */
export function isNewWindowKey(e: Pick<KeyboardEvent, "ctrlKey" | "shiftKey" | "altKey" | "code" | "key">): boolean {
  return e.ctrlKey && e.shiftKey && !e.altKey && (e.code === "KeyN" || e.key.toLowerCase() === "n");
}
