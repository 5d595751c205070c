import { currentWindowLabel, invoke, listen } from "../bridge";

// The wrappers for the native shell's own window and process commands and events, and the crash
// report, used by the frame and by the views alike: each passes the command's result or error
// text unchanged.

/** A file drag from the system over this web view; positions are in physical pixels. */
export interface DragDropEvent {
  type: "enter" | "over" | "leave" | "drop";
  position: { x: number; y: number };
  /** Absolute paths of the dragged files; empty on "leave". */
  paths: string[];
}

/** The current window, through the shell's own window commands. */
export const currentWindow = {
  label: currentWindowLabel,
  setTitle: (title: string) => invoke<null>("plugin:window|set_title", { title }),
  minimize: () => invoke<null>("plugin:window|minimize"),
  toggleMaximize: () => invoke<null>("plugin:window|toggle_maximize"),
  close: () => invoke<null>("plugin:window|close"),
  startDragging: () => invoke<null>("plugin:window|start_dragging"),
  isMaximized: () => invoke<boolean>("plugin:window|is_maximized"),
  /** Resize notices are sent to this window only. */
  onResized: (handler: (size: { width: number; height: number }) => void) =>
    listen<{ width: number; height: number }>("window://resized", (ev) => handler(ev.payload)),
  /** Files dragged over this window from the system, and dropped on it. */
  onDragDrop: (handler: (e: DragDropEvent) => void) => listen<DragDropEvent>("webview://drag-drop", (ev) => handler(ev.payload)),
};

export function restartApp(): Promise<null> {
  return invoke<null>("plugin:process|restart");
}

/** A rendering error for the program's log, under this window's label. */
export function reportBootError(message: string): Promise<null> {
  return invoke<null>("report_boot_error", { label: currentWindowLabel() || "?", message });
}
