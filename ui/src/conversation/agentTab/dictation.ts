// Dictation in a conversation tab: one press records from the shared microphone, the next stops
// and turns the recording into text for the message box.
import { useCallback, useEffect, useRef, useState } from "react";
import { translate } from "../../i18n";
import { tabApi } from "../model/api";
import { errorText } from "../../lib/errors";
import { microphoneSilent, pickRecordingType, sharedMicrophone } from "../model/microphone";
import { recordingOutcome } from "../model/tab";

export interface Dictation {
  listening: boolean;
  error: string | null;
  toggle: () => void;
  clearError: () => void;
}

export function useDictation(projectId: string, insert: (text: string) => void): Dictation {
  const [listening, setListening] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const recorder = useRef<MediaRecorder | null>(null);
  const insertRef = useRef(insert);
  insertRef.current = insert;
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
      const r = recorder.current;
      recorder.current = null;
      // A tab that goes away drops what it was recording.
      if (r && r.state !== "inactive") {
        r.onstop = null;
        r.stop();
      }
    };
  }, []);

  const toggle = useCallback(() => {
    const running = recorder.current;
    if (running) {
      if (running.state !== "inactive") running.stop();
      return;
    }
    setError(null);
    void (async () => {
      let stream: MediaStream;
      let r: MediaRecorder;
      const type = pickRecordingType();
      try {
        stream = await sharedMicrophone();
        r = new MediaRecorder(stream, type ? { mimeType: type } : undefined);
      } catch (e) {
        if (alive.current) setError(translate("conversation.micUnavailable", { error: errorText(e, { peer: true }) }));
        return;
      }
      const pieces: Blob[] = [];
      const started = Date.now();
      r.ondataavailable = (e) => {
        if (e.data && e.data.size > 0) pieces.push(e.data);
      };
      r.onstop = async () => {
        recorder.current = null;
        if (!alive.current) return;
        setListening(false);
        const mime = r.mimeType || type || "";
        const blob = new Blob(pieces, mime ? { type: mime } : undefined);
        const outcome = recordingOutcome(Date.now() - started, microphoneSilent(stream), blob.size);
        if (outcome.kind === "drop") return;
        if (outcome.kind === "error") {
          setError(translate(outcome.key));
          return;
        }
        try {
          const text = await tabApi.transcribe(projectId, blob, mime || "audio/webm");
          if (typeof text === "string" && text.trim() && alive.current) insertRef.current(text);
        } catch (e) {
          if (alive.current) setError(errorText(e));
        }
      };
      recorder.current = r;
      r.start();
      setListening(true);
    })();
  }, [projectId]);

  return { listening, error, toggle, clearError: useCallback(() => setError(null), []) };
}
