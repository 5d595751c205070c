// Stand-ins for the web view's media: the microphone, the recorder and the audio analyser.
import { vi } from "vitest";

export class FakeTrack {
  muted = false;
  readyState: "live" | "ended" = "live";
  stop() {
    this.readyState = "ended";
  }
}

export class FakeStream {
  track = new FakeTrack();
  getAudioTracks() {
    return [this.track];
  }
  getTracks() {
    return [this.track];
  }
}

export class FakeRecorder {
  static instances: FakeRecorder[] = [];
  static isTypeSupported = (t: string) => t === "audio/webm;codecs=opus";
  state: "inactive" | "recording" = "inactive";
  mimeType: string;
  ondataavailable: ((e: { data: Blob }) => void) | null = null;
  onstop: (() => void) | null = null;
  constructor(
    public stream: unknown,
    options?: { mimeType?: string },
  ) {
    this.mimeType = options?.mimeType ?? "";
    FakeRecorder.instances.push(this);
  }
  start() {
    this.state = "recording";
  }
  stop() {
    if (this.state !== "recording") return;
    this.state = "inactive";
    this.ondataavailable?.({ data: new Blob([new Uint8Array([1, 2, 3])], { type: this.mimeType }) });
    this.onstop?.();
  }
}

export const media = {
  sample: 128,
  contexts: [] as Array<{ closed: boolean }>,
};

class FakeAudioContext {
  closed = false;
  constructor() {
    media.contexts.push(this);
  }
  createAnalyser() {
    return {
      fftSize: 2048,
      getByteTimeDomainData: (buf: Uint8Array) => buf.fill(media.sample),
      connect() {},
    };
  }
  createMediaStreamSource() {
    return { connect() {} };
  }
  close() {
    this.closed = true;
    return Promise.resolve();
  }
}

/** Installs the fakes; `getUserMedia` answers `stream()` or throws what `refuse` holds. */
export function installMedia() {
  const state = { stream: new FakeStream(), refuse: null as unknown, asked: 0 };
  FakeRecorder.instances = [];
  media.sample = 128;
  media.contexts = [];
  vi.stubGlobal("MediaRecorder", FakeRecorder);
  vi.stubGlobal("AudioContext", FakeAudioContext);
  Object.defineProperty(navigator, "mediaDevices", {
    configurable: true,
    value: {
      getUserMedia: async () => {
        state.asked++;
        if (state.refuse) throw state.refuse;
        return state.stream;
      },
    },
  });
  return state;
}
