// The page's only way to the back end: the object that the native shell injects at
// document start as `window.__PM__`. No global type declares it, so no other file of the page
// reaches it (src/imports.test.ts refuses its name anywhere else). Commands are called by
// their snake_case name with one object of camelCase arguments; a failed command rejects
// with its error text.
import { quietly } from "./quietly";

export interface NativeBridge {
  label: string;
  /** The desktop's double-click time, in milliseconds. */
  doubleClickMs?: number;
  invoke(cmd: string, args: object): Promise<unknown>;
  listen(event: string, cb: (payload: unknown) => void): number;
  unlisten(id: number): void;
}

export interface BridgeEvent<T = unknown> {
  event: string;
  payload: T;
}

export type UnlistenFn = () => void;

export const BRIDGE_UNAVAILABLE = "bridge unavailable";

function native(): NativeBridge | undefined {
  return typeof window === "undefined" ? undefined : (window as Window & { __PM__?: NativeBridge }).__PM__;
}

/** How long two clicks may be apart to make a double click, as the desktop says (400 ms if unknown). */
export const doubleClickMs = () => native()?.doubleClickMs ?? 400;

export function invoke<T = unknown>(cmd: string, args: object = {}): Promise<T> {
  const pm = native();
  if (!pm) return Promise.reject(BRIDGE_UNAVAILABLE);
  try {
    return Promise.resolve(pm.invoke(cmd, args)) as Promise<T>;
  } catch (e) {
    return Promise.reject(e instanceof Error ? e.message : String(e));
  }
}

export function listen<T = unknown>(event: string, handler: (ev: BridgeEvent<T>) => void): Promise<UnlistenFn> {
  const pm = native();
  if (!pm) return Promise.resolve(() => undefined);
  try {
    const id = pm.listen(event, (payload) => handler({ event, payload: payload as T }));
    let done = false;
    return Promise.resolve(() => {
      if (done) return;
      done = true;
      pm.unlisten(id);
    });
  } catch (e) {
    return Promise.reject(e instanceof Error ? e.message : String(e));
  }
}

/**
 * Turns a pending subscription into a disposer that may be called at any time: before
 * the subscription is settled it ends it as soon as it arrives; a failed subscription is
 * ignored; a second call does nothing.
 */
export function listenWithDisposer(pending: Promise<UnlistenFn>): () => void {
  let disposed = false;
  let unlisten: UnlistenFn | null = null;
  pending.then((fn) => {
    if (disposed) fn();
    else unlisten = fn;
  }, quietly("a subscription that failed has nothing to end"));
  return () => {
    if (disposed) return;
    disposed = true;
    if (unlisten) {
      const fn = unlisten;
      unlisten = null;
      fn();
    }
  };
}

/** This window's label ("launcher", "launcher-<ms>", "project:<id>", "preview…"); "" outside the shell. */
export function currentWindowLabel(): string {
  const label = native()?.label;
  return typeof label === "string" ? label : "";
}
