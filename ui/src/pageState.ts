// What one page keeps while it lives. A module names its share with `pagePart`; the share is
// made on its first use in the page. The page starts on a fresh set at start-up (main.tsx), and
// each test case starts on one of its own (src/test/setup.ts): no module's state carries from
// one case to the next, and no module needs a reset of its own.

let parts = new Map<object, unknown>();

/** A new page: every module's share is made again on its next use. */
export function startPage(): void {
  parts = new Map();
}

/** The module's share of the running page's state, made by `make` on first use. */
export function pagePart<T>(make: () => T): () => T {
  const key = {};
  return () => {
    if (!parts.has(key)) parts.set(key, make());
    return parts.get(key) as T;
  };
}
