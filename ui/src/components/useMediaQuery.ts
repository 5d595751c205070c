import { useCallback, useSyncExternalStore } from "react";

// Whether a media query holds, followed as the window changes. False where the page has no
// matchMedia (the tests' document).
export function useMediaQuery(query: string): boolean {
  const list = useCallback(() => (typeof window.matchMedia === "function" ? window.matchMedia(query) : null), [query]);
  const subscribe = useCallback(
    (fn: () => void) => {
      const l = list();
      l?.addEventListener("change", fn);
      return () => l?.removeEventListener("change", fn);
    },
    [list],
  );
  return useSyncExternalStore(subscribe, () => list()?.matches ?? false);
}
