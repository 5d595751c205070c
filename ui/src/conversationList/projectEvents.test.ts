import { act } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { emit, named, resetBridge } from "../test/fakeBridge";

vi.mock("../bridge", async (importOriginal) =>
  (await import("../test/fakeBridge")).mockBridge(await importOriginal<typeof import("../bridge")>()),
);

import { renderHook } from "@testing-library/react";
import { conversationController, resetConversationsForTests } from "../conversation/model/controller";
import { stateOf, updateState } from "../conversation/model/state";
import { useProjectRunsAndForks } from "./projectEvents";

const P = "proj";
const flush = () => act(async () => {});

beforeEach(() => {
  resetConversationsForTests();
  resetBridge({ acp_start: () => ({ initialize: { _meta: { steering: { supported: true } } } }), transcript_read: () => [] });
});

describe("forks and runs of a project window", () => {
  it("a fork gets one prompt showing its brief, and its parent a running marker", async () => {
    const hook = renderHook(() => useProjectRunsAndForks(P));
    await flush();
    emit("forks://spawned", {
      projectId: P,
      parent: "main",
      id: "c1",
      title: "Audit",
      prompt: "PREAMBLE\nCheck the logs",
      brief: "Check the logs",
    });
    emit("forks://spawned", { projectId: "other", parent: "main", id: "c2", title: "Not ours", prompt: "x", brief: "x" });
    await flush();
    expect(named("acp_prompt").map(([, a]) => [a.conversation, a.text])).toEqual([["c1", "PREAMBLE\nCheck the logs"]]);
    expect(stateOf(P, "c1").entries[0]).toMatchObject({ kind: "user", text: "Check the logs" });
    expect(stateOf(P, "main").entries).toEqual([{ kind: "fork", id: "c1", title: "Audit", state: "running" }]);
    hook.unmount();
    emit("forks://spawned", { projectId: P, parent: "main", id: "c3", title: "Late", prompt: "x", brief: "x" });
    await flush();
    expect(named("acp_prompt")).toHaveLength(1);
  });

  it.each([
    [0, "done", { code: 0 }, "a réussi (code 0)"],
    [2, "failed", { code: 2 }, "a ÉCHOUÉ (code 2)"],
    [-1, "failed", {}, "s'est arrêtée sans code — arrêtée à la main, sans doute"],
    [null, "failed", {}, "s'est arrêtée sans code — arrêtée à la main, sans doute"],
  ])("a run ending with code %s shows %s and tells the agent", async (code, state, fields, outcome) => {
    renderHook(() => useProjectRunsAndForks(P));
    await conversationController("main", P).start(P);
    updateState(P, "main", { inFlight: 1, status: "busy" });
    emit("runs://started", { projectId: P, conversation: "main", id: "run-1", name: "build" });
    emit("runs://ended", { projectId: "other", conversation: "main", id: "run-1", name: "build", code: 0, notify: true });
    expect(stateOf(P, "main").entries).toEqual([{ kind: "run", id: "run-1", name: "build", state: "running" }]);
    emit("runs://ended", { projectId: P, conversation: "main", id: "run-1", name: "build", code, notify: true });
    await flush();
    expect(stateOf(P, "main").entries).toEqual([{ kind: "run", id: "run-1", name: "build", state, ...fields }]);
    expect(named("acp_steer").map(([, a]) => a.text)).toEqual([
      `[atelier] La commande « build » ${outcome}. Sa sortie se lit avec service_logs et l'identifiant run-1.`,
    ]);
  });

  it("a run that starts while the conversation's saved transcript is read keeps its row and its notice", async () => {
    let saved!: (v: unknown) => void;
    resetBridge({
      acp_start: () => ({ initialize: { _meta: { steering: { supported: true } } } }),
      transcript_read: () => new Promise((r) => (saved = r)),
      acp_turn: () => ({ running: true, prompt: "build it", text: "", seq: 0 }),
    });
    renderHook(() => useProjectRunsAndForks(P));
    const started = conversationController("main", P).start(P);
    await flush();
    emit("runs://started", { projectId: P, conversation: "main", id: "run-1", name: "build" });
    saved([{ kind: "user", text: "earlier" }]);
    await started;
    expect(stateOf(P, "main").entries).toEqual([
      { kind: "user", text: "earlier" },
      { kind: "run", id: "run-1", name: "build", state: "running" },
      { kind: "user", text: "build it" },
    ]);
    emit("runs://ended", { projectId: P, conversation: "main", id: "run-1", name: "build", code: 0, notify: true });
    await flush();
    expect(stateOf(P, "main").entries[1]).toMatchObject({ kind: "run", state: "done", code: 0 });
    expect(named("acp_steer")).toHaveLength(1);
  });
});
