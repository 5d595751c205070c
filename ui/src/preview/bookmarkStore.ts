// The project's bookmarks, in the order bookmarks.json holds them. Renames and removals show at
// once and the command's answer then replaces the list. A change that fails reads the list again,
// so that the star and the list show what is stored, and rejects with the back end's reason.
import { pageStore, useStore } from "../stores/store";
import { sameBookmark } from "./address";
import { quietly } from "../quietly";
import { previewApi, type Bookmark } from "./api";
import { pagePart } from "../pageState";

export type { Bookmark } from "./api";

const store = pageStore<Bookmark[]>(() => []);
// Answers for another project than the last loaded one are dropped.
const page = pagePart(() => ({ project: "" }));

function answer(projectId: string) {
  return (list: unknown) => {
    if (projectId === page().project && Array.isArray(list)) store.set(list as Bookmark[]);
  };
}

// A change that failed: the list as stored comes back, and the caller is told why.
function refused(projectId: string) {
  return (e: unknown): Promise<void> => {
    void bookmarkStore.load(projectId);
    return Promise.reject(e);
  };
}

export const bookmarkStore = {
  get: store.get,
  subscribe: store.subscribe,
  load(projectId: string): Promise<void> {
    page().project = projectId;
    return previewApi.bookmarks(projectId).then(answer(projectId), quietly("the list shown stays; the next change reads it again"));
  },
  add(projectId: string, url: string, title: string): Promise<void> {
    return previewApi.bookmarkAdd(projectId, url, title).then(answer(projectId), refused(projectId));
  },
  rename(projectId: string, url: string, title: string): Promise<void> {
    const trimmed = title.trim();
    const list = store.get();
    if (list.some((b) => sameBookmark(b.url, url))) store.set(list.map((b) => (sameBookmark(b.url, url) ? { ...b, title: trimmed } : b)));
    else store.set([{ url, title: trimmed }, ...list]);
    return previewApi.bookmarkRename(projectId, url, title).then(answer(projectId), refused(projectId));
  },
  remove(projectId: string, url: string): Promise<void> {
    store.set(store.get().filter((b) => !sameBookmark(b.url, url)));
    return previewApi.bookmarkRemove(projectId, url).then(answer(projectId), refused(projectId));
  },
  titleOf(url: string): string {
    return store.get().find((b) => sameBookmark(b.url, url))?.title ?? "";
  },
  has(url: string): boolean {
    return store.get().some((b) => sameBookmark(b.url, url));
  },
};

export function useBookmarks(): Bookmark[] {
  return useStore(store);
}
