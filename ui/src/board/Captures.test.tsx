import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { named, resetBridge } from "../test/fakeBridge";

vi.mock("../bridge", async (importOriginal) =>
  (await import("../test/fakeBridge")).mockBridge(await importOriginal<typeof import("../bridge")>()),
);

import { setLanguage } from "../i18n";
import { en } from "../i18n/en";
import { Captures } from "./Captures";

const flush = () => act(async () => {});
const capture = (i: number) => ({
  stamp: `2030-01-01T00:00:${String(i).padStart(2, "0")}`,
  context: "",
  text: `note ${i}`,
  shot: "",
  task: "",
  data: "",
});

beforeEach(() => setLanguage("en"));

describe("captures inbox", () => {
  it("counts twelve and lists eight", async () => {
    resetBridge({ captures_list: () => Array.from({ length: 12 }, (_, i) => capture(i)) });
    render(<Captures projectId="p" onCreated={vi.fn()} />);
    await flush();
    expect(screen.getByTestId("captures-count").textContent).toBe("12");
    expect(screen.getAllByTestId("capture-row")).toHaveLength(8);
  });

  it("creates the ticked proposals in order, an empty request taking the title", async () => {
    resetBridge({
      captures_list: () => [capture(1)],
      tasks_decompose: () => [
        { title: "A", request: "" },
        { title: "B", request: "do b" },
        { title: "C", request: "" },
      ],
      task_create: (a) => ({ id: a.id }),
    });
    const onCreated = vi.fn();
    render(<Captures projectId="p" onCreated={onCreated} />);
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Break into tasks" }));
    await flush();
    fireEvent.click(screen.getByText("3 proposed"));
    fireEvent.click(screen.getByText("B"));
    fireEvent.click(screen.getByRole("button", { name: /Create 2 task/ }));
    await flush();
    expect(named("task_create").map(([, a]) => [a.title, a.request])).toEqual([
      ["A", "A"],
      ["C", "C"],
    ]);
    expect(onCreated).toHaveBeenCalledTimes(1);
  });

  it("says so when there is nothing to break down", async () => {
    resetBridge({ captures_list: () => [capture(1)], tasks_decompose: () => [] });
    render(<Captures projectId="p" onCreated={vi.fn()} />);
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Break into tasks" }));
    await flush();
    fireEvent.click(screen.getByText("Nothing to break down"));
    expect(screen.getByText(en.captures.nothingFound)).toBeTruthy();
  });
});
