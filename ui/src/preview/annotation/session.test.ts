import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { bridge, emit, named, resetBridge } from "../../test/fakeBridge";

vi.mock("../../bridge", async (importOriginal) =>
  (await import("../../test/fakeBridge")).mockBridge(await importOriginal<typeof import("../../bridge")>()),
);

import { releaseMicrophone } from "../../conversation/model/microphone";
import { setLanguage } from "../../i18n";
import type { Task } from "../../tasks/model";
import { task } from "../../test/tasks";
import { FakeRecorder, installMedia, media } from "./fakes";
import type { Capture } from "./model";
import { AnnotationSession, RECORDER_MIN_MS, SHOT_WAIT_MS, type Conversation, type Host } from "./session";

const P = "p";
const TAB = "preview-p-tab1";
const PAGE = "http://h/a";
const MARK = "Retouches au fil de l'eau sur ";

const tick = async () => {
  for (let i = 0; i < 20; i++) await vi.advanceTimersByTimeAsync(0);
};
const at = (url: string, extra: object = {}) => JSON.stringify({ url, ...extra });
const cap = (stamp: string, data = at(PAGE), text = "t " + stamp): Capture => ({
  stamp,
  context: "ctx " + stamp,
  text,
  shot: "",
  task: "",
  data,
});

function start(fields: object = {}) {
  emit("preview://annotate", {
    project: P,
    tab: TAB,
    phase: "start",
    url: PAGE,
    x: 12,
    y: 34,
    scroll: { x: 0, y: 0 },
    viewport: { w: 800, h: 600 },
    element: { label: "Payer", selector: "#pay", tag: "button", rect: { x: 10, y: 20, w: 100, h: 40 } },
    ...fields,
  });
}
const stop = () => emit("preview://annotate", { project: P, tab: TAB, phase: "stop" });

interface Setup {
  captures?: Capture[];
  tasks?: Task[];
  answers?: Record<string, (a: any) => unknown>;
  conversation?: Partial<Conversation>;
  host?: Partial<Host>;
  armed?: boolean;
}

async function setup(o: Setup = {}) {
  let captures = o.captures ?? [];
  let tasks = o.tasks ?? [];
  resetBridge({
    captures_list: () => captures,
    tasks_list: () => tasks,
    preview_shot: () => "captures/shot.png",
    voice_transcribe: () => "le bouton est décalé",
    capture_create: (a) => a.stamp,
    task_create: (a) => task({ id: a.id, title: a.title, request: a.request ?? "", parent: a.parent ?? "", capture: a.capture ?? "" }),
    task_set_state: (a) => {
      tasks = tasks.map((t) => (t.id === a.id ? { ...t, state: a.state, updated: a.stamp } : t));
      return task({ id: a.id, state: a.state });
    },
    task_set_result: (a) => {
      tasks = tasks.map((t) => (t.id === a.id ? { ...t, state: "a_valider", result: a.result, updated: a.stamp } : t));
      return task({ id: a.id, state: "a_valider", result: a.result });
    },
    ...o.answers,
  });
  const host: Host = {
    label: "preview-p",
    projectId: P,
    title: "web",
    address: PAGE,
    activeTab: TAB,
    area: { width: 800, height: 600 },
    setError: vi.fn(),
    openSidebar: vi.fn(),
    ...o.host,
  };
  const conversation: Conversation = {
    start: vi.fn(async () => {}),
    promptWhenIdleTurn: vi.fn(async () => ({ text: "FAIT : ok", died: false })),
    ...o.conversation,
  };
  const s = new AnnotationSession(host, conversation);
  sessions.push(s);
  s.mount();
  await tick();
  if (o.armed !== false) s.toggleArmed();
  return {
    s,
    host,
    conversation,
    setCaptures: (c: Capture[]) => (captures = c),
    setTasks: (t: Task[]) => (tasks = t),
    lastError: () => {
      const calls = (host.setError as any).mock.calls;
      return calls.length ? calls[calls.length - 1][0] : undefined;
    },
  };
}

let mic: ReturnType<typeof installMedia>;
const sessions: AnnotationSession[] = [];

beforeEach(() => {
  vi.useFakeTimers({ now: new Date(2030, 0, 1, 10, 0, 0) });
  setLanguage("en");
  mic = installMedia();
});

afterEach(() => {
  for (const s of sessions.splice(0)) s.dispose();
  releaseMicrophone();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

async function remark(ms = 2000, fields: object = {}) {
  start(fields);
  await tick();
  await vi.advanceTimersByTimeAsync(ms);
  stop();
  await tick();
  // A recorder that ran less than its shortest run stops that much later.
  if (ms < RECORDER_MIN_MS) await vi.advanceTimersByTimeAsync(RECORDER_MIN_MS - ms);
}

describe("recording a remark", () => {
  it.each([
    ["disarmed", false, TAB],
    ["armed, another tab", true, "preview-p-tab2"],
    ["armed, no tab", true, undefined],
  ])("ignores a start %s: no shot, no microphone", async (_name, armed, tab) => {
    await setup({ armed });
    start({ tab });
    await tick();
    await vi.advanceTimersByTimeAsync(2000);
    stop();
    await tick();
    expect(named("preview_shot")).toHaveLength(0);
    // Armed, the window holds the microphone open; the start itself records nothing.
    expect(mic.asked).toBe(armed ? 1 : 0);
    expect(FakeRecorder.instances).toHaveLength(0);
    expect(named("capture_create")).toHaveLength(0);
  });

  it("stores a 2 s remark: shot clipped to the page area, transcript, capture with every field as text", async () => {
    const { s, host } = await setup();
    await remark(2000, { element: { label: "Payer", selector: "#pay", rect: { x: -10, y: -10, w: 100000, h: 100000 } } });
    expect(named("preview_shot").map(([, a]) => [a.x, a.y, a.width, a.height])).toEqual([[0, 0, 800, 600]]);
    expect(named("voice_transcribe")[0][1]).toMatchObject({ projectId: P, mime: "audio/webm;codecs=opus", audio: [1, 2, 3] });
    const [[, created]] = named("capture_create");
    expect(created.capture).toEqual({
      text: "le bouton est décalé",
      url: PAGE,
      service: "web",
      spot: "« Payer » · #pay · vue 800×600",
      data: JSON.stringify({ url: PAGE, selector: "#pay", x: 12, y: 34, scroll: { x: 0, y: 0 }, viewport: { w: 800, h: 600 } }),
      shot: "captures/shot.png",
      task: "",
    });
    expect(Object.values(created.capture).every((v) => typeof v === "string")).toBe(true);
    expect(host.openSidebar).toHaveBeenCalled();
    expect(named("captures_list").length).toBeGreaterThanOrEqual(2);
    expect(s.get().pending).toBe(0);
    expect(s.get().recording).toBe(false);
    expect(named("capture_shot_discard")).toHaveLength(0);
  });

  it("takes a late page's shot at its drawn, after its stop too, or a moment after its stop when the page never drew, and keeps the remark", async () => {
    await setup();
    start({ drawn: false });
    await tick();
    await vi.advanceTimersByTimeAsync(800);
    expect(named("preview_shot")).toHaveLength(0);
    emit("preview://annotate", { project: P, tab: TAB, phase: "drawn" });
    await tick();
    expect(named("preview_shot")).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1200);
    stop();
    await vi.advanceTimersByTimeAsync(RECORDER_MIN_MS);
    expect(named("capture_create")).toHaveLength(1);
    // Its frames come after the release: the shot waits for them.
    start({ drawn: false });
    await tick();
    await vi.advanceTimersByTimeAsync(2000);
    expect(named("preview_shot")).toHaveLength(1);
    stop();
    await vi.advanceTimersByTimeAsync(SHOT_WAIT_MS / 2);
    expect(named("preview_shot")).toHaveLength(1);
    emit("preview://annotate", { project: P, tab: TAB, phase: "drawn" });
    await tick();
    expect(named("preview_shot")).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(RECORDER_MIN_MS);
    expect(named("capture_create")).toHaveLength(2);
    // They never come: the screen is read as it stands.
    start({ drawn: false });
    await tick();
    await vi.advanceTimersByTimeAsync(2000);
    stop();
    await vi.advanceTimersByTimeAsync(SHOT_WAIT_MS - 1);
    expect(named("preview_shot")).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(named("preview_shot")).toHaveLength(3);
    await vi.advanceTimersByTimeAsync(RECORDER_MIN_MS);
    expect(named("capture_create")).toHaveLength(3);
  });

  it("takes no shot for a rectangle wholly outside the page area, nor without element", async () => {
    await setup();
    await remark(2000, { element: { selector: "#x", rect: { x: 900, y: 10, w: 50, h: 50 } } });
    await remark(2000, { element: null });
    expect(named("preview_shot")).toHaveLength(0);
    const specs = named("capture_create").map(([, a]) => [a.capture.shot, a.capture.spot]);
    expect(specs).toEqual([
      ["", "#x · vue 800×600"],
      ["", "point 12×34 · vue 800×600"],
    ]);
  });

  it("drops a press under 500 ms and says it was too short", async () => {
    const { lastError } = await setup();
    await remark(300);
    expect(named("voice_transcribe")).toHaveLength(0);
    expect(lastError()).toBe("remark too short — hold the click while you speak");
  });

  it("keeps the microphone open while armed, and counts a remark from its press", async () => {
    let answer: (s: unknown) => void = () => {};
    Object.defineProperty(navigator, "mediaDevices", {
      configurable: true,
      value: { getUserMedia: () => new Promise((r) => (answer = r)) },
    });
    const { s, lastError } = await setup();
    // The device takes 800 ms to open; the first remark, 1.2 s long, is pressed at once.
    start();
    await tick();
    await vi.advanceTimersByTimeAsync(800);
    answer(mic.stream);
    await tick();
    await vi.advanceTimersByTimeAsync(400);
    stop();
    await tick();
    // The recorder has run 400 ms: it goes on to its shortest run before it stops.
    expect(named("voice_transcribe")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(600);
    expect(named("voice_transcribe")).toHaveLength(1);
    expect(named("capture_create")).toHaveLength(1);
    expect(lastError()).toBeNull();
    // Still open between remarks; let go when the window is disarmed.
    expect(mic.stream.track.readyState).toBe("live");
    s.toggleArmed();
    await tick();
    expect(mic.stream.track.readyState).toBe("ended");
  });

  it("takes the press's length from the page when it gives it: its start comes only after a paint", async () => {
    const { host, lastError } = await setup();
    start();
    await tick();
    await vi.advanceTimersByTimeAsync(300);
    emit("preview://annotate", { project: P, tab: TAB, phase: "stop", held: 1200 });
    await vi.advanceTimersByTimeAsync(RECORDER_MIN_MS);
    expect(named("voice_transcribe")).toHaveLength(1);
    expect(lastError()).toBeNull();
    start();
    await tick();
    await vi.advanceTimersByTimeAsync(900);
    emit("preview://annotate", { project: P, tab: TAB, phase: "stop", held: 300 });
    await tick();
    expect(named("voice_transcribe")).toHaveLength(1);
    expect(lastError()).toBe("remark too short — hold the click while you speak");
    // Released before its start went out: only the stop comes, and it says the same.
    (host.setError as any).mockClear();
    emit("preview://annotate", { project: P, tab: TAB, phase: "stop", held: 120 });
    await tick();
    expect(lastError()).toBe("remark too short — hold the click while you speak");
    expect(FakeRecorder.instances).toHaveLength(2);
  });

  it("says the microphone was still opening when the press ended before it answered", async () => {
    let answer: (s: unknown) => void = () => {};
    Object.defineProperty(navigator, "mediaDevices", {
      configurable: true,
      value: { getUserMedia: () => new Promise((r) => (answer = r)) },
    });
    const { lastError } = await setup();
    start();
    await tick();
    await vi.advanceTimersByTimeAsync(1200);
    stop();
    answer(mic.stream);
    await tick();
    expect(named("voice_transcribe")).toHaveLength(0);
    expect(lastError()).toBe("the microphone was still opening — say it again");
  });

  it("ends a press whose stop never came when the next one starts", async () => {
    const { s } = await setup();
    start();
    await tick();
    await vi.advanceTimersByTimeAsync(1000);
    start();
    await tick();
    expect(FakeRecorder.instances.map((r) => r.state)).toEqual(["inactive", "recording"]);
    expect(named("capture_create")).toHaveLength(1);
    expect(s.get().recording).toBe(true);
  });

  it("says the microphone gave nothing when its track is muted", async () => {
    const { lastError } = await setup();
    mic.stream.track.muted = true;
    await remark(2000);
    expect(lastError()).toBe("the microphone gave nothing — another application may be holding it");
    expect(named("voice_transcribe")).toHaveLength(0);
  });

  it("says the microphone is unavailable with the error", async () => {
    const { s, lastError } = await setup({ armed: false });
    mic.refuse = new Error("Permission denied");
    s.toggleArmed();
    await tick();
    start();
    await tick();
    expect(lastError()).toBe("microphone unavailable — Permission denied");
    expect(s.get().recording).toBe(false);
  });

  it("meters the level as min(1, √r × 1.9) every 80 ms, then 0 at stop", async () => {
    await setup();
    media.sample = 136;
    start();
    await tick();
    await vi.advanceTimersByTimeAsync(170);
    const levels = () => named("preview_level").map(([, a]) => a.level);
    expect(levels()).toHaveLength(2);
    expect(levels()[0]).toBeCloseTo(Math.sqrt(8 / 128) * 1.9, 10);
    stop();
    await tick();
    expect(levels().at(-1)).toBe(0);
    expect(media.contexts.every((c) => c.closed)).toBe(true);
    await vi.advanceTimersByTimeAsync(500);
    expect(levels().at(-1)).toBe(0);
  });

  it("gives two storings in one second two stamps", async () => {
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    await setup({ answers: { voice_transcribe: () => held.then(() => "deux") } });
    await remark(600);
    await remark(600);
    vi.setSystemTime(new Date(2030, 0, 1, 10, 0, 5));
    release();
    await tick();
    const stamps = named("capture_create").map(([, a]) => a.stamp);
    expect(stamps).toHaveLength(2);
    expect(new Set(stamps).size).toBe(2);
  });

  it("counts the remarks being transcribed", async () => {
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    const { s } = await setup({ answers: { voice_transcribe: () => held.then(() => "x") } });
    await remark(600);
    await remark(600);
    await remark(600);
    expect(s.get().pending).toBe(3);
    release();
    await tick();
    expect(s.get().pending).toBe(0);
  });

  it("uses the stamp capture_create answers for the list, the pins, Delete and the séance sub-task", async () => {
    const seance = task({ id: "20300101000000", request: MARK + PAGE });
    const { s, setCaptures } = await setup({
      tasks: [seance],
      answers: {
        capture_create: () => {
          setCaptures([cap("S (2)")]);
          return "S (2)";
        },
        capture_delete: () => null,
      },
    });
    expect(s.get().seance).toBe(seance.id);
    await remark();
    expect(s.get().captures.map((c) => c.stamp)).toEqual(["S (2)"]);
    expect(named("task_create")[0][1]).toMatchObject({
      parent: seance.id,
      capture: "S (2)",
      shot: "captures/shot.png",
      title: "le bouton est décalé",
    });
    setCaptures([cap("S (2)")]);
    await s.deleteCapture("S (2)");
    expect(named("capture_delete")[0][1]).toEqual({ projectId: P, stamp: "S (2)" });
  });

  it("shows a failed transcription on the error line and stores nothing", async () => {
    const key = "Voice needs a DeepInfra API key for this project. Add it in the top-left menu → Project settings.";
    const { lastError } = await setup({
      answers: {
        voice_transcribe: () => {
          throw key;
        },
      },
    });
    await remark();
    expect(lastError()).toBe(key);
    expect(named("capture_create")).toHaveLength(0);
  });

  const refuse = (e: unknown) => () => {
    throw e;
  };
  it.each<[string, Setup, () => Promise<void>, string[]]>([
    ["a press under 500 ms", {}, () => remark(300), ["captures/shot.png"]],
    [
      "a stop before the microphone answered",
      {},
      async () => {
        start();
        stop();
        await tick();
      },
      ["captures/shot.png"],
    ],
    [
      "a muted microphone",
      {},
      () => {
        mic.stream.track.muted = true;
        return remark(2000);
      },
      ["captures/shot.png"],
    ],
    [
      "a refused microphone",
      { armed: false },
      async () => {
        mic.refuse = new Error("Permission denied");
        sessions[sessions.length - 1].toggleArmed();
        await tick();
        start();
        await tick();
      },
      ["captures/shot.png"],
    ],
    ["a failed transcription", { answers: { voice_transcribe: refuse("enregistrement vide") } }, () => remark(), ["captures/shot.png"]],
    ["a refused capture", { answers: { capture_create: refuse("capture vide") } }, () => remark(), ["captures/shot.png"]],
    ["a failed shot", { answers: { preview_shot: refuse("rectangle vide"), voice_transcribe: refuse("x") } }, () => remark(), []],
    [
      "a stored remark whose séance sub-task fails",
      { tasks: [task({ id: "20300101000000", request: MARK + PAGE })], answers: { task_create: refuse("no") } },
      () => remark(),
      [],
    ],
  ])("discards the shot of a remark that stores nothing: %s", async (_name, o, act, discarded) => {
    await setup(o);
    await act();
    await tick();
    expect(named("capture_shot_discard").map(([, a]) => a)).toEqual(discarded.map((path) => ({ projectId: P, path })));
  });
});

describe("pins and going to a capture", () => {
  it("sends the page's pins, and again after each ready; a pin click opens the sidebar on it", async () => {
    const tasks = [task({ id: "1", capture: "S1", state: "a_valider" })];
    const { s, host } = await setup({ captures: [cap("S2"), cap("X", "x"), cap("S1")], tasks });
    const last = () => named("preview_pins").at(-1)![1];
    expect(JSON.parse(last().pins).map((p: any) => [p.text, p.state])).toEqual([
      ["t S2", ""],
      ["t S1", "a_valider"],
    ]);
    const sent = named("preview_pins").length;
    emit("preview://annotate", { project: P, tab: TAB, phase: "ready", url: PAGE, title: "A" });
    expect(named("preview_pins")).toHaveLength(sent + 1);
    emit("preview://annotate", { project: P, tab: TAB, phase: "pin", index: 1 });
    expect(host.openSidebar).toHaveBeenCalled();
    expect(s.get().focusedPin).toBe(1);
    s.togglePins();
    expect(last().visible).toBe(false);
  });

  it("arms the page and gives it the focus, again for another tab, another address and a new load", async () => {
    const { s, host } = await setup();
    expect(named("preview_annotate").map(([, a]) => a.on)).toEqual([false, true]);
    expect(named("preview_focus")).toHaveLength(1);
    s.setHost({ ...host, activeTab: "preview-p-tab2" });
    s.setHost({ ...host });
    expect(named("preview_annotate").map(([, a]) => a.on)).toEqual([false, true, true, true]);
    (bridge.calls as any[]).length = 0;
    s.setHost({ ...host, address: "http://h/b" });
    expect(named("preview_annotate").map(([, a]) => a.on)).toEqual([true]);
    emit("preview://annotate", { project: P, tab: TAB, phase: "ready", url: "http://h/b" });
    emit("preview://annotate", { project: P, tab: "preview-p-tab9", phase: "ready", url: "http://h/c" });
    expect(named("preview_annotate").map(([, a]) => a.on)).toEqual([true, true]);
  });

  it("reveals on the same page, loads another page and reveals at its ready, never goes to a non-web marker", async () => {
    const { s } = await setup();
    s.goTo(cap("A", at(PAGE + "#x", { selector: "#a" })));
    expect(named("preview_reveal").map(([, a]) => a.selector)).toEqual(["#a"]);
    s.goTo(cap("F", at("file:///etc/passwd", { selector: "#f" })));
    s.goTo(cap("J", at("javascript:alert(1)")));
    s.goTo(cap("N", "x"));
    expect(named("preview_navigate")).toHaveLength(0);
    s.goTo(cap("B", at("http://h/b", { selector: "#b" })));
    expect(named("preview_navigate").map(([, a]) => a.url)).toEqual(["http://h/b"]);
    emit("preview://annotate", { project: P, tab: TAB, phase: "ready", url: "http://h/b" });
    expect(named("preview_reveal").map(([, a]) => a.selector)).toEqual(["#a", "#b"]);
  });
});

describe("resolution", () => {
  it("sends the unresolved page captures one by one and stores the answers as results", async () => {
    const answers = ["  à discuter : needs a migration", ""];
    const prompts: string[] = [];
    const { s } = await setup({
      captures: [cap("S2"), cap("S1"), cap("S0")],
      tasks: [task({ id: "9", capture: "S0", state: "terminee" })],
      answers: {
        captures_resolve: (a) => [
          task({ id: "100", title: "batch" }),
          ...a.items.map(([stamp, text]: [string, string], i: number) =>
            task({ id: String(101 + i), title: text, request: text, capture: stamp }),
          ),
        ],
      },
      conversation: {
        promptWhenIdleTurn: vi.fn(async (_p: string, text: string) => {
          prompts.push(text);
          return { text: answers.shift()!, died: false };
        }),
      },
    });
    expect(s.unresolved().map((c) => c.stamp)).toEqual(["S2", "S1"]);
    await s.resolve();
    expect(named("captures_resolve")[0][1].items).toEqual([
      ["S2", "t S2"],
      ["S1", "t S1"],
    ]);
    expect(prompts).toHaveLength(2);
    expect(prompts[0]).toContain("Où : ctx S2");
    expect(named("task_set_result").map(([, a]) => [a.id, a.result])).toEqual([
      ["101", "à discuter : needs a migration"],
      ["102", "sans rendu"],
    ]);
    expect(named("task_set_state").map(([, a]) => a.state)).toEqual(["en_cours", "en_cours"]);
    expect(s.get().working).toBeNull();
  });

  it("marks the remark failed when the agent dies during it", async () => {
    const { s, lastError } = await setup({
      captures: [cap("S1")],
      answers: { captures_resolve: () => [task({ id: "100" }), task({ id: "101", capture: "S1" })] },
      conversation: { promptWhenIdleTurn: vi.fn(async () => ({ text: "", died: true })) },
    });
    await s.resolve();
    expect(named("task_set_state").map(([, a]) => a.state)).toEqual(["en_cours", "echouee"]);
    expect(named("task_set_result")).toHaveLength(0);
    expect(lastError()).toBe("the agent stopped mid-turn — send your message again to resume");
  });
});

describe("séance", () => {
  const seance = task({ id: "20300101000000", request: MARK + PAGE, updated: "2030-01-01T09:00:00" });
  const waiting = (n: number) =>
    Array.from({ length: n }, (_, i) => task({ id: `2030010100010${i}`, parent: seance.id, capture: `C${i}`, title: `r${i}` }));

  it("creates the séance task with its title and mark", async () => {
    const { s } = await setup({ host: { address: "http://h/tarifs" } });
    vi.setSystemTime(new Date(2026, 11, 16, 9, 14));
    await s.toggleSeance();
    const [[, a]] = named("task_create");
    expect([a.title, a.request]).toEqual(["Séance sur /tarifs — 16/12 09:14", MARK + "http://h/tarifs"]);
    expect(s.get().seance).toBe(a.id);
  });

  it("joins the page's séance by itself, not another page's", async () => {
    const { s } = await setup({ tasks: [seance] });
    expect(s.get().seance).toBe(seance.id);
    const other = await setup({ tasks: [seance], host: { address: "http://h/b" } });
    expect(other.s.get().seance).toBeNull();
  });

  it("holds the question of a refused remark until retry or set aside", async () => {
    const answers = ["  à discuter : needs a migration", "FAIT : ok"];
    const { s } = await setup({
      tasks: [seance, ...waiting(1)],
      conversation: { promptWhenIdleTurn: vi.fn(async () => ({ text: answers.shift()!, died: false })) },
    });
    await tick();
    expect(s.get().question).toEqual({ id: waiting(1)[0].id, said: "needs a migration" });
    expect(named("task_set_state").map(([, a]) => a.state)).toEqual(["en_cours", "bloquee"]);
    await s.retry();
    await tick();
    expect(named("task_set_state").map(([, a]) => a.state)).toEqual(["en_cours", "bloquee", "en_attente", "en_cours"]);
    expect(named("task_set_result").map(([, a]) => a.result)).toEqual(["FAIT : ok"]);
  });

  it("holds the queue at six waiting remarks and goes on once one is gone", async () => {
    const six = waiting(6);
    const { s, conversation, setTasks } = await setup({ tasks: [seance, ...six] });
    await tick();
    expect(s.waiting()).toHaveLength(6);
    expect(conversation.promptWhenIdleTurn).not.toHaveBeenCalled();
    setTasks([seance, ...six.slice(1)]);
    emit("tasks://changed", P);
    await tick();
    expect((conversation.promptWhenIdleTurn as any).mock.calls[0][2]).toEqual({ echoText: "r1" });
  });

  it("takes the newest list when the reads answer out of order", async () => {
    const six = waiting(6);
    const { s, conversation, setCaptures } = await setup({
      tasks: [seance, ...six],
      conversation: { start: vi.fn(() => new Promise<void>(() => {})) },
    });
    await tick();
    const answers: Array<(t: Task[]) => void> = [];
    bridge.answers.tasks_list = () => new Promise<Task[]>((r) => answers.push(r));
    const captured = [cap("S1")];
    const late: Array<(c: Capture[]) => void> = [];
    bridge.answers.captures_list = () => new Promise<Capture[]>((r) => late.push(r));
    emit("tasks://changed", P);
    emit("tasks://changed", P);
    void s.readCaptures();
    void s.readCaptures();
    await tick();
    expect(answers).toHaveLength(2);
    // The newer read (one remark gone) answers first, the older one (all six) last.
    answers[1]([seance, ...six.slice(1)]);
    late[1](captured);
    await tick();
    answers[0]([seance, ...six]);
    late[0]([]);
    await tick();
    expect(s.get().tasks).toHaveLength(6);
    expect(s.get().captures).toEqual(captured);
    expect(conversation.start).toHaveBeenCalledTimes(1);
    setCaptures([]);
  });

  it("marks a remark failed when the agent dies during it", async () => {
    const { lastError } = await setup({
      tasks: [seance, ...waiting(1)],
      conversation: { promptWhenIdleTurn: vi.fn(async () => ({ text: "", died: true })) },
    });
    await tick();
    expect(named("task_set_state").map(([, a]) => a.state)).toEqual(["en_cours", "echouee"]);
    expect(lastError()).toBe("the agent stopped mid-turn — send your message again to resume");
  });

  it("shows a failed close and does not join that séance again by itself", async () => {
    const { s, lastError } = await setup({
      tasks: [seance],
      answers: {
        task_set_state: () => {
          throw "invalid task id: t-9";
        },
      },
    });
    expect(s.get().seance).toBe(seance.id);
    await s.toggleSeance();
    expect(lastError()).toBe("This task cannot be read.");
    emit("tasks://changed", P);
    await tick();
    expect(s.get().seance).toBeNull();
    await s.toggleSeance();
    expect(s.get().seance).toBe(seance.id);
  });

  it("does not try a failing remark again until the waiting remarks change", async () => {
    const { conversation } = await setup({
      tasks: [seance, ...waiting(1)],
      conversation: { start: vi.fn(async () => Promise.reject("agent introuvable")) },
    });
    await tick();
    emit("tasks://changed", P);
    await tick();
    expect(conversation.start).toHaveBeenCalledTimes(1);
  });
});
