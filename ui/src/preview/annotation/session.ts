// The remarks of one preview window: arming, the recordings started from the annotation layer,
// storing captures, pins, going to a capture, and handing remarks to the agent (resolution and
// séance). It holds its own state and reacts to its changes, so the window only mounts it and
// tells it what the page area shows.
import { mainConversation, type IdleTurn, type PromptOptions } from "../../conversation/model/controller";
import { errorText } from "../../lib/errors";
import { microphoneSilent, pickRecordingType, releaseMicrophone, sharedMicrophone } from "../../conversation/model/microphone";
import { translate } from "../../i18n";
import { NewestAnswer } from "../../lib/newest";
import { onTasksChanged, taskCommands } from "../../tasks/api";
import { shortTitle, type Task } from "../../tasks/model";
import { boardApi } from "../../board/api";
import { tabApi } from "../../conversation/model/api";
import { previewApi } from "../api";
import { annotationApi, onAnnotate, type AnnotatePayload } from "./api";
import {
  MAX_WAITING,
  adjustmentPrompt,
  canGoTo,
  captureState,
  clipRect,
  contextText,
  discussion,
  levelOf,
  markerOf,
  pageCaptures,
  pinsJson,
  resultText,
  samePage,
  seanceRequest,
  seanceTaskOf,
  seanceTitle,
  spotText,
  uniqueStamp,
  waitingRemarks,
  type Capture,
  type ElementInfo,
  type Marker,
} from "./model";
import { quietly } from "../../quietly";

/** What the window tells the session. `area` is the page area last reported with `preview_bounds`. */
export interface Host {
  label: string;
  projectId: string;
  /** The window's title input, the service name of its captures. */
  title: string;
  address: string;
  activeTab: string | null;
  area: { width: number; height: number } | null;
  /** The window's error line; null clears it. */
  setError(text: string | null): void;
  openSidebar(): void;
}

export interface Question {
  id: string;
  said: string;
}

export interface AnnotationState {
  armed: boolean;
  recording: boolean;
  pending: number;
  captures: Capture[];
  pinsVisible: boolean;
  focusedPin: number | null;
  tasks: Task[];
  working: string | null;
  seance: string | null;
  question: Question | null;
  runnerBusy: boolean;
}

export interface Conversation {
  start(projectId: string): Promise<void>;
  /** Follows turns that other windows run, so a remark waits for them. */
  watch?(projectId: string): void;
  promptWhenIdleTurn(projectId: string, text: string, options?: PromptOptions): Promise<IdleTurn>;
}

export const RECORDING_MIN_MS = 500;
export const METER_MS = 80;
/** The shortest a recorder runs: stopped sooner, the web view's recorder hands over no data. */
export const RECORDER_MIN_MS = 1000;
/** How long after its release a remark's shot waits for a page late with its frames. */
export const SHOT_WAIT_MS = 3000;

const INITIAL: AnnotationState = {
  armed: false,
  recording: false,
  pending: 0,
  captures: [],
  pinsVisible: true,
  focusedPin: null,
  tasks: [],
  working: null,
  seance: null,
  question: null,
  runnerBusy: false,
};

interface Gesture {
  cancelled: boolean;
  recorder: MediaRecorder | null;
  /** The press's length as the page measured it, from the button going down. */
  held?: number;
  /** When its "start" came. */
  pressed: number;
  /** When its recorder started. */
  recorderAt?: number;
}

const num = (v: unknown): number | undefined => (typeof v === "number" && Number.isFinite(v) ? v : undefined);
const text = (v: unknown): string => (typeof v === "string" ? v : "");

function pair(v: unknown, a: string, b: string): Record<string, number> | undefined {
  if (!v || typeof v !== "object") return undefined;
  const o = v as Record<string, unknown>;
  const x = num(o[a]);
  const y = num(o[b]);
  return x === undefined || y === undefined ? undefined : { [a]: x, [b]: y };
}

function elementOf(v: unknown): ElementInfo | null {
  if (!v || typeof v !== "object") return null;
  const o = v as Record<string, unknown>;
  const r = o.rect && typeof o.rect === "object" ? (o.rect as Record<string, unknown>) : null;
  const rect =
    r && [r.x, r.y, r.w, r.h].every((n) => num(n) !== undefined)
      ? { x: r.x as number, y: r.y as number, w: r.w as number, h: r.h as number }
      : undefined;
  return { label: text(o.label) || undefined, selector: text(o.selector) || undefined, tag: text(o.tag) || undefined, rect };
}

export class AnnotationSession {
  private state: AnnotationState = INITIAL;
  private host: Host;
  private readonly listeners = new Set<() => void>();
  private readonly conversation: Conversation;

  private gesture: Gesture | null = null;
  private disposed = false;
  /** A recorder kept running past its press's release: the next press stops it first. */
  private lingering: { stop: () => void; timer: ReturnType<typeof setTimeout> } | null = null;
  /** Takes the running press's shot: the page has shown itself without the layer's marks. */
  private drawn: (() => void) | null = null;
  private drawnTimer: ReturnType<typeof setTimeout> | null = null;
  /** The device being opened for the armed window: a press meanwhile waits for it. */
  private opening: Promise<MediaStream> | null = null;
  private meter: { stop: () => void } | null = null;
  private pendingReveal: Marker | null = null;
  /** Séance tasks left by this window: never joined again by themselves. */
  private readonly left = new Set<string>();
  /**
   * Remarks the runner took, by id and `updated`: a task list read that failed or lags must not
   * send one again; "retry" and any other change give it a new `updated`.
   */
  private readonly taken = new Set<string>();

  private armKey = "";
  private pinsKey = "";
  private joinKey = "";
  private reacting = false;
  private again = false;
  // A late answer never brings back a list the store no longer holds.
  private readonly reads = { captures: new NewestAnswer(), tasks: new NewestAnswer() };
  private disposers: Array<() => void> = [];

  constructor(host: Host, conversation: Conversation = mainConversation) {
    this.host = host;
    this.conversation = conversation;
  }

  get = () => this.state;

  subscribe = (fn: () => void) => {
    this.listeners.add(fn);
    return () => {
      this.listeners.delete(fn);
    };
  };

  private set(patch: Partial<AnnotationState>): void {
    this.state = { ...this.state, ...patch };
    for (const fn of [...this.listeners]) fn();
    this.react();
  }

  /** Starts listening and reading; the returned function ends it all and lets go of the microphone. */
  mount(): () => void {
    this.disposers.push(onAnnotate((p) => this.onAnnotate(p)));
    this.disposers.push(onTasksChanged(() => void this.readTasks()));
    this.conversation.watch?.(this.host.projectId);
    void this.load();
    this.react();
    return () => this.dispose();
  }

  dispose(): void {
    this.disposed = true;
    this.endLingering();
    // A shot still waiting for the page's frames is taken as the screen stands.
    this.takeShot();
    for (const d of this.disposers) d();
    this.disposers = [];
    if (this.gesture?.recorder?.state === "recording") {
      this.gesture.cancelled = true;
      try {
        this.gesture.recorder.stop();
      } catch {
        // Already stopped.
      }
    }
    this.gesture = null;
    this.stopMeter();
    releaseMicrophone();
  }

  setHost(host: Host): void {
    const projectChanged = host.projectId !== this.host.projectId;
    this.host = host;
    if (projectChanged) {
      this.conversation.watch?.(host.projectId);
      void this.load();
    }
    this.react();
  }

  load(): Promise<void> {
    return Promise.all([this.readCaptures(), this.readTasks()]).then(() => undefined);
  }

  readCaptures(): Promise<void> {
    const projectId = this.host.projectId;
    const n = this.reads.captures.ask();
    return boardApi.captures(projectId).then((list) => {
      if (projectId !== this.host.projectId || !Array.isArray(list) || !this.reads.captures.take(n)) return;
      this.set({ captures: list });
    }, quietly("the list shown stays; the next change reads it again"));
  }

  readTasks(): Promise<void> {
    const projectId = this.host.projectId;
    const n = this.reads.tasks.ask();
    return taskCommands.list(projectId).then((list) => {
      if (projectId !== this.host.projectId || !Array.isArray(list) || !this.reads.tasks.take(n)) return;
      this.set({ tasks: list });
    }, quietly("the list shown stays; the next change reads it again"));
  }

  // ---- What follows from each change

  private react(): void {
    if (this.reacting) {
      this.again = true;
      return;
    }
    this.reacting = true;
    try {
      do {
        this.again = false;
        this.syncArm();
        this.syncPins(false);
        this.joinByItself();
        this.runner();
      } while (this.again);
    } finally {
      this.reacting = false;
    }
  }

  private syncArm(): void {
    const { label, address, activeTab } = this.host;
    // Another tab's page starts disarmed too.
    const key = JSON.stringify([this.state.armed, label, address, activeTab]);
    if (key === this.armKey) return;
    const wasArmed = this.armKey !== "" && (JSON.parse(this.armKey) as unknown[])[0] === true;
    this.armKey = key;
    if (this.state.armed !== wasArmed) this.holdMicrophone(this.state.armed);
    annotationApi.annotate(label, this.state.armed).catch(quietly("the page may be gone; its next load arms it again"));
    if (this.state.armed) annotationApi.focus(label).catch(quietly("focus is a courtesy: the page may be gone"));
  }

  pageCaptures() {
    return pageCaptures(this.state.captures, this.host.address);
  }

  private syncPins(force: boolean): void {
    const { label, address } = this.host;
    const pins = pinsJson(this.pageCaptures(), this.state.tasks, this.state.working);
    const key = JSON.stringify([label, address, pins, this.state.pinsVisible]);
    if (!force && key === this.pinsKey) return;
    this.pinsKey = key;
    annotationApi.pins(label, pins, this.state.pinsVisible).catch(quietly("the page may be gone; its next load draws the pins again"));
  }

  private joinByItself(): void {
    if (this.state.seance) {
      this.joinKey = "";
      return;
    }
    const key = JSON.stringify([this.host.address, this.state.tasks.map((t) => [t.id, t.state, t.updated])]);
    if (key === this.joinKey) return;
    this.joinKey = key;
    const found = seanceTaskOf(this.state.tasks, this.host.address, this.left);
    if (found) this.set({ seance: found.id });
  }

  // ---- Arming and pins

  toggleArmed(): void {
    this.set({ armed: !this.state.armed });
  }

  togglePins(): void {
    this.set({ pinsVisible: !this.state.pinsVisible });
  }

  /**
   * The microphone stays open while the window is armed: a device takes a moment to open, and a
   * remark must be heard from its press. A refusal shows at the first press.
   */
  private holdMicrophone(on: boolean): void {
    if (on) {
      const opening = sharedMicrophone();
      this.opening = opening;
      const settled = () => {
        if (this.opening === opening) this.opening = null;
      };
      opening.then(settled, settled);
    } else if (!this.gesture) {
      releaseMicrophone();
    }
  }

  private error(text: string | null): void {
    this.host.setError(text);
  }

  // ---- Events of the annotation layer

  onAnnotate(p: AnnotatePayload): void {
    if (p.project !== this.host.projectId) return;
    switch (p.phase) {
      case "drawn":
        return this.takeShot();
      case "stop": {
        // A page still late with its frames says "drawn" once they came, after its release too;
        // past SHOT_WAIT_MS the shot is taken as the screen stands.
        this.takeShotSoon();
        const held = num(p.held);
        // A press released before its "start" went out: no remark, and the user is told why.
        if (!this.gesture && held !== undefined && held < RECORDING_MIN_MS && this.state.armed && p.tab === this.host.activeTab) {
          this.error(translate("preview.remarkTooShort"));
          return;
        }
        return this.stopGesture(held);
      }
      case "ready":
        return this.ready(p);
      case "pin": {
        const index = num(p.index);
        this.host.openSidebar();
        this.set({ focusedPin: index === undefined ? null : index });
        return;
      }
      default:
        void this.start(p);
    }
  }

  private ready(p: AnnotatePayload): void {
    // The window itself keeps the tab's title.
    const { label, activeTab } = this.host;
    this.syncPins(true);
    // A page loaded again at the same address starts disarmed as well.
    if (this.state.armed && (typeof p.tab !== "string" || p.tab === activeTab)) {
      this.armKey = "";
      this.syncArm();
    }
    // The reveal waits for the load of the active tab, not that of a tab behind it.
    if (this.pendingReveal && (typeof p.tab !== "string" || p.tab === activeTab)) {
      const marker = this.pendingReveal;
      this.pendingReveal = null;
      if (marker.selector)
        annotationApi.reveal(label, marker.selector).catch(quietly("the page may have moved on; the remark stays listed"));
    }
  }

  private takeShot(): void {
    const take = this.drawn;
    this.drawn = null;
    if (this.drawnTimer) clearTimeout(this.drawnTimer);
    this.drawnTimer = null;
    take?.();
  }

  private takeShotSoon(): void {
    if (!this.drawn || this.drawnTimer) return;
    this.drawnTimer = setTimeout(() => this.takeShot(), SHOT_WAIT_MS);
  }

  /** `held`: how long the page saw the button held, when it says. */
  private stopGesture(held?: number): void {
    const g = this.gesture;
    this.gesture = null;
    if (g) {
      g.cancelled = true;
      g.held = held;
      const recorder = g.recorder;
      const stop = () => {
        if (recorder && recorder.state === "recording") {
          try {
            recorder.stop();
          } catch {
            // The recorder ended by itself.
          }
        }
      };
      // A recorder stopped soon after it started gives nothing at all: a press made while the
      // device was still opening keeps recording a moment past its release.
      const ran = g.recorderAt === undefined ? Infinity : Date.now() - g.recorderAt;
      const kept = (held ?? Date.now() - g.pressed) >= RECORDING_MIN_MS;
      if (kept && ran < RECORDER_MIN_MS && !this.disposed) {
        const timer = setTimeout(() => {
          this.lingering = null;
          stop();
        }, RECORDER_MIN_MS - ran);
        this.lingering = { stop, timer };
      } else {
        stop();
      }
    }
    this.stopMeter();
  }

  /**
   * A press on the page. Any page can post to the annotation route, so only a start of the active
   * tab while the window is armed may open the microphone and take a shot.
   */
  async start(p: AnnotatePayload): Promise<void> {
    const { label, projectId, title, activeTab } = this.host;
    if (!this.state.armed || typeof p.tab !== "string" || !activeTab || p.tab !== activeTab) return;
    // A press whose "stop" never came (the page went away mid-press) ends with the next one.
    if (this.gesture) this.stopGesture();
    this.endLingering();
    // A remark lasts from the press: time spent opening the device is not taken off it.
    const pressed = Date.now();
    const gesture: Gesture = { cancelled: false, recorder: null, pressed };
    this.gesture = gesture;
    this.error(null);
    // The page's own measure when it gives one: its "start" reaches us only after a paint.
    const length = () => gesture.held ?? Date.now() - pressed;

    const address = text(p.url) || this.host.address;
    const element = elementOf(p.element);
    const x = num(p.x);
    const y = num(p.y);
    const scroll = pair(p.scroll, "x", "y") as Marker["scroll"];
    const viewport = pair(p.viewport, "w", "h") as Marker["viewport"];
    const spot = spotText(element, x, y, viewport);
    const marker: Marker = { url: address, selector: element?.selector, x, y, scroll, viewport };
    // A frame of another origin gives neither its place nor the page's whole address.
    if (typeof p.frame === "string" && p.frame && !element?.rect) marker.frame = p.frame.slice(0, 2048);
    const rect = clipRect(element?.rect, this.host.area);
    // A page that could not draw itself in time says so (`drawn` false): its "drawn", or its
    // "stop", comes when the screen may be read.
    this.takeShot();
    const drawn = p.drawn === false ? new Promise<void>((r) => (this.drawn = r)) : Promise.resolve();
    const stamp = uniqueStamp();
    const shot: Promise<string> = rect
      ? drawn
          .then(() => annotationApi.shot(label, projectId, stamp, rect))
          .then(
            (path) => (typeof path === "string" ? path : ""),
            () => "",
          )
      : Promise.resolve("");

    let stream: MediaStream;
    try {
      stream = await (this.opening ?? sharedMicrophone());
      if (gesture.cancelled) {
        this.discardShot(projectId, shot);
        if (length() < RECORDING_MIN_MS) this.error(translate("preview.remarkTooShort"));
        else this.error(translate("preview.micNotReady"));
        return;
      }
      const type = pickRecordingType();
      const recorder = type ? new MediaRecorder(stream, { mimeType: type }) : new MediaRecorder(stream);
      gesture.recorder = recorder;
      const chunks: Blob[] = [];
      recorder.ondataavailable = (e: BlobEvent) => {
        if (e.data && e.data.size > 0) chunks.push(e.data);
      };
      recorder.onstop = () => {
        if (this.gesture === gesture) this.gesture = null;
        // A recorder kept past its release may stop after the next press began: that one's
        // meter and mark stay.
        if (this.gesture === null) {
          this.stopMeter();
          this.set({ recording: false });
        }
        if (length() < RECORDING_MIN_MS) {
          this.discardShot(projectId, shot);
          if (!this.disposed) this.error(translate("preview.remarkTooShort"));
          return;
        }
        if (microphoneSilent(stream)) {
          this.discardShot(projectId, shot);
          this.error(translate("conversation.micNothing"));
          return;
        }
        const mime = recorder.mimeType || type || "audio/webm";
        void this.store(chunks, mime, shot, { address, spot, data: JSON.stringify(marker), service: title, projectId });
      };
      recorder.start();
      gesture.recorderAt = Date.now();
      this.startMeter(stream);
      this.set({ recording: true });
    } catch (e) {
      if (this.gesture === gesture) this.gesture = null;
      // A recorder that started stores, or discards, its remark when it stops.
      if (!gesture.recorder || gesture.recorder.state === "inactive") this.discardShot(projectId, shot);
      this.stopMeter();
      this.set({ recording: false });
      this.error(translate("conversation.micUnavailable", { error: errorText(e, { peer: true }) }));
    }
  }

  private endLingering(): void {
    const l = this.lingering;
    this.lingering = null;
    if (!l) return;
    clearTimeout(l.timer);
    l.stop();
  }

  /** A remark that stores nothing leaves no picture behind. */
  private discardShot(projectId: string, shot: Promise<string>): void {
    void shot.then((path) => {
      if (path) annotationApi.discardShot(projectId, path).catch(quietly("a picture left behind costs a file, never a remark"));
    });
  }

  private startMeter(stream: MediaStream): void {
    this.stopMeter();
    const label = this.host.label;
    let stopped = false;
    let ctx: AudioContext | null = null;
    let timer: ReturnType<typeof setInterval> | null = null;
    try {
      ctx = new AudioContext();
      const analyser = ctx.createAnalyser();
      analyser.fftSize = 512;
      ctx.createMediaStreamSource(stream).connect(analyser);
      const samples = new Uint8Array(analyser.fftSize / 2);
      timer = setInterval(() => {
        if (stopped) return;
        try {
          analyser.getByteTimeDomainData(samples);
          annotationApi.level(label, levelOf(samples)).catch(quietly("the meter is a courtesy: the recording runs without it"));
        } catch {
          // The meter is decoration.
        }
      }, METER_MS);
    } catch {
      // Without a meter the recording still runs.
    }
    this.meter = {
      stop: () => {
        stopped = true;
        if (timer !== null) clearInterval(timer);
        if (ctx) ctx.close().catch(quietly("the audio context goes with the page"));
        annotationApi.level(label, 0).catch(quietly("the meter is a courtesy: the recording runs without it"));
      },
    };
  }

  private stopMeter(): void {
    const m = this.meter;
    this.meter = null;
    m?.stop();
  }

  private async store(
    chunks: Blob[],
    mime: string,
    shotJob: Promise<string>,
    at: { address: string; spot: string; data: string; service: string; projectId: string },
  ): Promise<void> {
    this.set({ pending: this.state.pending + 1 });
    let stored = false;
    try {
      const bytes = new Uint8Array(await new Blob(chunks, { type: mime }).arrayBuffer());
      const [transcript, shot] = await Promise.all([tabApi.transcribe(at.projectId, bytes, mime), shotJob]);
      const said = typeof transcript === "string" ? transcript : "";
      const sent = uniqueStamp();
      const answered = await boardApi.createCapture(
        at.projectId,
        { text: said, url: at.address, service: at.service, spot: at.spot, data: at.data, shot, task: "" },
        sent,
      );
      stored = true;
      const stamp = typeof answered === "string" && answered ? answered : sent;
      const capture: Capture = {
        stamp,
        context: contextText(at.service, at.address, at.spot),
        text: said.trim(),
        shot,
        task: "",
        data: at.data,
      };
      // Shown at once; the list read just after replaces it.
      if (at.projectId === this.host.projectId) {
        this.host.openSidebar();
        this.set({ captures: [capture, ...this.state.captures.filter((c) => c.stamp !== stamp)] });
      }
      await this.readCaptures();
      const seance = this.state.seance;
      if (seance && at.projectId === this.host.projectId) {
        await taskCommands.create(at.projectId, shortTitle(said), said, { parent: seance, capture: stamp, shot });
        await this.readTasks();
      }
    } catch (e) {
      if (!stored) this.discardShot(at.projectId, shotJob);
      this.error(errorText(e));
    } finally {
      this.set({ pending: Math.max(0, this.state.pending - 1) });
    }
  }

  // ---- The sidebar

  /** Reveals the capture's spot, loading its page first when it is another. */
  goTo(capture: Capture): void {
    const marker = markerOf(capture.data);
    if (!canGoTo(marker)) return;
    const { label, address } = this.host;
    if (samePage(marker.url, address)) {
      if (marker.selector)
        annotationApi.reveal(label, marker.selector).catch(quietly("the page may have moved on; the remark stays listed"));
      return;
    }
    this.pendingReveal = marker;
    previewApi.navigate(label, marker.url).catch((e) => this.error(errorText(e)));
  }

  async deleteCapture(stamp: string): Promise<void> {
    try {
      await boardApi.deleteCapture(this.host.projectId, stamp);
    } catch (e) {
      this.error(errorText(e));
    }
    await this.readCaptures();
  }

  /** The page captures that no task took yet. */
  unresolved(): Capture[] {
    return this.pageCaptures()
      .map((p) => p.capture)
      .filter((c) => captureState(c.stamp, this.state.tasks) === null);
  }

  // ---- Resolution

  async resolve(): Promise<void> {
    const todo = this.unresolved();
    if (this.state.working !== null || !todo.length) return;
    const projectId = this.host.projectId;
    this.error(null);
    this.set({ working: "…" });
    try {
      const answered = await annotationApi.resolve(
        projectId,
        todo.map((c) => [c.stamp, c.text]),
        this.host.address,
      );
      const written = Array.isArray(answered) ? answered : [];
      const ids = new Set(written.map((t) => t.id));
      this.set({ tasks: [...written, ...this.state.tasks.filter((t) => !ids.has(t.id))] });
      await this.conversation.start(projectId);
      for (const task of written) {
        if (!task.capture) continue;
        this.set({ working: task.capture });
        await taskCommands.setState(projectId, task.id, "en_cours");
        await this.readTasks();
        const turn = await this.send(projectId, task);
        if (turn.died) {
          await this.agentDied(projectId, task.id);
          return;
        }
        await taskCommands.setResult(projectId, task.id, resultText(turn.text), []);
        await this.readTasks();
      }
    } catch (e) {
      this.error(errorText(e));
    } finally {
      this.set({ working: null });
      await this.readTasks();
    }
  }

  private send(projectId: string, task: Task): Promise<IdleTurn> {
    const capture = this.state.captures.find((c) => c.stamp === task.capture) ?? null;
    return this.conversation.promptWhenIdleTurn(projectId, adjustmentPrompt(task, capture, this.host.address), { echoText: task.title });
  }

  /** The agent died during the remark: a failure, not an empty report. */
  private async agentDied(projectId: string, id: string): Promise<void> {
    this.error(translate("conversation.died"));
    await taskCommands.setState(projectId, id, "echouee").catch((e) => this.error(errorText(e)));
    await this.readTasks();
  }

  // ---- Séance

  waiting(): Task[] {
    return waitingRemarks(this.state.tasks, this.state.seance);
  }

  async toggleSeance(): Promise<void> {
    const projectId = this.host.projectId;
    const seance = this.state.seance;
    if (seance) {
      this.left.add(seance);
      this.set({ seance: null, question: null });
      try {
        await taskCommands.setState(projectId, seance, "terminee");
      } catch (e) {
        this.error(errorText(e));
      }
      await this.readTasks();
      return;
    }
    this.set({ question: null });
    const found = seanceTaskOf(this.state.tasks, this.host.address);
    if (found) {
      this.left.delete(found.id);
      this.set({ seance: found.id });
      return;
    }
    try {
      const address = this.host.address;
      const created = await taskCommands.create(projectId, seanceTitle(address), seanceRequest(address));
      this.set({ seance: created.id, tasks: [created, ...this.state.tasks.filter((t) => t.id !== created.id)] });
    } catch (e) {
      this.error(errorText(e));
    }
    await this.readTasks();
  }

  async retry(): Promise<void> {
    const q = this.state.question;
    if (!q) return;
    for (const key of [...this.taken]) if (key.startsWith(q.id + ":")) this.taken.delete(key);
    this.set({ question: null });
    await taskCommands.setState(this.host.projectId, q.id, "en_attente").catch((e) => this.error(errorText(e)));
    await this.readTasks();
  }

  setAside(): void {
    if (this.state.question) this.set({ question: null });
  }

  private runner(): void {
    const { seance, question, runnerBusy } = this.state;
    if (!seance || question || runnerBusy) return;
    const waiting = this.waiting();
    if (waiting.length < 1 || waiting.length > MAX_WAITING) return;
    const next = waiting.find((t) => !this.taken.has(t.id + ":" + t.updated));
    if (!next) return;
    this.taken.add(next.id + ":" + next.updated);
    this.set({ runnerBusy: true });
    void this.work(next);
  }

  private async work(task: Task): Promise<void> {
    const projectId = this.host.projectId;
    try {
      await this.conversation.start(projectId);
      this.set({ working: task.capture || task.id });
      await taskCommands.setState(projectId, task.id, "en_cours");
      await this.readTasks();
      const turn = await this.send(projectId, task);
      if (turn.died) {
        await this.agentDied(projectId, task.id);
      } else {
        const answer = turn.text.trim();
        const said = discussion(answer);
        if (said !== null) {
          await taskCommands.setState(projectId, task.id, "bloquee");
          this.set({ question: { id: task.id, said } });
        } else {
          await taskCommands.setResult(projectId, task.id, resultText(answer), []);
        }
        await this.readTasks();
      }
    } catch (e) {
      this.error(errorText(e));
    } finally {
      this.set({ runnerBusy: false, working: null });
    }
  }
}
