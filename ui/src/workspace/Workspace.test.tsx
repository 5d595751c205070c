import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { emit, named, resetBridge } from "../test/fakeBridge";

vi.mock("../bridge", async (importOriginal) =>
  (await import("../test/fakeBridge")).mockBridge(await importOriginal<typeof import("../bridge")>()),
);

// Counts the renders of each card, the memoised component wrapped as it is.
const cardRenders = vi.hoisted(() => new Map<string, number>());
vi.mock("../board/TaskCard", async (importOriginal) => {
  const real = await importOriginal<typeof import("../board/TaskCard")>();
  const { memo } = await import("react");
  const inner = (real.TaskCard as unknown as { type: (p: { task: { id: string } }) => unknown }).type;
  const Counted = (p: { task: { id: string } }) => {
    cardRenders.set(p.task.id, (cardRenders.get(p.task.id) ?? 0) + 1);
    return inner(p);
  };
  return { ...real, TaskCard: memo(Counted as never) };
});

import { resetConversationsForTests } from "../conversation/model/controller";
import { setLanguage } from "../i18n";
import { startPage } from "../pageState";
import { task } from "../test/tasks";
import type { Task } from "../tasks/model";
import { Workspace } from "./Workspace";

const flush = () => act(async () => {});

async function mount(tasks: Task[], extra: Record<string, (a: any) => unknown> = {}) {
  resetConversationsForTests();
  startPage();
  let list = tasks;
  resetBridge({
    get_project: ({ id }) => ({ id, name: "Demo" }),
    // A copy per answer, as the bridge gives: no object is shared between two answers.
    tasks_list: () => structuredClone(list),
    captures_list: () => [],
    domains_read: () => [{ id: "ui", name: "Interface" }],
    settings_read: () => ({}),
    acp_start: () => ({}),
    transcript_read: () => [],
    ...extra,
  });
  const onLoaded = vi.fn();
  const onWaiting = vi.fn();
  render(<Workspace projectId="p1" mode="board" onLoaded={onLoaded} onWaiting={onWaiting} />);
  await flush();
  return { onLoaded, onWaiting, setList: (l: Task[]) => (list = l) };
}

const ctrlK = (shift = false) => fireEvent.keyDown(document, { key: "k", code: "KeyK", ctrlKey: true, shiftKey: shift });

beforeEach(() => setLanguage("en"));

describe("workspace", () => {
  it("reports the name and the waiting count, and reloads on tasks://changed", async () => {
    const { onLoaded, onWaiting, setList } = await mount([task({ id: "a", state: "a_valider" })]);
    expect(onLoaded).toHaveBeenCalledWith("Demo");
    expect(onWaiting).toHaveBeenLastCalledWith(1);
    setList([]);
    emit("tasks://changed");
    await flush();
    expect(onWaiting).toHaveBeenLastCalledWith(0);
    expect(screen.getByText("No tasks.")).toBeTruthy();
  });

  it("a late answer to an older read does not bring back the list before a change", async () => {
    const { onWaiting } = await mount([task({ id: "a", state: "a_valider" })]);
    const answers: Array<(l: Task[]) => void> = [];
    resetBridge({ tasks_list: () => new Promise<Task[]>((r) => answers.push(r)), tasks_problems: () => [] });
    emit("tasks://changed");
    emit("tasks://changed");
    await flush();
    expect(answers).toHaveLength(2);
    await act(async () => answers[1]([]));
    await act(async () => answers[0]([task({ id: "a", state: "a_valider" })]));
    expect(onWaiting).toHaveBeenLastCalledWith(0);
    expect(screen.getByText("No tasks.")).toBeTruthy();
  });

  it("keeps the empty panel when the project is forgotten", async () => {
    await mount([], { get_project: () => null });
    expect(screen.getByTestId("workspace-empty")).toBeTruthy();
  });

  it("draws a card's sub-tasks, progress and domains", async () => {
    const kids = Array.from({ length: 8 }, (_, i) =>
      task({ id: `k${i}`, parent: "p", title: `kid ${i}`, state: i < 3 ? "terminee" : i === 3 ? "a_valider" : "en_attente" }),
    );
    await mount([task({ id: "p", title: "Parent", domain: ["ui", "api", "db"] }), ...kids]);
    const card = screen.getByTestId("card-p");
    expect(within(card).getAllByText(/^kid /)).toHaveLength(6);
    expect(within(card).getByText("+2 more")).toBeTruthy();
    expect(within(card).getByText("4 of 8")).toBeTruthy();
    expect([...card.querySelectorAll(".tc-domain")].map((e) => e.textContent)).toEqual(["ui", "api", "+1"]);
  });

  it("a change of one task re-renders only its card, re-sorted; an unchanged answer renders none", async () => {
    const many = Array.from({ length: 30 }, (_, i) =>
      task({ id: `t${i}`, title: `task ${i}`, updated: `2031-01-01T10:00:${String(i).padStart(2, "0")}` }),
    );
    const kids = [task({ id: "k1", parent: "t3" }), task({ id: "k2", parent: "t3" })];
    const { setList } = await mount([...many, ...kids]);
    cardRenders.clear();
    emit("tasks://changed");
    await flush();
    expect([...cardRenders.keys()]).toEqual([]);
    setList([...many.map((t) => (t.id === "t5" ? { ...t, state: "a_valider" as const } : t)), ...kids]);
    emit("tasks://changed");
    await flush();
    expect([...cardRenders.keys()]).toEqual(["t5"]);
    expect(document.querySelector(".tc-card")?.getAttribute("data-testid")).toBe("card-t5");
    cardRenders.clear();
    setList([...many, kids[0], { ...kids[1], state: "en_cours" as const }]);
    emit("tasks://changed");
    await flush();
    expect([...cardRenders.keys()].sort()).toEqual(["t3", "t5"]);
  });

  it("lens chips: All, names from the domains file, cleared when the lens's last task goes", async () => {
    const { setList } = await mount([
      task({ id: "a", domain: ["ui"] }),
      task({ id: "b", domain: ["ui", "x"] }),
      task({ id: "c", domain: ["x"] }),
    ]);
    const chips = () => [...document.querySelectorAll(".ws-lens")].map((e) => e.textContent);
    expect(chips()).toEqual(["All", "Interface2", "x2"]);
    fireEvent.click(screen.getByText("Interface"));
    expect(document.querySelectorAll(".tc-card")).toHaveLength(2);
    setList([task({ id: "c", domain: ["x"] })]);
    emit("tasks://changed");
    await flush();
    expect(document.querySelectorAll(".tc-card")).toHaveLength(1);
    expect(document.querySelector(".ws-lens.on")?.textContent).toBe("All");
  });

  it("Ctrl+K opens the new-task dialog, Ctrl+Shift+K does not; blanks keep it open; closing keeps the draft", async () => {
    await mount([]);
    ctrlK(true);
    expect(screen.queryByRole("dialog")).toBeNull();
    ctrlK();
    const box = screen.getByTestId("new-task");
    fireEvent.change(box, { target: { value: "   " } });
    fireEvent.keyDown(box, { key: "Enter" });
    await flush();
    expect(screen.getByRole("dialog")).toBeTruthy();
    expect(named("task_create")).toHaveLength(0);
    fireEvent.change(box, { target: { value: "Draft text" } });
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    ctrlK();
    expect((screen.getByTestId("new-task") as HTMLTextAreaElement).value).toBe("Draft text");
  });

  it("keeps the dialog and its text when creating fails; creates and frames on success", async () => {
    let fail = true;
    await mount([], {
      task_create: (a) => {
        if (fail) throw "the project's folder is gone: /home/ada/shop";
        return task({ id: a.id, request: a.title });
      },
    });
    ctrlK();
    const box = screen.getByTestId("new-task");
    fireEvent.change(box, { target: { value: "Add a health check" } });
    fireEvent.keyDown(box, { key: "Enter" });
    await flush();
    // In the page's words: the folder is gone, as the launcher says of it.
    expect(
      screen.getByText(
        "This project's folder is gone: /home/ada/shop. Nothing was written there; the launcher shows the project as missing.",
      ),
    ).toBeTruthy();
    expect((screen.getByTestId("new-task") as HTMLTextAreaElement).value).toBe("Add a health check");
    fail = false;
    fireEvent.keyDown(screen.getByTestId("new-task"), { key: "Enter" });
    await flush();
    await flush();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(named("acp_prompt")[0][1].text.startsWith("Add a health check\n\n---\n")).toBe(true);
  });

  it("while a task runs: Create and run is disabled with the hint, and Enter creates without framing", async () => {
    const waiting = task({ id: "w", state: "en_attente", title: "Waiting one" });
    await mount([waiting], { task_create: (a) => task({ id: a.id, request: a.title }) });
    fireEvent.click(within(screen.getByTestId("card-w")).getByRole("button", { name: "Run" }));
    await flush();
    ctrlK();
    expect(screen.getByText("A task is already running.")).toBeTruthy();
    expect((screen.getByRole("button", { name: "Create and run" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(screen.getByTestId("new-task"), { target: { value: "Second" } });
    fireEvent.keyDown(screen.getByTestId("new-task"), { key: "Enter" });
    await flush();
    expect(named("task_create")).toHaveLength(1);
    expect(named("acp_prompt")).toHaveLength(1);
  });

  it("offers no Delete on a task whose direct sub-task runs", async () => {
    await mount([task({ id: "p" }), task({ id: "k", parent: "p", state: "en_cours" }), task({ id: "q" })]);
    fireEvent.contextMenu(screen.getByTestId("card-p"), { clientX: 5, clientY: 5 });
    expect(screen.queryByRole("menuitem", { name: "Delete" })).toBeNull();
    fireEvent.keyDown(document, { key: "Escape" });
    fireEvent.contextMenu(screen.getByTestId("card-q"), { clientX: 5, clientY: 5 });
    fireEvent.click(screen.getByRole("menuitem", { name: "Delete" }));
    await flush();
    expect(named("task_delete").map(([, a]) => a.id)).toEqual(["q"]);
  });

  it("names the task files it could not read, and a card out of reach says which file on Run and Delete", async () => {
    await mount([task({ id: "sub/odd", title: "Odd" }), task({ id: "ok", title: "Fine" })], {
      tasks_problems: () => [
        { file: "broken.md", kind: "format", detail: "" },
        { file: "gone.md", kind: "unreadable", detail: "Permission denied" },
        { file: "huge.md", kind: "large", detail: "51200" },
        { file: "link.md", kind: "outside", detail: "" },
        { file: "odd.md", kind: "id", detail: "sub/odd" },
      ],
    });
    expect([...screen.getByTestId("task-problems").querySelectorAll("li")].map((l) => l.textContent)).toEqual([
      "broken.md — not a task file (no front matter)",
      "gone.md — cannot be read: Permission denied",
      "huge.md — too large to read (51200 KB; a task file holds at most 1024 KB)",
      "link.md — a link leads outside the project: not read",
      "odd.md — its id “sub/odd” is not its file name",
    ]);
    const said = "The task “sub/odd” comes from the file odd.md, whose name is not its id: rename the file “sub/odd.md” or fix its id.";
    fireEvent.click(within(screen.getByTestId("card-sub/odd")).getByRole("button", { name: "Run" }));
    await flush();
    expect(screen.getByTestId("card-error").textContent).toBe(said);
    expect(named("task_set_state")).toHaveLength(0);
    // A click in the card's menu (drawn in a portal) does not open the card, which would clear it.
    fireEvent.click(screen.getByTestId("card-ok"));
    expect(screen.queryByTestId("card-error")).toBeNull();
    fireEvent.click(screen.getAllByRole("button", { name: "Close" })[0]);
    expect(screen.queryByRole("dialog")).toBeNull();
    fireEvent.contextMenu(screen.getByTestId("card-sub/odd"), { clientX: 5, clientY: 5 });
    fireEvent.click(screen.getByRole("menuitem", { name: "Delete" }));
    await flush();
    expect(screen.getByTestId("card-error").textContent).toBe(said);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(named("task_delete")).toHaveLength(0);
    expect(screen.getByTestId("card-sub/odd")).toBeTruthy();
  });

  it("a running task anywhere below a card takes Delete off its menu", async () => {
    await mount([task({ id: "g" }), task({ id: "s", parent: "g" }), task({ id: "c", parent: "s", state: "en_cours" }), task({ id: "h" })]);
    const entries = (id: string) => {
      fireEvent.contextMenu(screen.getByTestId(`card-${id}`), { clientX: 5, clientY: 5 });
      const names = screen.getAllByRole("menuitem").map((m) => m.textContent);
      fireEvent.keyDown(document, { key: "Escape" });
      return names;
    };
    expect(entries("g")).not.toContain("Delete");
    expect(entries("h")).toContain("Delete");
  });

  it("Mark failed: only for a running task that no run of this window holds, after a confirmation", async () => {
    let list = [task({ id: "o", title: "Left running", state: "en_cours" }), task({ id: "w", title: "Waiting one" })];
    const { setList } = await mount(list, {
      task_set_state: ({ id, state }) => setList((list = list.map((x) => (x.id === id ? { ...x, state } : x)))),
    });
    const buttons = (row: string) => [...document.querySelectorAll<HTMLButtonElement>(`${row} button`)];
    const actions = () => buttons(".td-actions").map((b) => b.textContent);
    const press = (row: string, label: string) => fireEvent.click(buttons(row).find((b) => b.textContent === label)!);
    // The task this window runs is held: its detail shows the transcript, and no Mark failed.
    fireEvent.click(within(screen.getByTestId("card-w")).getByRole("button", { name: "Run" }));
    await flush();
    fireEvent.click(screen.getByTestId("card-w"));
    expect(screen.getByTestId("transcript")).toBeTruthy();
    expect(actions()).toEqual(["Close"]);
    press(".td-actions", "Close");

    fireEvent.click(screen.getByTestId("card-o"));
    expect(screen.queryByTestId("transcript")).toBeNull();
    expect(actions()).toEqual(["Close", "Mark failed"]);
    const question =
      "No run in this window holds this task: its window was closed mid-run. Mark it failed? It can then be deleted, or run again by the agent.";
    press(".td-actions", "Mark failed");
    expect(screen.getByText(question)).toBeTruthy();
    expect(actions()).toEqual(["Close"]);
    press(".td-confirm", "Cancel");
    expect(screen.queryByText(question)).toBeNull();
    expect(named("task_set_state").filter(([, a]) => a.id === "o")).toHaveLength(0);
    press(".td-actions", "Mark failed");
    press(".td-confirm", "Mark failed");
    await flush();
    expect(
      named("task_set_state")
        .filter(([, a]) => a.id === "o")
        .map(([, a]) => a.state),
    ).toEqual(["echouee"]);
    expect(screen.queryByText(question)).toBeNull();
    expect(actions()).toEqual(["Close"]);
    expect(screen.getByTestId("card-o").querySelector(".tc-state")?.textContent).toBe("failed");
  });

  it("Mark failed that the back end refuses shows the error; the task stays running", async () => {
    await mount([task({ id: "o", title: "Left running", state: "en_cours" })], {
      task_set_state: () => {
        throw "cannot write tasks/o.md: read-only file system";
      },
    });
    fireEvent.click(screen.getByTestId("card-o"));
    fireEvent.click(within(document.querySelector(".td-actions")!).getByRole("button", { name: "Mark failed" }));
    fireEvent.click(within(document.querySelector(".td-confirm")!).getByRole("button", { name: "Mark failed" }));
    await flush();
    expect(named("task_set_state").map(([, a]) => a.state)).toEqual(["echouee"]);
    expect(document.querySelector(".error-line")?.textContent).toBe("cannot write tasks/o.md: read-only file system");
    expect(screen.getByTestId("card-o").querySelector(".tc-state")?.textContent).toBe("running");
    expect(within(document.querySelector(".td-actions")!).getByRole("button", { name: "Mark failed" })).toBeTruthy();
  });

  // A refusal shows its error where the action lives and the board stays true; the next attempt
  // clears the error, and so does opening another task.
  const openA = () => fireEvent.click(screen.getByTestId("card-a"));
  const fromMenu = (label: string) => () => {
    fireEvent.contextMenu(screen.getByTestId("card-a"), { clientX: 5, clientY: 5 });
    fireEvent.click(screen.getByRole("menuitem", { name: label }));
  };
  const checkBox = () => screen.getByRole("checkbox") as HTMLInputElement;
  it.each([
    {
      command: "task_delete",
      act: fromMenu("Delete"),
      shown: "[data-testid=card-error]",
      kept: () => expect(screen.getByTestId("card-a")).toBeTruthy(),
    },
    {
      command: "task_set_nature",
      act: fromMenu("Mark as feature"),
      shown: "[data-testid=card-error]",
      kept: () => expect(screen.getByTestId("card-a").querySelector(".tc-nature")?.getAttribute("title")).toBe("bug"),
    },
    {
      command: "task_toggle_check",
      open: openA,
      act: () => fireEvent.click(checkBox()),
      shown: ".error-line",
      kept: () => expect(checkBox().checked).toBe(false),
    },
    {
      command: "task_set_frontier",
      open: openA,
      act: () => fireEvent.click(screen.getByRole("button", { name: "Remove" })),
      shown: ".error-line",
      kept: () => expect(screen.getByText("Offline mode")).toBeTruthy(),
    },
  ])("a refused $command shows its error and loses nothing", async ({ command, open, act: attempt, shown, kept }) => {
    const failure = `cannot write tasks/a.md: read-only file system (${command})`;
    let fail = true;
    await mount(
      [
        task({ id: "a", nature: "bug", goal: "Ship it", frontier: ["Offline mode"], checks: [{ text: "Builds", done: false }] }),
        task({ id: "b" }),
      ],
      {
        [command]: () => {
          if (fail) throw failure;
          return null;
        },
      },
    );
    const error = () => document.querySelector(shown)?.textContent ?? null;
    const refused = async () => {
      attempt();
      await flush();
      expect(error()).toBe(failure);
      kept();
    };
    open?.();
    await refused();
    fail = false;
    attempt();
    expect(error()).toBeNull();
    await flush();
    emit("tasks://changed");
    await flush();
    fail = true;
    await refused();
    fireEvent.click(screen.getByTestId("card-b"));
    expect(error()).toBeNull();
    expect(named(command)).toHaveLength(3);
  });

  it("a task chip in a task's result opens that task", async () => {
    await mount([
      task({ id: "a", title: "Reported", state: "a_valider", result: "Follows up on `20310304050607`." }),
      task({ id: "20310304050607", title: "The follow-up" }),
    ]);
    fireEvent.click(screen.getByTestId("card-a"));
    fireEvent.click(await screen.findByTitle("20310304050607"));
    expect(screen.getByRole("dialog").querySelector(".pm-modal-title")?.textContent).toBe("The follow-up");
  });
});

describe("a narrow board", () => {
  // The window's width as the media query the board follows reads it.
  const widthIs = (narrow: boolean) =>
    vi.stubGlobal("matchMedia", (query: string) => ({
      matches: narrow && query === "(max-width: 720px)",
      addEventListener: () => {},
      removeEventListener: () => {},
    }));
  const footer = () => document.querySelector(".ws-footer")!;
  const side = () => document.querySelector(".ws-side-rest")!;

  it("puts the threads and the notes in the footer, one dock for the notes whichever button opens it", async () => {
    widthIs(true);
    try {
      await mount([task({ id: "a" })], { conversations_list: () => [{ id: "c1", title: "Talk", pane: 0, pending: false, kind: "" }] });
      expect(within(side() as HTMLElement).queryByTestId("notes-trigger")).toBeNull();
      expect(side().querySelector('[data-testid="threads"]')).toBeNull();
      fireEvent.click(within(footer() as HTMLElement).getByTestId("threads-trigger"));
      await flush();
      expect(within(screen.getByTestId("threads-dock")).getByText("Talk")).toBeTruthy();
      fireEvent.click(within(footer() as HTMLElement).getByTestId("notes-trigger"));
      await flush();
      expect(screen.getAllByTestId("notes-dock")).toHaveLength(1);
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it("keeps them in the side column when the window is wide", async () => {
    widthIs(false);
    try {
      await mount([task({ id: "a" })], { conversations_list: () => [{ id: "c1", title: "Talk", pane: 0, pending: false, kind: "" }] });
      expect(within(footer() as HTMLElement).queryByTestId("notes-trigger")).toBeNull();
      expect(within(footer() as HTMLElement).queryByTestId("threads-trigger")).toBeNull();
      expect(within(side() as HTMLElement).getByTestId("threads").textContent).toContain("Talk");
      fireEvent.click(within(side() as HTMLElement).getByTestId("notes-trigger"));
      await flush();
      expect(screen.getAllByTestId("notes-dock")).toHaveLength(1);
    } finally {
      vi.unstubAllGlobals();
    }
  });
});

describe("a permission while a dialog is open", () => {
  it("comes in front of the dialog; Escape on it answers the permission and leaves the dialog open", async () => {
    await mount([]);
    act(() => ctrlK());
    await flush();
    expect(screen.getByRole("dialog")).toBeTruthy();
    expect(screen.queryByTestId("permission-front")).toBeNull();
    await act(async () => {
      const { mainConversation } = await import("../conversation/model/controller");
      await mainConversation.start("p1");
    });
    act(() =>
      emit("acp://permission", {
        projectId: "p1",
        conversation: "main",
        requestId: 5,
        params: { toolCall: { title: "Write a.ts" }, options: [{ optionId: "n", name: "No", kind: "reject_once" }] },
      }),
    );
    await act(() => new Promise((r) => setTimeout(r, 40)));
    const front = screen.getByTestId("permission-front");
    expect(within(front).getByTestId("permission").textContent).toContain("Write a.ts");
    fireEvent.keyDown(within(front).getByText("No"), { key: "Escape" });
    await flush();
    expect(named("acp_respond_permission")[0][1]).toMatchObject({ requestId: 5, optionId: "n" });
    expect(screen.getByRole("dialog")).toBeTruthy();
  });
});
