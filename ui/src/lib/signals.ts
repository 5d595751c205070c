import { useEffect } from "react";

/** A page-wide one-value signal: handlers are called in the order they subscribed. */
export function createSignal<T>() {
  const handlers: Array<(value: T) => void> = [];
  return {
    emit(value: T): void {
      for (const fn of [...handlers]) fn(value);
    },
    subscribe(fn: (value: T) => void): () => void {
      handlers.push(fn);
      return () => {
        const i = handlers.indexOf(fn);
        if (i >= 0) handlers.splice(i, 1);
      };
    },
  };
}

function useSignal<T>(signal: ReturnType<typeof createSignal<T>>, handler: (value: T) => void): void {
  useEffect(() => signal.subscribe(handler), [signal, handler]);
}

const openTask = createSignal<string>();
const openDocument = createSignal<string>();

export const emitOpenTask = (id: string) => openTask.emit(id);
export const useOpenTask = (handler: (id: string) => void) => useSignal(openTask, handler);
export const emitOpenDocument = (path: string) => openDocument.emit(path);
export const useOpenDocument = (handler: (path: string) => void) => useSignal(openDocument, handler);
export const subscribeOpenDocument = openDocument.subscribe;
export const subscribeOpenTask = openTask.subscribe;

const openConversation = createSignal<string>();
export const emitOpenConversation = (id: string) => openConversation.emit(id);
export const useOpenConversation = (handler: (id: string) => void) => useSignal(openConversation, handler);
