import { beforeEach, describe, expect, it } from "vitest";
import {
  agentClosed,
  cancelEcho,
  expectClose,
  expectEcho,
  rearmRelaunch,
  resetStatesForTests,
  restartBeforeNextMessage,
  restartWhenTurnEnds,
  takeEcho,
  takeExpectedClose,
  takeRelaunch,
  takeRestartBeforeNextMessage,
  takeRestartWhenTurnEnds,
  updateState,
  type Status,
} from "./state";

beforeEach(() => resetStatesForTests());

describe("what the page keeps of a conversation's agent", () => {
  const running = (projectId: string, id: string) => updateState(projectId, id, { status: "ready" });

  it.each([
    { what: "echoes of own prompts", expect: expectEcho, take: takeEcho },
    {
      what: "closes the page caused",
      expect: (p: string, id: string) => (running(p, id), expectClose(p, id)),
      take: takeExpectedClose,
    },
  ])("counts $what per project and conversation", ({ expect: expectOne, take }) => {
    expectOne("p", "main");
    expectOne("p", "main");
    expectOne("q", "main");
    expect([take("p", "main"), take("p", "main"), take("p", "main")]).toEqual([true, true, false]);
    expect([take("p", "other"), take("q", "main"), take("q", "main")]).toEqual([false, true, false]);
  });

  it("never counts an echo below none: a refused prompt after the agent closed keeps the next one's", () => {
    expectEcho("p", "main");
    agentClosed("p", "main");
    cancelEcho("p", "main");
    cancelEcho("p", "main");
    expect(takeEcho("p", "main")).toBe(false);
    expectEcho("p", "main");
    expect([takeEcho("p", "main"), takeEcho("p", "main")]).toEqual([true, false]);
  });

  it.each<{ status: Status; expected: boolean }>([
    { status: "ready", expected: true },
    { status: "busy", expected: true },
    { status: "idle", expected: false },
    { status: "starting", expected: false },
    { status: "dead", expected: false },
  ])("expects a close of an agent $status: $expected", ({ status, expected }) => {
    updateState("p", "main", { status });
    expectClose("p", "main");
    expect(takeExpectedClose("p", "main")).toBe(expected);
  });

  it.each([
    { what: "a restart after the turn", mark: restartWhenTurnEnds, take: takeRestartWhenTurnEnds },
    { what: "a restart before the next message", mark: restartBeforeNextMessage, take: takeRestartBeforeNextMessage },
  ])("takes $what once however often it was asked", ({ mark, take }) => {
    mark("p", "main");
    mark("p", "main");
    expect([take("q", "main"), take("p", "main"), take("p", "main")]).toEqual([false, true, false]);
  });

  it("relaunches a held message once until a turn goes through", () => {
    expect([takeRelaunch("p", "main"), takeRelaunch("p", "main"), takeRelaunch("p", "other")]).toEqual([true, false, true]);
    rearmRelaunch("p", "main");
    expect(takeRelaunch("p", "main")).toBe(true);
  });
});
