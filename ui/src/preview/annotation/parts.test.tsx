import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { named, resetBridge } from "../../test/fakeBridge";

vi.mock("../../bridge", async (importOriginal) =>
  (await import("../../test/fakeBridge")).mockBridge(await importOriginal<typeof import("../../bridge")>()),
);

import { setLanguage } from "../../i18n";
import { task } from "../../test/tasks";
import type { Task } from "../../tasks/model";
import { PreviewWindowContext, previewParts, type PreviewWindow } from "../window";
import type { Capture } from "./model";
import { resetAnnotationForTests } from "./parts";

const PAGE = "http://h/a";
const flush = () => act(async () => {});
const at = (url: string, extra: object = {}) => JSON.stringify({ url, ...extra });
const cap = (stamp: string, data = at(PAGE), shot = ""): Capture => ({ stamp, context: "", text: "t " + stamp, shot, task: "", data });

function Window({ win }: { win: PreviewWindow }) {
  const { AddressTools, Sidebar, StripsAbove, StripsBelow, Overlay } = previewParts;
  return (
    <PreviewWindowContext.Provider value={win}>
      {AddressTools && <AddressTools />}
      {Sidebar && <Sidebar />}
      {StripsAbove && <StripsAbove />}
      {StripsBelow && <StripsBelow />}
      {Overlay && <Overlay />}
    </PreviewWindowContext.Provider>
  );
}

async function show(captures: Capture[], tasks: Task[] = []) {
  resetBridge({ captures_list: () => captures, tasks_list: () => tasks, capture_shot: ({ path }) => "data:image/png;base64," + path });
  const win: PreviewWindow = {
    label: "preview-p",
    projectId: "p",
    tab: { id: "preview-p-tab1", url: PAGE, title: "", name: "", home: false },
    url: PAGE,
    home: false,
    area: { x: 0, y: 78, width: 800, height: 600 },
    navigate: vi.fn(async () => {}),
    setError: vi.fn(),
    sidebarOpen: true,
    setSidebarOpen: vi.fn(),
  };
  const view = render(<Window win={win} />);
  await flush();
  return { win, view };
}

beforeEach(() => {
  setLanguage("en");
});
afterEach(() => resetAnnotationForTests());

describe("captures sidebar", () => {
  it.each([
    [[cap("3"), cap("2"), cap("1")], "Resolve 3 captures"],
    [[cap("2"), cap("1", at("http://h/b"))], "Resolve 1 capture"],
  ])("names the page captures without task", async (list, label) => {
    await show(list);
    expect(screen.getByTestId("captures-resolve").textContent).toBe(label);
  });

  it("says why remarks made in a frame of another site are left out of Resolve", async () => {
    const framed = (stamp: string) => cap(stamp, at("http://h/", { frame: "http://other/widget" }));
    const first = await show([cap("4"), framed("3"), framed("2"), framed("1")], [task({ id: "9", capture: "1", state: "a_valider" })]);
    expect(screen.getByTestId("captures-resolve").textContent).toBe("Resolve 1 capture");
    expect(screen.getByTestId("captures-framed").textContent).toBe(
      "2 remarks were made inside a frame from another site: it can't tell where it sits on the page, so they have no pin, number or picture and are not part of Resolve.",
    );
    first.view.unmount();
    resetAnnotationForTests();
    await show([cap("2", at(PAGE, { frame: "http://other/widget" }))]);
    expect(screen.queryByTestId("captures-framed")).toBeNull(); // on this page after all: counted
  });

  it("has no resolve button once every page capture has a task, and pins turn ok with their task", async () => {
    await show([cap("1")], [task({ id: "9", capture: "1", state: "a_valider" })]);
    expect(screen.queryByTestId("captures-resolve")).toBeNull();
    expect(screen.getByTestId("capture-rank").className).toContain("ok");
  });

  it("gives ranks and go-to only to captures with a web marker", async () => {
    await show([cap("4"), cap("3", "x"), cap("2", at("file:///etc/passwd")), cap("1", at("http://h/b"))]);
    const items = screen.getAllByTestId("capture-item");
    expect(items).toHaveLength(4);
    const rank = (i: number) => items[i].querySelector("[data-testid=capture-rank]")?.textContent ?? null;
    const go = (i: number) => items[i].querySelector("[data-testid=capture-go]")?.getAttribute("title") ?? null;
    expect([0, 1, 2, 3].map(rank)).toEqual(["1", null, null, null]);
    expect([0, 1, 2, 3].map(go)).toEqual(["Show on the page", null, null, "Go to http://h/b"]);
  });

  it("reads each shot once per page", async () => {
    const { view } = await show([
      cap("2", at(PAGE), "captures/a.png"),
      cap("1", at(PAGE), "captures/a.png"),
      cap("0", at(PAGE), "captures/b.png"),
    ]);
    expect(screen.getAllByTestId("capture-thumb")).toHaveLength(3);
    expect(named("capture_shot").map(([, a]) => a.path)).toEqual(["captures/a.png", "captures/b.png"]);
    view.unmount();
    resetAnnotationForTests();
    await show([cap("2", at(PAGE), "captures/a.png")]);
    expect(screen.getAllByTestId("capture-thumb")).toHaveLength(1);
    expect(named("capture_shot")).toHaveLength(0);
  });

  it("deletes from the item's menu", async () => {
    await show([cap("S (2)")]);
    fireEvent.contextMenu(screen.getByTestId("capture-item"));
    fireEvent.click(screen.getByText("Delete"));
    await flush();
    expect(named("capture_delete")[0][1]).toEqual({ projectId: "p", stamp: "S (2)" });
  });

  it("says how to start with no capture", async () => {
    await show([]);
    expect(screen.getByText("Nothing yet. Turn on the mic, hold Alt, click what's wrong and speak.")).toBeTruthy();
    expect((screen.getByTestId("annotation-pins") as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByTestId("annotation-pins").title).toBe("No capture pinned on this page");
  });
});

describe("séance strips", () => {
  const seance = task({ id: "20300101000000", request: "Retouches au fil de l'eau sur " + PAGE });
  it("shows the queue notice at six waiting remarks", async () => {
    const six = Array.from({ length: 6 }, (_, i) => task({ id: `2030010100010${i}`, parent: seance.id }));
    await show([], [seance, ...six]);
    expect(screen.getByTestId("seance-queue").textContent).toBe(
      "6 remarks waiting — the queue stops there. Let it empty, or close the session.",
    );
    expect(screen.getByTestId("annotation-seance").title).toBe("Session running — 6 waiting. Click to close it.");
    expect(named("acp_prompt")).toHaveLength(0);
  });
});
