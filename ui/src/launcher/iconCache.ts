import { iconApi } from "./api";
import type { IconInfo } from "./model";
import { quietly } from "../quietly";

export function asIcon(answer: unknown): IconInfo {
  const a = (answer ?? {}) as { src?: unknown; custom?: unknown };
  return { src: typeof a.src === "string" && a.src !== "" ? a.src : null, custom: a.custom === true };
}

/**
 * The icons read by one launcher: a row that the filter hides and shows again takes its
 * icon from here instead of asking the back end on every keystroke.
 */
export class IconCache {
  private done = new Map<string, IconInfo>();
  private pending = new Map<string, Promise<IconInfo>>();

  known(id: string): IconInfo | undefined {
    return this.done.get(id);
  }

  set(id: string, info: IconInfo): void {
    this.done.set(id, info);
  }

  load(id: string): Promise<IconInfo> {
    let p = this.pending.get(id);
    if (!p) {
      p = iconApi.read(id).then(asIcon);
      p.then((info) => {
        if (!this.done.has(id)) this.done.set(id, info);
      }, quietly("the caller is told the failure by the same read"));
      this.pending.set(id, p);
    }
    return p;
  }
}
