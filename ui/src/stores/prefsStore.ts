import { prefsApi } from "./api";
import { pageStore, readOnce, useStore } from "./store";
import { pagePart } from "../pageState";

export type Prefs = Readonly<Record<string, string>>;

interface State {
  map: Prefs;
  ready: boolean;
  /** Why the last write failed (the back end's error, put into words where it is shown), until a
   * write lands again (the change still applies here). */
  failed?: unknown;
}

const store = pageStore<State>(() => ({ map: {}, ready: false }));
const writes = pagePart(() => ({
  chain: Promise.resolve() as Promise<unknown>,
  /** Changes whose write failed: written again after the next write that lands. */
  unsaved: new Map<string, string>(),
}));

function asPrefs(value: unknown): Prefs {
  if (value === null || typeof value !== "object" || Array.isArray(value)) return {};
  const out: Record<string, string> = {};
  for (const [k, v] of Object.entries(value)) if (typeof v === "string") out[k] = v;
  return out;
}

const reading = pagePart(() =>
  readOnce(
    prefsApi.read,
    (answer) => store.set({ map: asPrefs(answer), ready: true }),
    () => store.set({ map: store.get().map, ready: true }),
  ),
);

/** The application preferences (prefs.json), one copy per page. */
export const prefsStore = {
  subscribe: store.subscribe,
  state: store.get,

  /** The first call reads the preferences; later calls do nothing. */
  load: () => reading().read(),

  get(key: string): string {
    return store.get().map[key] ?? "";
  },

  /** Applies at once, then writes after the previous write's answer; the answer replaces the map. */
  write(key: string, value: string): Promise<void> {
    const next: Record<string, string> = { ...store.get().map };
    if (value !== "") next[key] = value;
    else delete next[key];
    store.set({ ...store.get(), map: next });
    const own = writes();
    const { unsaved } = own;
    unsaved.delete(key);
    const writeOne = (k: string, v: string): Promise<boolean> =>
      prefsApi.write(k, v).then(
        (answer) => {
          store.set({ ...store.get(), map: asPrefs(answer), failed: null });
          return true;
        },
        (e) => {
          unsaved.set(k, v);
          store.set({ ...store.get(), failed: e ?? "" });
          return false;
        },
      );
    const run = own.chain.then(async () => {
      if (!(await writeOne(key, value))) return;
      for (const [k, v] of [...unsaved]) {
        unsaved.delete(k);
        if (!(await writeOne(k, v))) return;
      }
    });
    own.chain = run;
    return run;
  },

  quietStream(): boolean {
    return store.get().map.streamDensity === "quiet";
  },
};

/** The preferences and whether the first read has finished; starts the read. */
export function usePrefs(): State {
  prefsStore.load();
  return useStore({ get: store.get, subscribe: store.subscribe });
}
