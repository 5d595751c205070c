// The commands of voice annotation over a shown page, its shots and the resolution of captures
// (the captures themselves are the board's, the page's navigation the preview window's, the
// words the conversation's dictation). Each passes the command's result or error text unchanged.
import { invoke, listenWithDisposer } from "../../bridge";
import { nowStamp, type Task } from "../../tasks/model";
import { onPageAnnotate, type AnnotatePayload } from "../api";
import type { Rect } from "./model";
import { pagePart } from "../../pageState";

export type { AnnotatePayload };

export const annotationApi = {
  annotate: (label: string, on: boolean) => invoke<null>("preview_annotate", { label, on }),
  focus: (label: string) => invoke<null>("preview_focus", { label }),
  level: (label: string, level: number) => invoke<null>("preview_level", { label, level }),
  pins: (label: string, pins: string, visible: boolean) => invoke<null>("preview_pins", { label, pins, visible }),
  reveal: (label: string, selector: string) => invoke<null>("preview_reveal", { label, selector }),
  shot: (label: string, projectId: string, stamp: string, r: Rect) =>
    invoke<string>("preview_shot", { label, projectId, stamp, x: r.x, y: r.y, width: r.width, height: r.height }),
  thumbnail: (projectId: string, path: string) => invoke<string>("capture_shot", { projectId, path }),
  /** Removes the shot of a remark that stored nothing; a shot that a capture or task names stays. */
  discardShot: (projectId: string, path: string) => invoke<null>("capture_shot_discard", { projectId, path }),
  resolve: (projectId: string, items: Array<[string, string]>, page: string) =>
    invoke<Task[]>("captures_resolve", { projectId, items, page, stamp: nowStamp() }),
};

/** The shown page's reports that are records (any other payload is dropped). */
export const onAnnotate = (fn: (payload: AnnotatePayload) => void) =>
  listenWithDisposer(
    onPageAnnotate((payload) => {
      if (payload && typeof payload === "object") fn(payload);
    }),
  );

// Each shot is read once per page, whatever the project or the window's life.
const pageThumbs = pagePart(() => new Map<string, Promise<string | null>>());

export function thumbnail(projectId: string, path: string): Promise<string | null> {
  const thumbs = pageThumbs();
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
