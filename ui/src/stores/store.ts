import { useSyncExternalStore } from "react";
import { pagePart } from "../pageState";

/** One value and its subscribers; a change replaces the value and tells every subscriber. */
export interface Store<T> {
  get(): T;
  set(value: T): void;
  subscribe(fn: (value: T) => void): () => void;
}

export function createStore<T>(initial: T): Store<T> {
  let value = initial;
  const subscribers = new Set<(value: T) => void>();
  return {
    get: () => value,
    set(next) {
      value = next;
      for (const fn of [...subscribers]) fn(next);
    },
    subscribe(fn) {
      subscribers.add(fn);
      return () => {
        subscribers.delete(fn);
      };
    },
  };
}

/** A store the running page owns (src/pageState.ts): each page starts on `initial()`. */
export function pageStore<T>(initial: () => T): Store<T> {
  const own = pagePart(() => createStore(initial()));
  return {
    get: () => own().get(),
    set: (value) => own().set(value),
    subscribe: (fn) => own().subscribe(fn),
  };
}

export function useStore<T>(store: Pick<Store<T>, "get" | "subscribe">): T {
  return useSyncExternalStore(store.subscribe, store.get, store.get);
}

/**
 * A back-end value read once: the first `read` asks, and the answer or the failure goes to the
 * store's own handler; later calls do nothing. A store keeps one per page (`pagePart`).
 */
export function readOnce<T>(ask: () => Promise<T>, answered: (answer: T) => void, failed: () => void) {
  let started = false;
  return {
    read(): void {
      if (started) return;
      started = true;
      ask().then(answered, failed);
    },
  };
}
