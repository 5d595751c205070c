import { avatarApi } from "./api";
import { pageStore, readOnce, useStore } from "./store";
import { quietly } from "../quietly";
import { pagePart } from "../pageState";

/** A data URL, null for no picture, undefined while not yet read. */
export type AvatarValue = string | null | undefined;

const store = pageStore<AvatarValue>(() => undefined);

const asPicture = (answer: unknown): string | null => (typeof answer === "string" && answer !== "" ? answer : null);

const reading = pagePart(() =>
  readOnce(
    avatarApi.read,
    (answer) => store.set(asPicture(answer)),
    () => store.set(null),
  ),
);

/** The user's picture (avatar.png), one copy per page. */
export const avatarStore = {
  get: store.get,
  subscribe: store.subscribe,

  /** The first call reads the picture; later calls do nothing. */
  read: () => reading().read(),

  /** The back end's dialog; a cancelled one answers the unchanged picture. A failure keeps what was shown. */
  pick(): Promise<void> {
    return avatarApi.pick().then((answer) => store.set(asPicture(answer)), quietly("the picture shown stays; the log keeps why"));
  },

  clear(): Promise<void> {
    return avatarApi.clear().then(() => store.set(null), quietly("the picture shown stays; the log keeps why"));
  },
};

export function useAvatar(): AvatarValue {
  avatarStore.read();
  return useStore(avatarStore);
}
