import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { DAY, bridge, named, project, registry, resetBridge, type FakeProject } from "../test/fakeBridge";

vi.mock("../bridge", async (importOriginal) =>
  (await import("../test/fakeBridge")).mockBridge(await importOriginal<typeof import("../bridge")>()),
);

import { setLanguage, translate } from "../i18n";
import { EAGER_ROWS, FAR_DELAY, Launcher } from "./Launcher";
import { SetAsideNotices } from "./SetAsideNotice";

const flush = () => act(async () => {});

async function mount(projects: FakeProject[], extra: Record<string, (args: any) => unknown> = {}) {
  const reg = registry(projects);
  resetBridge({ ...reg.answers, ...extra });
  const onOpen = vi.fn();
  render(<Launcher onOpen={onOpen} />);
  await flush();
  return { reg, onOpen };
}

const sectionTitles = () =>
  screen
    .getAllByTestId(/^group-/)
    .filter((s) => !s.hidden)
    .map((s) => s.querySelector(".lch-section-name")?.textContent);

function rightClick(el: Element) {
  fireEvent.contextMenu(el, { clientX: 20, clientY: 20 });
}
const menuItems = () =>
  within(screen.getByRole("menu"))
    .getAllByRole("menuitem")
    .map((i) => i.textContent);
const choose = (label: string) => fireEvent.click(within(screen.getByRole("menu")).getByRole("menuitem", { name: label }));
const shownRows = () =>
  [...document.querySelectorAll<HTMLElement>("[data-testid^=project-]")]
    .filter((r) => !r.closest("[hidden]"))
    .map((r) => r.dataset.testid!.slice("project-".length));

beforeEach(() => setLanguage("en"));

describe("sections", () => {
  it("come in French collation with the ungrouped Projects last; archived are collapsed", async () => {
    await mount([
      project("z", { group: "Zoé" }),
      project("loose"),
      project("a", { group: "alpha" }),
      project("e", { group: "Été" }),
      project("old", { status: "archived", group: "Zoé" }),
    ]);
    expect(sectionTitles()).toEqual(["alpha", "Été", "Zoé", "Projects", "Archived"]);
    expect(screen.queryByTestId("project-old")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: /Archived/ }));
    expect(screen.getByTestId("project-old")).toBeTruthy();
  });

  it("show initials on the accent chip, and the picture when the project has one", async () => {
    await mount([project("p1", { name: "my-app.next", accent: 7 }), project("p2", { name: "Site" })], {
      project_icon: ({ projectId }) =>
        projectId === "p2" ? { src: "data:image/png;base64,AAAA", custom: false } : { src: null, custom: false },
    });
    const chip = within(screen.getByTestId("project-p1")).getByTestId("chip-initials");
    expect(chip.textContent).toBe("MA");
    expect(chip.dataset.accent).toBe("7");
    expect(within(screen.getByTestId("project-p2")).queryByTestId("chip-initials")).toBeNull();
    expect(screen.getByTestId("project-p2").querySelector("img")?.getAttribute("src")).toBe("data:image/png;base64,AAAA");
  });

  it("shows the empty state for an empty registry", async () => {
    await mount([]);
    expect(screen.getByText("No projects yet.")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Open a folder…" })).toBeTruthy();
  });

  it("shows neither sections nor the empty state when the list cannot be read", async () => {
    await mount([], { list_projects: () => Promise.reject("boom") });
    expect(screen.queryByText("No projects yet.")).toBeNull();
    expect(screen.queryAllByTestId(/^group-/)).toHaveLength(0);
  });
});

describe("filter", () => {
  it("hides rows and empty sections but never banners, reuses icons, and Escape empties it", async () => {
    await mount([
      project("site", { group: "Web" }),
      project("api", { path: "/srv/api" }),
      project("idle", { lastOpenedAt: Date.now() - 31 * DAY }),
    ]);
    const filter = screen.getByPlaceholderText("Filter…");
    expect(document.activeElement).toBe(filter);
    fireEvent.change(filter, { target: { value: "  SRV " } });
    expect(shownRows()).toEqual(["api"]);
    expect(sectionTitles()).toEqual(["Projects"]);
    expect(screen.getByTestId("group-none").textContent).toContain("1");
    expect(screen.getByTestId("banner-untouched").textContent).toContain("1 project untouched for over 30 days");
    fireEvent.change(filter, { target: { value: "" } });
    fireEvent.change(filter, { target: { value: "zzz" } });
    expect(sectionTitles()).toEqual([]);
    fireEvent.keyDown(filter, { key: "Escape" });
    expect((filter as HTMLInputElement).value).toBe("");
    expect(sectionTitles()).toEqual(["Web", "Projects"]);
    expect(shownRows()).toEqual(["site", "api", "idle"]);
    // One icon request per row, however often the filter hid and showed it.
    expect(named("project_icon")).toHaveLength(3);
  });

  it("Enter opens the first match shown, groups in their order; nothing when none matches", async () => {
    const { onOpen } = await mount([
      project("api-b", { name: "api b" }),
      project("api-a", { name: "api a", group: "Web" }),
      project("doc"),
    ]);
    const filter = screen.getByPlaceholderText("Filter…");
    // An empty filter chooses nothing among three.
    fireEvent.keyDown(filter, { key: "Enter" });
    await flush();
    expect(named("open_project")).toHaveLength(0);
    fireEvent.change(filter, { target: { value: "zzz" } });
    fireEvent.keyDown(filter, { key: "Enter" });
    await flush();
    expect(named("open_project")).toHaveLength(0);
    fireEvent.change(filter, { target: { value: "api" } });
    fireEvent.keyDown(filter, { key: "Enter" });
    await flush();
    expect(named("open_project").map(([, a]) => a.id)).toEqual(["api-a"]);
    expect(onOpen).toHaveBeenCalledWith(expect.objectContaining({ id: "api-a" }));
  });

  it("Enter in an empty filter opens the one project listed", async () => {
    const { onOpen } = await mount([project("solo")]);
    fireEvent.keyDown(screen.getByPlaceholderText("Filter…"), { key: "Enter" });
    await flush();
    expect(named("open_project").map(([, a]) => a.id)).toEqual(["solo"]);
    expect(onOpen).toHaveBeenCalledWith(expect.objectContaining({ id: "solo" }));
  });

  it("draws the first rows shown and those near the view; the others are empty boxes", async () => {
    // The web view's observer, driven by hand: it reports which cells are near the view.
    let report: (cells: Element[], near: boolean) => void = () => {};
    vi.stubGlobal(
      "IntersectionObserver",
      class {
        constructor(cb: (entries: Array<{ target: Element; isIntersecting: boolean }>) => void) {
          report = (cells, near) => act(() => cb(cells.map((target) => ({ target, isIntersecting: near }))));
        }
        observe() {}
        unobserve() {}
        disconnect() {}
      },
    );
    try {
      const ids = Array.from({ length: EAGER_ROWS + 10 }, (_, i) => `p${i}`);
      await mount(ids.map((id) => project(id)));
      const drawn = () => [...document.querySelectorAll<HTMLElement>(".lch-row")].map((r) => r.dataset.testid!.slice(8));
      expect(drawn()).toEqual(ids.slice(0, EAGER_ROWS));
      const last = screen.getByTestId(`stub-p${EAGER_ROWS + 9}`).parentElement!;
      report([last], true);
      expect(drawn()).toContain(`p${EAGER_ROWS + 9}`);
      // Leaving the margin empties the row only a while later, and not if it came back meanwhile.
      vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
      report([last], false);
      expect(drawn()).toContain(`p${EAGER_ROWS + 9}`);
      act(() => void vi.advanceTimersByTime(FAR_DELAY / 2));
      report([last], true);
      act(() => void vi.advanceTimersByTime(FAR_DELAY));
      expect(drawn()).toContain(`p${EAGER_ROWS + 9}`);
      report([last], false);
      act(() => void vi.advanceTimersByTime(FAR_DELAY));
      vi.useRealTimers();
      expect(screen.getByTestId(`stub-p${EAGER_ROWS + 9}`)).toBeTruthy();
      // A far row that the filter brings to the top is drawn at once.
      fireEvent.change(screen.getByPlaceholderText("Filter…"), { target: { value: `p${EAGER_ROWS + 9}` } });
      expect(shownRows()).toEqual([`p${EAGER_ROWS + 9}`]);
    } finally {
      vi.useRealTimers();
      vi.unstubAllGlobals();
    }
  });
});

describe("banners", () => {
  it("count projects untouched for over 30 days in the page's language", async () => {
    setLanguage("fr");
    await mount([
      project("old", { lastOpenedAt: Date.now() - 31 * DAY }),
      project("edge", { lastOpenedAt: Date.now() - 30 * DAY + 60_000 }),
    ]);
    const banner = screen.getByTestId("banner-untouched");
    expect(banner.textContent).toBe("1 projet sans ouverture depuis plus de 30 joursArchiver");
    expect(screen.queryByTestId("banner-missing")).toBeNull();
  });

  it("archive every untouched project in turn and show the last answer", async () => {
    const { reg } = await mount([project("a", { lastOpenedAt: null }), project("b", { lastOpenedAt: 0 }), project("c")]);
    expect(screen.getByTestId("banner-untouched").textContent).toContain("2 projects untouched");
    fireEvent.click(within(screen.getByTestId("banner-untouched")).getByRole("button", { name: "Archive" }));
    await flush();
    expect(named("set_project_status").map(([, a]) => a)).toEqual([
      { id: "a", status: "archived" },
      { id: "b", status: "archived" },
    ]);
    expect(reg.list.map((p) => p.status)).toEqual(["archived", "archived", "active"]);
    expect(screen.queryByTestId("banner-untouched")).toBeNull();
    expect(sectionTitles()).toEqual(["Projects", "Archived"]);
  });

  it("forget stops at the first failure, keeps the list on screen and shows the error", async () => {
    const { reg } = await mount([project("a", { missing: true }), project("b", { missing: true }), project("c", { missing: true })]);
    const forget = reg.answers.forget_project;
    bridge.answers.forget_project = (args) => {
      if (args.id === "b") throw "cannot write: disk full";
      return forget(args);
    };
    expect(screen.getByTestId("banner-missing").textContent).toContain("3 projects whose folder is gone");
    fireEvent.click(screen.getByRole("button", { name: "Forget" }));
    await flush();
    expect(named("forget_project").map(([, a]) => a.id)).toEqual(["a", "b"]);
    expect(screen.getByTestId("launcher-error").textContent).toBe(translate("errors.cannotWrite"));
    expect(screen.getByTestId("project-a")).toBeTruthy();
    expect(screen.getByTestId("banner-missing").textContent).toContain("3 projects");
  });
});

describe("a list changed elsewhere", () => {
  it("is read again when the window gains focus", async () => {
    const { reg } = await mount([project("a", { name: "Old" })]);
    reg.list[0].name = "Renamed elsewhere";
    await act(async () => void window.dispatchEvent(new Event("focus")));
    expect(screen.getByTestId("project-a").textContent).toContain("Renamed elsewhere");
  });

  it("a banner's action re-reads the list and spares what no longer matches its rule", async () => {
    const { reg } = await mount([project("a", { lastOpenedAt: null }), project("b", { lastOpenedAt: null })]);
    expect(screen.getByTestId("banner-untouched").textContent).toContain("2 projects untouched");
    reg.list[0].lastOpenedAt = Date.now(); // opened in another window a second ago
    fireEvent.click(within(screen.getByTestId("banner-untouched")).getByRole("button", { name: "Archive" }));
    await flush();
    expect(named("set_project_status").map(([, a]) => a.id)).toEqual(["b"]);
    expect(reg.list.map((p) => p.status)).toEqual(["active", "archived"]);
  });

  it("a project that cannot be opened says why and stays in the list", async () => {
    await mount([project("a")], {
      open_project: () => {
        throw "folder not found: /media/usb/site";
      },
    });
    fireEvent.click(screen.getByTestId("project-a"));
    await flush();
    expect(screen.getByTestId("launcher-error").textContent).toBe("Folder not found: /media/usb/site");
    expect(screen.getByTestId("project-a")).toBeTruthy();
  });

  it("says the folder is gone in the page's language, with the banner, its action and the row's tag", async () => {
    setLanguage("fr");
    await mount([project("a", { missing: true })], {
      open_project: () => {
        throw "folder not found: /media/usb/site";
      },
    });
    expect(screen.getByTestId("banner-missing").textContent).toBe("1 projet dont le dossier a disparuOublier");
    expect(screen.getByTestId("project-a").querySelector(".lch-missing")!.textContent).toBe("introuvable");
    fireEvent.click(screen.getByTestId("project-a"));
    await flush();
    expect(screen.getByTestId("launcher-error").textContent).toBe("Dossier introuvable : /media/usb/site");
  });
});

describe("set-aside stores", () => {
  const kept = { file: "/c/prefs.json", copy: "/c/prefs.json.bak.2", problem: "expected value" };

  it("each gets a notice in the page's language that reveals the copy, and stays dismissed", async () => {
    localStorage.removeItem("setAside:dismissed");
    setLanguage("fr");
    await mount([], { set_aside_files: () => [kept] });
    const notice = screen.getByTestId("set-aside-notice");
    expect(notice.textContent).toContain("prefs.json était illisible. Il est gardé sous /c/prefs.json.bak.2");
    fireEvent.click(within(notice).getByRole("button", { name: "Montrer la copie gardée" }));
    await flush();
    expect(named("reveal_set_aside_file").map(([, a]) => a)).toEqual([{ copy: kept.copy }]);
    fireEvent.click(within(notice).getByRole("button", { name: "Ignorer" }));
    expect(screen.queryByTestId("set-aside-notice")).toBeNull();
  });

  it("a dismissed copy does not come back; another copy does", async () => {
    localStorage.setItem("setAside:dismissed", JSON.stringify([kept.copy]));
    await mount([], { set_aside_files: () => [kept, { ...kept, copy: "/c/prefs.json.bak.3" }] });
    const notices = screen.getAllByTestId("set-aside-notice");
    expect(notices).toHaveLength(1);
    expect(notices[0].textContent).toContain("It was kept as /c/prefs.json.bak.3");
  });

  it("a project window tells only of its own project's stores, in its own words", async () => {
    localStorage.removeItem("setAside:dismissed");
    setLanguage("en");
    const ours = { file: "/p/shop/.pellow-marsk/services.json", copy: "/p/shop/.pellow-marsk/services.json.bak", problem: "torn" };
    const theirs = { file: "/p/shopfront/.pellow-marsk/notes.md", copy: "/p/shopfront/.pellow-marsk/notes.md.bak", problem: "torn" };
    resetBridge({ set_aside_files: () => [kept, ours, theirs] });
    render(<SetAsideNotices within="/p/shop" />);
    await act(async () => {
      await Promise.resolve();
    });
    const notices = screen.getAllByTestId("set-aside-notice");
    expect(notices.map((n) => n.textContent)).toEqual([
      "services.json could not be read. It was kept as /p/shop/.pellow-marsk/services.json.bak; nothing was written over it.Show the kept copy",
    ]);
  });
});

describe("row menu", () => {
  it("offers the entries in order for a grouped project with a chosen icon", async () => {
    await mount([project("p", { group: "Web" }), project("q", { group: "Tools" })], {
      project_icon: () => ({ src: "data:image/svg+xml;base64,PHN2Zy8+", custom: true }),
    });
    rightClick(screen.getByTestId("project-p"));
    expect(menuItems()).toEqual([
      "Rename",
      "Change icon…",
      "Remove chosen icon",
      "Move to “Tools”",
      "New group",
      "Remove from group",
      "Archive",
      "Remove from list",
    ]);
  });

  it("New group twice gives numbered groups and puts the new title into edit mode", async () => {
    await mount([project("a"), project("b")]);
    rightClick(screen.getByTestId("project-a"));
    choose("New group");
    await flush();
    let field = screen.getByTestId("group-title-field") as HTMLInputElement;
    expect(field.value).toBe("New group");
    expect(document.activeElement).toBe(field);
    expect([field.selectionStart, field.selectionEnd]).toEqual([0, "New group".length]);
    fireEvent.keyDown(field, { key: "Escape" });
    expect(named("rename_project_group")).toHaveLength(0);

    rightClick(screen.getByTestId("project-b"));
    choose("New group");
    await flush();
    field = screen.getByTestId("group-title-field") as HTMLInputElement;
    expect(field.value).toBe("New group 2");
    expect(named("set_project_group").map(([, a]) => a.group)).toEqual(["New group", "New group 2"]);
  });

  it("names the new group in the interface's language", async () => {
    setLanguage("fr");
    await mount([project("a", { group: "Nouveau groupe" }), project("b")]);
    rightClick(screen.getByTestId("project-b"));
    choose("Nouveau groupe");
    await flush();
    expect((screen.getByTestId("group-title-field") as HTMLInputElement).value).toBe("Nouveau groupe 2");
  });

  it("renames in place: Enter sends the trimmed name, Escape puts the old one back", async () => {
    await mount([project("a", { name: "Site" })]);
    rightClick(screen.getByTestId("project-a"));
    choose("Rename");
    let field = screen.getByRole("textbox", { name: "Site" }) as HTMLInputElement;
    fireEvent.change(field, { target: { value: "Other" } });
    fireEvent.keyDown(field, { key: "Escape" });
    expect(named("rename_project")).toHaveLength(0);
    expect(screen.getByText("Site")).toBeTruthy();

    rightClick(screen.getByTestId("project-a"));
    choose("Rename");
    field = screen.getByRole("textbox", { name: "Site" }) as HTMLInputElement;
    fireEvent.change(field, { target: { value: "  New site " } });
    fireEvent.keyDown(field, { key: "Enter" });
    fireEvent.blur(field);
    await flush();
    expect(named("rename_project").map(([, a]) => a)).toEqual([{ id: "a", name: "New site" }]);
    expect(screen.getByText("New site")).toBeTruthy();
  });

  it("a failed change leaves the list as it was and shows the back end's error", async () => {
    await mount([project("a", { name: "Site" })], {
      set_project_status: () => {
        throw "cannot write: read-only file system";
      },
    });
    rightClick(screen.getByTestId("project-a"));
    choose("Archive");
    await flush();
    expect(screen.getByTestId("launcher-error").textContent).toBe(translate("errors.cannotWrite"));
    expect(sectionTitles()).toEqual(["Projects"]);
  });

  it("renames a group from its title's menu; renaming onto another group merges them", async () => {
    const { reg } = await mount([project("a", { group: "Web" }), project("b", { group: "Tools" })]);
    rightClick(screen.getByTestId("group-Web").querySelector(".lch-section-title")!);
    expect(menuItems()).toEqual(["Add a project…", "Rename group"]);
    choose("Rename group");
    const field = screen.getByTestId("group-title-field");
    fireEvent.change(field, { target: { value: " Tools " } });
    fireEvent.keyDown(field, { key: "Enter" });
    await flush();
    expect(named("rename_project_group").map(([, a]) => a)).toEqual([{ from: "Web", to: "Tools" }]);
    expect(reg.list.map((p) => p.group)).toEqual(["Tools", "Tools"]);
    expect(sectionTitles()).toEqual(["Tools"]);
    rightClick(screen.getByTestId("project-a"));
    expect(menuItems()).not.toContain("Move to “Tools”");
  });

  it("the ungrouped section's menu only adds", async () => {
    await mount([project("a")]);
    rightClick(screen.getByTestId("group-none").querySelector(".lch-section-title")!);
    expect(menuItems()).toEqual(["Add a project…"]);
  });
});

describe("opening and adding", () => {
  it("opens in this window, or stays when another window holds the project", async () => {
    const { onOpen } = await mount([project("a", { name: "Site" }), project("b", { missing: true })]);
    fireEvent.click(screen.getByTestId("project-a"));
    await flush();
    expect(named("open_project").map(([, a]) => a)).toEqual([{ id: "a", currentLabel: "launcher" }]);
    expect(onOpen).toHaveBeenCalledWith(expect.objectContaining({ id: "a", name: "Site" }));

    bridge.answers.open_project = () => ({ focusedElsewhere: true, project: null });
    onOpen.mockClear();
    fireEvent.click(screen.getByTestId("project-b"));
    await flush();
    expect(onOpen).not.toHaveBeenCalled();
    expect(screen.queryByTestId("launcher-error")).toBeNull();
  });

  it("adds from a group's menu into that group and opens the new project", async () => {
    const { reg, onOpen } = await mount([project("a", { group: "Web" })]);
    const picked = project("new", { lastOpenedAt: null });
    bridge.answers.pick_project = () => {
      reg.list.push({ ...picked });
      return { ...picked };
    };
    rightClick(screen.getByTestId("group-Web").querySelector(".lch-section-title")!);
    choose("Add a project…");
    await flush();
    expect(bridge.calls.map(([c]) => c).filter((c) => c !== "project_icon" && c !== "set_aside_files")).toEqual([
      "list_projects",
      "pick_project",
      "set_project_group",
      "list_projects",
      "open_project",
    ]);
    expect(named("set_project_group")[0][1]).toEqual({ id: "new", group: "Web" });
    expect(onOpen).toHaveBeenCalledWith(expect.objectContaining({ id: "new", group: "Web" }));
  });

  it("a cancelled dialog changes nothing and enables the add button again", async () => {
    let answer: (v: null) => void = () => {};
    const { onOpen } = await mount([project("a")], { pick_project: () => new Promise((r) => (answer = r)) });
    const add = screen.getByRole("button", { name: "Add a project…" }) as HTMLButtonElement;
    fireEvent.click(add);
    expect(add.disabled).toBe(true);
    fireEvent.click(add);
    await act(async () => answer(null));
    expect(add.disabled).toBe(false);
    expect(named("pick_project")).toHaveLength(1);
    expect(named("set_project_group")).toHaveLength(0);
    expect(onOpen).not.toHaveBeenCalled();
  });
});
