import { fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";

const calls: Array<[string, any]> = [];
vi.mock("../bridge", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../bridge")>()),
  currentWindowLabel: () => "project:p1",
  invoke: (cmd: string, args: object = {}) => {
    calls.push([cmd, args]);
    return Promise.reject("not available");
  },
}));

import { Crash } from "./Crash";

let broken = true;
function View() {
  if (broken) throw new Error("view exploded");
  return <div>view is fine</div>;
}

beforeEach(() => {
  calls.length = 0;
  broken = true;
  vi.spyOn(console, "error").mockImplementation(() => {});
});

describe("Crash", () => {
  it("holds a render error, reports it once with both stacks, and renders again on Try again", () => {
    render(
      <Crash>
        <View />
      </Crash>,
    );
    expect(screen.getByRole("alert").textContent).toContain("view exploded");
    expect(screen.queryByRole("button", { name: "Back to projects" })).toBeNull();
    expect(calls).toHaveLength(1);
    const [cmd, args] = calls[0];
    expect(cmd).toBe("report_boot_error");
    expect(args.label).toBe("project:p1");
    const [message, ...rest] = args.message.split("\n");
    expect(message).toBe("view exploded");
    expect(rest.join("\n")).toContain("View");

    // A second failure after Try again shows the panel again and reports again.
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    expect(calls).toHaveLength(2);
    broken = false;
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    expect(screen.getByText("view is fine")).toBeTruthy();
    expect(calls).toHaveLength(2);
  });

  it("goes back to the projects when it has a way back", () => {
    const onReset = vi.fn(() => {
      broken = false;
    });
    render(
      <Crash onReset={onReset}>
        <View />
      </Crash>,
    );
    fireEvent.click(screen.getByRole("button", { name: "Back to projects" }));
    expect(onReset).toHaveBeenCalledTimes(1);
    expect(screen.getByText("view is fine")).toBeTruthy();
  });
});
