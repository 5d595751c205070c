// The project's notes as one document per project for the whole page: the dock and every
// notes tab show and edit the same text, loaded once and saved by one timer. Nothing is
// written before a load succeeded (an unread file must not be overwritten with an empty
// text), and a panel that goes away takes its pending save with it.
import { errorText } from "../lib/errors";
import { notesApi } from "./api";
import { pagePart } from "../pageState";

export type SaveState = "idle" | "dirty" | "saving" | "saved" | "error";

export interface NotesSnapshot {
  loaded: boolean;
  text: string;
  state: SaveState;
  error: string | null;
  /** Who made the last change of `text`: an editor ignores its own. */
  source: unknown;
}

export const SAVE_DELAY = 600;
/** A save the disk refused is tried again this long after, until one lands or the text changes. */
export const SAVE_RETRY = 5000;

export interface NotesBackend {
  read: (projectId: string) => Promise<string>;
  write: (projectId: string, content: string) => Promise<unknown>;
}

const defaultBackend: NotesBackend = { read: notesApi.readNotes, write: notesApi.writeNotes };

export class NotesDoc {
  private snap: NotesSnapshot = { loaded: false, text: "", state: "idle", error: null, source: null };
  private listeners = new Set<() => void>();
  private loading: Promise<void> | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private retry: ReturnType<typeof setTimeout> | null = null;
  private writing: Promise<void> = Promise.resolve();

  constructor(
    readonly projectId: string,
    private backend: NotesBackend = defaultBackend,
  ) {}

  get = () => this.snap;

  subscribe = (fn: () => void) => {
    this.listeners.add(fn);
    return () => {
      this.listeners.delete(fn);
    };
  };

  private set(fields: Partial<NotesSnapshot>) {
    this.snap = { ...this.snap, ...fields };
    for (const fn of [...this.listeners]) fn();
  }

  /** Loads the text unless it is loaded or loading; a failed load is tried again by the next call. */
  load(): Promise<void> {
    if (this.snap.loaded) return Promise.resolve();
    if (this.loading) return this.loading;
    this.loading = this.backend.read(this.projectId).then(
      (text) => {
        this.loading = null;
        this.set({ loaded: true, text: typeof text === "string" ? text : "", state: "idle", error: null, source: null });
      },
      (e) => {
        this.loading = null;
        this.set({ state: "error", error: errorText(e) });
      },
    );
    return this.loading;
  }

  /** An edit from one editor; ignored until the text has been loaded. */
  edit(text: string, source: unknown): void {
    if (!this.snap.loaded) return;
    if (text === this.snap.text) return;
    this.set({ text, state: "dirty", source });
    this.stopRetry();
    if (this.timer) clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.save();
    }, SAVE_DELAY);
  }

  /** Saves at once when a save is waiting for its timer. */
  flush(): Promise<void> {
    if (!this.timer) return this.writing;
    clearTimeout(this.timer);
    this.timer = null;
    return this.save();
  }

  pending = () => this.timer !== null;

  private stopRetry() {
    if (this.retry) clearTimeout(this.retry);
    this.retry = null;
  }

  // Writes go one after another, so an older text never lands after a newer one.
  private save(): Promise<void> {
    const text = this.snap.text;
    this.writing = this.writing.then(async () => {
      this.set({ state: "saving" });
      try {
        await this.backend.write(this.projectId, text);
        if (this.timer === null && this.snap.state === "saving") this.set({ state: "saved", error: null });
        else if (this.snap.state === "saving") this.set({ state: "dirty", error: null });
      } catch (e) {
        this.set({ state: "error", error: errorText(e) });
        // A full disk frees up without a keystroke: the text is written once it can be.
        if (this.timer === null && this.retry === null)
          this.retry = setTimeout(() => {
            this.retry = null;
            if (this.timer === null && this.snap.state === "error") void this.save();
          }, SAVE_RETRY);
      }
    });
    return this.writing;
  }
}

const pageDocs = pagePart(() => new Map<string, NotesDoc>());

export function notesDoc(projectId: string): NotesDoc {
  const docs = pageDocs();
  let d = docs.get(projectId);
  if (!d) docs.set(projectId, (d = new NotesDoc(projectId)));
  return d;
}
