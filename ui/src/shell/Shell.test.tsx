import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const calls: Array<[string, object]> = [];
let answers: Record<string, (args: any) => unknown> = {};
let label = "launcher";

vi.mock("../bridge", async (importOriginal) => {
  const real = await importOriginal<typeof import("../bridge")>();
  const invoke = (cmd: string, args: object = {}) => {
    calls.push([cmd, args]);
    const answer = answers[cmd];
    return answer ? Promise.resolve(answer(args)) : Promise.resolve(null);
  };
  return {
    ...real,
    invoke,
    currentWindowLabel: () => label,
  };
});

import { setLanguage } from "../i18n";
import { views } from "./slots";
import { page } from "../window/route";
import { Shell } from "./Shell";

const named = (cmd: string) => calls.filter(([c]) => c === cmd);
const flush = () => act(async () => {});

beforeEach(() => {
  calls.length = 0;
  answers = {
    get_project: ({ id }) => ({ id, name: id === "p2" ? "Other" : "Site" }),
    prefs_read: () => ({ personName: "Ada" }),
    list_projects: () => [],
  };
  label = "launcher";
  history.replaceState(null, "", "/");
  setLanguage("en");
});

const original = { ...views };
afterEach(() => {
  Object.assign(views, original);
});

describe("Ctrl+Shift+N", () => {
  it("opens one new window, also from a text field; none with Alt", async () => {
    render(
      <>
        <Shell />
        <input data-testid="field" />
      </>,
    );
    const field = screen.getByTestId("field");
    const typed = vi.fn();
    field.addEventListener("keydown", typed);
    fireEvent.keyDown(field, { key: "N", code: "KeyN", ctrlKey: true, shiftKey: true });
    expect(named("new_window")).toHaveLength(1);
    expect(typed).not.toHaveBeenCalled();
    fireEvent.keyDown(field, { key: "N", code: "KeyN", ctrlKey: true, shiftKey: true, altKey: true });
    expect(named("new_window")).toHaveLength(1);
    expect(typed).toHaveBeenCalledTimes(1);
  });
});

describe("title bar menu", () => {
  it("shows the French texts and leaves out what the window does not offer", async () => {
    setLanguage("fr");
    render(<Shell />);
    fireEvent.click(screen.getByRole("button", { name: "Menu" }));
    const menu = screen.getByRole("menu");
    const items = within(menu)
      .getAllByRole("menuitem")
      .map((el) => el.getAttribute("aria-label") ?? el.textContent);
    expect(items).toEqual(["Réinitialiser la disposition", "Nouvelle fenêtre", "Préférences", "À propos de pellow-marsk"]);
    expect(within(menu).getByRole("menuitemradio", { name: "Sombre" }).getAttribute("aria-checked")).toBe("true");
    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.queryByRole("menu")).toBeNull();
  });

  it("switches the theme, closing the menu first, and tells the back end", async () => {
    render(<Shell />);
    fireEvent.click(screen.getByTestId("titlebar-menu"));
    fireEvent.click(screen.getByRole("menuitemradio", { name: "Light" }));
    expect(screen.queryByRole("menu")).toBeNull();
    expect(localStorage.getItem("theme")).toBe("light");
    expect(document.documentElement.getAttribute("data-theme")).toBe("light");
    expect(named("prefs_write").filter(([, a]) => (a as { key: string }).key === "theme")).toEqual([
      ["prefs_write", { key: "theme", value: "light" }],
    ]);
    // The language is told once the preferences are read, so that the back end titles new
    // launchers in it.
    await flush();
    expect(named("prefs_write").filter(([, a]) => (a as { key: string }).key === "language")).toEqual([
      ["prefs_write", { key: "language", value: "en" }],
    ]);
  });

  it("Reset the layout clears the pane sizes and reloads; New window calls the back end", async () => {
    const reload = vi.spyOn(page, "reload").mockImplementation(() => {});
    localStorage.setItem("split:side", "400");
    localStorage.setItem("conv:weights", "[1,2]");
    localStorage.setItem("mode:p1", "board");
    render(<Shell />);
    fireEvent.click(screen.getByTestId("titlebar-menu"));
    fireEvent.click(screen.getByRole("menuitem", { name: "Reset the layout" }));
    expect(reload).toHaveBeenCalledTimes(1);
    expect(localStorage.getItem("split:side")).toBeNull();
    expect(localStorage.getItem("conv:weights")).toBeNull();
    expect(localStorage.getItem("mode:p1")).toBe("board");
    fireEvent.click(screen.getByTestId("titlebar-menu"));
    fireEvent.click(screen.getByRole("menuitem", { name: "New window" }));
    expect(named("new_window")).toHaveLength(1);
  });

  it("closes on a press outside the menu, and its button's tooltip waits for it to close", () => {
    render(<Shell />);
    const button = screen.getByTestId("titlebar-menu");
    expect(button.getAttribute("title")).toBe("Menu");
    fireEvent.click(button);
    // Open, the menu's first row lies where the tooltip would show.
    expect(button.hasAttribute("title")).toBe(false);
    expect(button.getAttribute("aria-label")).toBe("Menu");
    fireEvent.pointerDown(document.body);
    expect(screen.queryByRole("menu")).toBeNull();
    expect(button.getAttribute("title")).toBe("Menu");
  });

  it("drags the window from the empty part of the bar and maximises on a double press", () => {
    render(<Shell />);
    const drag = screen.getByTestId("drag-region");
    fireEvent.mouseDown(drag, { button: 0, detail: 1 });
    fireEvent.mouseDown(drag, { button: 2, detail: 1 });
    fireEvent.mouseDown(drag, { button: 0, detail: 2 });
    expect(named("plugin:window|start_dragging")).toHaveLength(1);
    expect(named("plugin:window|toggle_maximize")).toHaveLength(1);
  });
});

describe("project window", () => {
  it("leaves a launcher's native title alone until the page switches the view", async () => {
    render(<Shell />);
    await flush();
    expect(named("plugin:window|set_title")).toHaveLength(0);
    // A language chosen later retitles it, in the same text the back end would give.
    await act(async () => setLanguage("fr"));
    expect(named("plugin:window|set_title").map(([, a]) => (a as { title: string }).title)).toEqual(["pellow-marsk — projets"]);
  });

  it("restores each project's own mode and stores a choice", async () => {
    localStorage.setItem("mode:p1", "board");
    label = "project:p1";
    const { unmount } = render(<Shell />);
    await flush();
    expect(screen.getByTestId("mode-board").getAttribute("aria-checked")).toBe("true");
    // The project view's code comes in its own file, which a busy machine loads late.
    await vi.waitFor(
      () => expect(named("plugin:window|set_title").at(-1)).toEqual(["plugin:window|set_title", { title: "Site — pellow-marsk" }]),
      { timeout: 30000 },
    );
    unmount();

    label = "project:p2";
    render(<Shell />);
    await flush();
    expect(screen.getByTestId("mode-conversations").getAttribute("aria-checked")).toBe("true");
    fireEvent.click(screen.getByTestId("mode-board"));
    expect(localStorage.getItem("mode:p2")).toBe("board");
    expect(screen.getByTestId("mode-board").getAttribute("aria-checked")).toBe("true");
  });

  it("switches in place to a project and back to the launcher", async () => {
    let openIt: (p: { id: string; name: string }) => void = () => {};
    views.Launcher = ({ onOpen }) => {
      openIt = onOpen;
      return <div>launcher view</div>;
    };
    render(<Shell />);
    act(() => openIt({ id: "p 1", name: "Site" }));
    await flush();
    expect(location.search).toBe("?project=p%201");
    expect(named("plugin:window|set_title").at(-1)?.[1]).toEqual({ title: "Site — pellow-marsk" });
    expect(screen.getByRole("radiogroup")).toBeTruthy();

    fireEvent.click(screen.getByTestId("titlebar-menu"));
    fireEvent.click(screen.getByRole("menuitem", { name: "Projects" }));
    await flush();
    expect(location.search).toBe("");
    expect(screen.getByText("launcher view")).toBeTruthy();
    expect(named("release_project")).toEqual([["release_project", { currentLabel: "launcher" }]]);
    expect(named("plugin:window|set_title").at(-1)?.[1]).toEqual({ title: "pellow-marsk — projects" });
  });
});

describe("preview window", () => {
  it("has no menu, no title text and no mode switch", async () => {
    views.PreviewTabs = () => <div>tabs</div>;
    label = "preview-1";
    history.replaceState(null, "", "/?title=Docs");
    render(<Shell />);
    await flush();
    expect(screen.queryByTestId("titlebar-menu")).toBeNull();
    expect(screen.queryByText("Docs")).toBeNull();
    expect(screen.queryByRole("radiogroup")).toBeNull();
    expect(screen.getByText("tabs")).toBeTruthy();
    expect(screen.getByTestId("window-close")).toBeTruthy();
    expect(named("plugin:window|set_title")).toHaveLength(0);
  });
});
