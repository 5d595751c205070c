import { act } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { bridge, emit, named, resetBridge } from "../test/fakeBridge";

vi.mock("../bridge", async (importOriginal) =>
  (await import("../test/fakeBridge")).mockBridge(await importOriginal<typeof import("../bridge")>()),
);

import { mainConversation, resetConversationsForTests } from "../conversation/model/controller";
import { task } from "../test/tasks";
import { taskCommands } from "../tasks/api";
import { TaskCycle } from "./cycle";
import { framingPrompt, reportPrompt } from "../tasks/model";

const flush = () => act(async () => {});
const framed = (grasp: string) => "ok\n```json\n" + JSON.stringify({ grasp, touch: [], proof: "", unsure: "" }) + "\n```";
const prompts = () => named("acp_prompt").map(([, a]) => a.text as string);
const turnEnd = (text: string) => emit("acp://turn-end", { projectId: "p1", conversation: "main", turn: { ok: true, text } });

function setup(answers: Record<string, (a: any) => unknown> = {}) {
  resetConversationsForTests();
  resetBridge({ acp_start: () => ({}), transcript_read: () => [], ...answers });
  const reload = vi.fn();
  const cycle = new TaskCycle({ projectId: "p1", conversation: mainConversation, tasks: taskCommands, reload, reportStyle: () => "" });
  return { cycle, reload };
}

const A = task({ id: "a", request: "Request A" });
const B = task({ id: "b", request: "Request B" });

beforeEach(() => vi.useRealTimers());

describe("task cycle", () => {
  it("holds a framing during the user's turn and sends it alone afterwards", async () => {
    const { cycle } = setup();
    await mainConversation.start("p1");
    await mainConversation.prompt("user question");
    cycle.frame(A);
    await flush();
    expect(prompts()).toEqual(["user question"]);
    turnEnd("user answer");
    await flush();
    expect(prompts()).toEqual(["user question", framingPrompt("Request A")]);
    turnEnd(framed("got A"));
    await flush();
    expect(named("task_set_framing").map(([, a]) => [a.id, a.grasp])).toEqual([["a", "got A"]]);
    expect(cycle.get().framing).toEqual([]);
  });

  it("marks the task when the framing answer holds nothing readable, until it is framed again", async () => {
    const { cycle } = setup();
    await mainConversation.start("p1");
    cycle.frame(A);
    await flush();
    turnEnd("I looked around and changed nothing.");
    await flush();
    expect(named("task_set_framing")).toHaveLength(0);
    expect(cycle.get().unframed).toEqual({ a: true });
    cycle.frame(A);
    await flush();
    expect(cycle.get().unframed).toEqual({});
    turnEnd(framed("got A"));
    await flush();
    expect(named("task_set_framing")).toHaveLength(1);
    expect(cycle.get().unframed).toEqual({});
  });

  it("takes a turn that ends before acp_prompt answers", async () => {
    let answer!: () => void;
    const { cycle } = setup({ acp_prompt: () => new Promise<null>((r) => (answer = () => r(null))) });
    cycle.frame(A);
    await flush();
    emit("acp://turn-start", { projectId: "p1", conversation: "main" });
    turnEnd(framed("early"));
    await flush();
    expect(named("task_set_framing")).toHaveLength(1);
    answer();
    await flush();
    expect(mainConversation.get().inFlight).toBe(0);
  });

  it("does not take the turn of a user message queued behind the board's", async () => {
    const { cycle } = setup();
    cycle.frame(A);
    await flush();
    await mainConversation.prompt("typed meanwhile");
    expect(mainConversation.get().queued).toEqual(["typed meanwhile"]);
    turnEnd(framed("for A"));
    await flush();
    expect(prompts()).toEqual([framingPrompt("Request A"), "typed meanwhile"]);
    turnEnd(framed("user's turn"));
    await flush();
    expect(named("task_set_framing").map(([, a]) => a.grasp)).toEqual(["for A"]);
  });

  it("writes the run's state at once but sends its prompt behind a framing", async () => {
    const { cycle } = setup();
    cycle.frame(A);
    expect(cycle.run(B)).toBe(true);
    await flush();
    expect(named("task_set_state").map(([, a]) => [a.id, a.state])).toEqual([["b", "en_cours"]]);
    expect(prompts()).toEqual([framingPrompt("Request A")]);
    turnEnd(framed("A"));
    await flush();
    expect(prompts()[1]).toBe(reportPrompt("Request B", ""));
    turnEnd('```json\n{"resume":"did B","checks":["look"]}\n```');
    await flush();
    expect(named("task_set_result").map(([, a]) => [a.id, a.result, a.checks])).toEqual([["b", "did B", ["look"]]]);
    expect(cycle.get().run).toBeNull();
  });

  it("empties the slot when the agent cannot start: a run goes failed, a framing stays waiting", async () => {
    const { cycle } = setup({
      acp_start: () => {
        throw "no adapter";
      },
    });
    cycle.frame(A);
    await flush();
    expect(cycle.get().framing).toEqual([]);
    cycle.run(B);
    await flush();
    expect(cycle.get().run).toBeNull();
    expect(named("task_set_state").map(([, a]) => a.state)).toEqual(["en_cours", "echouee"]);
  });

  it("keeps a report the back end refused, and stores it on retry", async () => {
    let refuse = true;
    const { cycle } = setup({
      task_set_result: () => {
        if (refuse) throw "cannot write: disk full";
        return null;
      },
    });
    cycle.run(B);
    await flush();
    turnEnd('{"resume":"kept"}');
    await flush();
    expect(cycle.get().unsaved.b).toMatchObject({ result: "kept", error: "The change could not be saved on disk." });
    refuse = false;
    cycle.retryReport("b");
    await flush();
    expect(cycle.get().unsaved.b).toBeUndefined();
    expect(named("task_set_result")).toHaveLength(2);
  });

  it.each([
    ["another project", { projectId: "p2", id: "a" }, false],
    ["an unknown id", { projectId: "p1", id: "zz" }, false],
    ["a known task", { projectId: "p1", id: "a" }, true],
  ])("tasks://start for %s", async (_name, payload, runs) => {
    const { cycle } = setup();
    cycle.startRequested(payload, [A]);
    await flush();
    expect(cycle.get().run !== null).toBe(runs);
  });

  it("tasks://start while busy does nothing", async () => {
    const { cycle } = setup();
    cycle.run(B);
    cycle.startRequested({ projectId: "p1", id: "a" }, [A, B]);
    await flush();
    expect(cycle.get().run).toBe("b");
    expect(named("task_set_state")).toHaveLength(1);
    expect(bridge.calls.some(([c, a]) => c === "task_set_state" && a.id === "a")).toBe(false);
  });

  it("takes the answer of its own turn, not that of another window's prompt ending first", async () => {
    let n = 0;
    const { cycle } = setup({ acp_prompt: () => ({ turn: `t${++n}` }) });
    cycle.run(A);
    await flush();
    expect(prompts()).toEqual([reportPrompt("Request A", "")]);
    // Another window prompts the same conversation; its turn ends before the run's.
    emit("acp://turn-start", { projectId: "p1", conversation: "main", turn: "other-1" });
    emit("acp://turn-end", {
      projectId: "p1",
      conversation: "main",
      turn: { id: "other-1", ok: true, text: '{"resume":"FOREIGN answer about the page."}' },
    });
    await flush();
    expect(named("task_set_result")).toHaveLength(0);
    expect(cycle.get().run).toBe("a");
    emit("acp://turn-end", { projectId: "p1", conversation: "main", turn: { id: "t1", ok: true, text: '{"resume":"did A"}' } });
    await flush();
    expect(named("task_set_result").map(([, a]) => [a.id, a.result])).toEqual([["a", "did A"]]);
  });

  it("takes its own turn when its end comes before acp_prompt's answer, among others", async () => {
    let answer!: () => void;
    const { cycle } = setup({ acp_prompt: () => new Promise((r) => (answer = () => r({ turn: "mine" }))) });
    cycle.frame(A);
    await flush();
    emit("acp://turn-end", { projectId: "p1", conversation: "main", turn: { id: "theirs", ok: true, text: framed("not A") } });
    emit("acp://turn-end", { projectId: "p1", conversation: "main", turn: { id: "mine", ok: true, text: framed("for A") } });
    await flush();
    expect(named("task_set_framing")).toHaveLength(0);
    answer();
    await flush();
    expect(named("task_set_framing").map(([, a]) => a.grasp)).toEqual(["for A"]);
  });

  it.each([
    ["claimed first", true, 1],
    ["claimed by another window", false, 0],
  ])("tasks://start with an offer %s", async (_name, mine, runs) => {
    const { cycle } = setup({ task_start_claim: () => mine });
    cycle.startRequested({ projectId: "p1", id: "a", offer: "o-1" }, [A]);
    await flush();
    expect(named("task_start_claim").map(([, a]) => a.offer)).toEqual(["o-1"]);
    expect(named("task_set_state")).toHaveLength(runs);
  });

  it("a run the back end refuses to start is reported, not dropped", async () => {
    const onRunError = vi.fn();
    resetConversationsForTests();
    resetBridge({
      acp_start: () => ({}),
      transcript_read: () => [],
      task_set_state: () => {
        throw "cannot read: No such file or directory";
      },
    });
    const cycle = new TaskCycle({
      projectId: "p1",
      conversation: mainConversation,
      tasks: taskCommands,
      reload: vi.fn(),
      reportStyle: () => "",
      onRunError,
    });
    cycle.run(A);
    await flush();
    expect(onRunError).toHaveBeenCalledWith(A, "cannot read: No such file or directory");
    expect(cycle.get().run).toBeNull();
  });
});
