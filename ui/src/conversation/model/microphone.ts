// The page keeps one microphone stream for dictation and for voice remarks in preview windows.

const RECORDING_TYPES = ["audio/webm;codecs=opus", "audio/webm", "audio/ogg"];

/** The first recording type the browser's recorder supports, else undefined. */
export function pickRecordingType(): string | undefined {
  if (typeof MediaRecorder === "undefined" || typeof MediaRecorder.isTypeSupported !== "function") return undefined;
  return RECORDING_TYPES.find((t) => MediaRecorder.isTypeSupported(t));
}

let kept: MediaStream | null = null;

/** The kept stream while it has a live audio track; otherwise a new audio-only stream. */
export async function sharedMicrophone(): Promise<MediaStream> {
  if (kept && kept.getAudioTracks().some((t) => t.readyState === "live")) return kept;
  if (kept) for (const t of kept.getTracks()) t.stop();
  kept = null;
  const stream = await navigator.mediaDevices.getUserMedia({ audio: true, video: false });
  kept = stream;
  return stream;
}

/** Stops every track of the kept stream and forgets it. */
export function releaseMicrophone(): void {
  if (kept) for (const t of kept.getTracks()) t.stop();
  kept = null;
}

/** True when every audio track is muted or no longer live (another application may hold the device). */
export function microphoneSilent(stream: MediaStream): boolean {
  return stream.getAudioTracks().every((t) => t.muted || t.readyState !== "live");
}
