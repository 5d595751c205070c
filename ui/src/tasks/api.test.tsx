import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { emit, named, resetBridge } from "../test/fakeBridge";

vi.mock("../bridge", async (importOriginal) =>
  (await import("../test/fakeBridge")).mockBridge(await importOriginal<typeof import("../bridge")>()),
);

import { TaskChip } from "../components/TaskChip";
import { subscribeOpenTask } from "../lib/signals";
import { task } from "../test/tasks";
import { taskCommands } from "./api";

const flush = () => act(async () => {});

describe("task creation", () => {
  it("takes the next id when another window took this one", async () => {
    resetBridge({
      task_create: ({ id }) => {
        if (named("task_create").length < 3) throw `task already exists: ${id}`;
        return task({ id });
      },
    });
    const made = await taskCommands.create("p", "Title");
    const ids = named("task_create").map(([, a]) => Number(a.id));
    expect(ids).toHaveLength(3);
    expect(ids[1]).toBe(ids[0] + 1);
    expect(ids[2]).toBe(ids[1] + 1);
    expect(made.id).toBe(String(ids[2]));
  });

  it("gives up after a few tries, and passes other errors at once", async () => {
    resetBridge({ task_create: ({ id }) => Promise.reject(`task already exists: ${id}`) });
    await expect(taskCommands.create("p", "T")).rejects.toMatch(/^task already exists/);
    expect(named("task_create")).toHaveLength(5);
    resetBridge({ task_create: () => Promise.reject("empty task") });
    await expect(taskCommands.create("p", " ")).rejects.toBe("empty task");
    expect(named("task_create")).toHaveLength(1);
  });
});

describe("task chips", () => {
  it("share one list per project, and turn into a button once the task exists", async () => {
    let tasks = [task({ id: "20250101120001", title: "Known" })];
    resetBridge({ tasks_list: () => tasks });
    render(
      <>
        <TaskChip projectId="p" id="20250101120000" />
        <TaskChip projectId="p" id="20250101120001" />
      </>,
    );
    await flush();
    expect(named("tasks_list")).toHaveLength(1);
    expect(screen.getByText("20250101120000").tagName).toBe("CODE");
    expect(screen.getByText("Known").closest("button")!.title).toBe("20250101120001");
    tasks = [...tasks, task({ id: "20250101120000", title: "New one" })];
    act(() => emit("tasks://changed"));
    await flush();
    expect(named("tasks_list")).toHaveLength(2);
    const opened: string[] = [];
    const stop = subscribeOpenTask((id) => opened.push(id));
    fireEvent.click(screen.getByText("New one"));
    stop();
    expect(opened).toEqual(["20250101120000"]);
  });

  it("shows bare ids when the list cannot be read", async () => {
    resetBridge({ tasks_list: () => Promise.reject("unknown project: p") });
    render(<TaskChip projectId="p" id="20250101120000" />);
    await flush();
    expect(screen.getByText("20250101120000").tagName).toBe("CODE");
  });
});
