// The commands of voice annotation, captures and their resolution. Each passes the command's
// result or error text unchanged.
import { invoke, listen, listenWithDisposer } from "../../bridge";
import { nowStamp, type Task } from "../../tasks/model";
import type { Capture, Rect } from "./model";

export interface CaptureInput {
  text: string;
  url: string;
  service: string;
  spot: string;
  data: string;
  shot: string;
  task: string;
}

export const annotationApi = {
  annotate: (label: string, on: boolean) => invoke<null>("preview_annotate", { label, on }),
  focus: (label: string) => invoke<null>("preview_focus", { label }),
  level: (label: string, level: number) => invoke<null>("preview_level", { label, level }),
  pins: (label: string, pins: string, visible: boolean) => invoke<null>("preview_pins", { label, pins, visible }),
  reveal: (label: string, selector: string) => invoke<null>("preview_reveal", { label, selector }),
  navigate: (label: string, url: string) => invoke<null>("preview_navigate", { label, url }),
  tabTitle: (label: string, id: string, title: string) => invoke<null>("preview_tab_title", { label, id, title }),
  shot: (label: string, projectId: string, stamp: string, r: Rect) =>
    invoke<string>("preview_shot", { label, projectId, stamp, x: r.x, y: r.y, width: r.width, height: r.height }),
  transcribe: (projectId: string, audio: Uint8Array, mime: string) =>
    invoke<string>("voice_transcribe", { projectId, audio: Array.from(audio), mime }),
  /** Answers the stamp stored, which may carry " (2)" when the stamp was taken. */
  createCapture: (projectId: string, capture: CaptureInput, stamp: string) =>
    invoke<string | null>("capture_create", { projectId, capture, stamp }),
  captures: (projectId: string) => invoke<Capture[]>("captures_list", { projectId }),
  deleteCapture: (projectId: string, stamp: string) => invoke<null>("capture_delete", { projectId, stamp }),
  thumbnail: (projectId: string, path: string) => invoke<string>("capture_shot", { projectId, path }),
  /** Removes the shot of a remark that stored nothing; a shot that a capture or task names stays. */
  discardShot: (projectId: string, path: string) => invoke<null>("capture_shot_discard", { projectId, path }),
  resolve: (projectId: string, items: Array<[string, string]>, page: string) =>
    invoke<Task[]>("captures_resolve", { projectId, items, page, stamp: nowStamp() }),
};

export interface AnnotatePayload {
  project?: unknown;
  tab?: unknown;
  phase?: unknown;
  [key: string]: unknown;
}

export const onAnnotate = (fn: (payload: AnnotatePayload) => void) =>
  listenWithDisposer(
    listen<AnnotatePayload>("preview://annotate", (ev) => {
      if (ev.payload && typeof ev.payload === "object") fn(ev.payload);
    }),
  );

// Each shot is read once per page, whatever the project or the window's life.
const thumbs = new Map<string, Promise<string | null>>();

export function thumbnail(projectId: string, path: string): Promise<string | null> {
  let p = thumbs.get(path);
  if (!p) {
    p = annotationApi.thumbnail(projectId, path).then(
      (url) => (typeof url === "string" && url ? url : null),
      () => null,
    );
    thumbs.set(path, p);
  }
  return p;
}

export function resetThumbnailsForTests(): void {
  thumbs.clear();
}
