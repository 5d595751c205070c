import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { bridge, emit, named, resetBridge } from "../test/fakeBridge";

vi.mock("../bridge", async (importOriginal) =>
  (await import("../test/fakeBridge")).mockBridge(await importOriginal<typeof import("../bridge")>()),
);

import { setLanguage } from "../i18n";
import { addressOf, bookmarkKey, tabLabel } from "./address";
import { bookmarkStore, type Bookmark } from "./bookmarkStore";
import { Preview } from "./Preview";
import { PreviewTabs } from "./PreviewTabs";
import type { Tab } from "./previewTabStore";
import { previewParts, usePreviewWindow } from "./window";

const flush = () => act(async () => {});
const LABEL = "preview-p1";
const tab = (n: number, fields: Partial<Tab> = {}): Tab => ({
  id: `${LABEL}-tab${n}`,
  url: "",
  title: "",
  name: "",
  home: false,
  ...fields,
});

// bookmarks.json as the back end keeps it, answered whole by every bookmark command.
let saved: Bookmark[] = [];
const bookmarkCommands = {
  bookmarks_list: () => saved,
  bookmark_add: (a: Bookmark) => (saved = [...saved, { url: a.url, title: a.title }]),
  bookmark_remove: (a: Bookmark) => (saved = saved.filter((b) => bookmarkKey(b.url) !== bookmarkKey(a.url))),
  bookmark_rename: (a: Bookmark) => (saved = saved.map((b) => (b.url === a.url ? { ...b, title: a.title.trim() } : b))),
};

function showTabs(tabs: Tab[], active = 0) {
  act(() => emit("preview://tabs", { tabs, active }));
}

beforeEach(() => {
  setLanguage("en");
  saved = [];
  resetBridge({ ...bookmarkCommands, preview_tabs: () => [] });
  bridge.label = `${LABEL}-chrome`;
  Object.assign(previewParts, { AddressTools: null, Sidebar: null, StripsAbove: null, StripsBelow: null, Overlay: null });
});

describe("tab labels", () => {
  it.each([
    ["the user's name, trimmed", { name: "  Mine ", title: "Page", url: "http://h/x" }, "Bm", "Mine"],
    ["the bookmark's title", { title: "Page", url: "http://h/x" }, " Bm ", "Bm"],
    ["the page's title", { title: " Page ", url: "http://h/x" }, "", "Page"],
    ["an empty tab", { url: "" }, "", "New tab"],
    ["the host for the root", { url: "http://localhost:3000/" }, "", "localhost:3000"],
    ["the path otherwise", { url: "http://localhost:3000/admin" }, "", "/admin"],
    ["an address that does not parse, whole", { url: "not an address" }, "", "not an address"],
  ])("%s", (_what, fields, bookmark, label) => {
    expect(tabLabel({ title: "", name: "", ...fields }, bookmark, "New tab")).toBe(label);
  });

  it("a user name beats a later page title; an empty rename brings back the bookmark title, then the page title", async () => {
    saved = [{ url: "http://h/docs/", title: "Docs" }];
    render(<PreviewTabs projectId="p1" />);
    await flush();
    const url = "http://h/docs";
    const label = () => screen.getByRole("tab").textContent;
    showTabs([tab(1, { url, name: "Mine" })]);
    expect(label()).toBe("Mine");
    showTabs([tab(1, { url, name: "Mine", title: "Later title" })]);
    expect(label()).toBe("Mine");
    // Renamed to nothing: the back end stores the empty name.
    showTabs([tab(1, { url, title: "Later title" })]);
    expect(label()).toBe("Docs");
    await act(() => bookmarkStore.remove("p1", "http://h/docs/"));
    expect(label()).toBe("Later title");
  });
});

describe("the tab strip", () => {
  it("shows nothing without tabs, and reads the tabs the back end holds", async () => {
    bridge.answers.preview_tabs = () => [tab(1, { url: "http://localhost:3000/" })];
    const view = render(<PreviewTabs projectId="p1" />);
    expect(view.container.textContent).toBe("");
    await flush();
    expect(named("preview_tabs")).toEqual([["preview_tabs", { label: LABEL }]]);
    expect(screen.getByRole("tab").textContent).toBe("localhost:3000");
  });

  it("keeps a list sent while the first answer was on its way", async () => {
    let answer: (tabs: Tab[]) => void = () => {};
    bridge.answers.preview_tabs = () => new Promise((r) => (answer = r));
    render(<PreviewTabs projectId="p1" />);
    showTabs([tab(1, { url: "http://h/new" })]);
    await act(async () => answer([tab(1, { url: "http://h/old" })]));
    expect(screen.getByRole("tab").textContent).toBe("/new");
  });

  it("gives a page tab Duplicate, Bookmark and Copy address between Rename and Close; an empty tab none", async () => {
    render(<PreviewTabs projectId="p1" />);
    await flush();
    showTabs([tab(1, { url: "http://h/a", title: "A" }), tab(2, { home: true })]);
    fireEvent.contextMenu(screen.getByText("A"));
    expect(screen.getAllByRole("menuitem").map((m) => m.textContent)).toEqual([
      "Rename",
      "Duplicate",
      "Bookmark this page",
      "Copy address",
      "Close",
      "Close others",
      "Close tabs to the right",
    ]);
    fireEvent.click(screen.getByRole("menuitem", { name: "Duplicate" }));
    await flush();
    expect(named("preview_tab_open").at(-1)).toEqual(["preview_tab_open", { label: LABEL, url: "http://h/a", projectId: "p1" }]);
    fireEvent.contextMenu(screen.getByText("New tab"));
    expect(screen.getAllByRole("menuitem").map((m) => m.textContent)).not.toContain("Duplicate");
  });

  it("the + button opens an empty tab", async () => {
    render(<PreviewTabs projectId="p1" />);
    await flush();
    showTabs([tab(1, { url: "http://h/a" })]);
    fireEvent.click(screen.getByRole("button", { name: "New tab" }));
    expect(named("preview_tab_open")).toEqual([["preview_tab_open", { label: LABEL, url: "", projectId: "p1" }]]);
  });
});

describe("the address bar", () => {
  it.each([
    ["localhost:8080/a", "http://localhost:8080/a"],
    ["https://x", "https://x"],
    ["http://h/p?q=1", "http://h/p?q=1"],
    ["  h:3000  ", "http://h:3000"],
    ["ftp://files.example/x", "ftp://files.example/x"],
    ["   ", null],
  ])("submitting %j", async (typed, url) => {
    expect(addressOf(typed)).toBe(url);
    render(<Preview target="http://h/" title="Site" projectId="p1" />);
    await flush();
    showTabs([tab(1, { url: "http://h/" })]);
    const field = screen.getByTestId("preview-address");
    fireEvent.focus(field);
    fireEvent.change(field, { target: { value: typed } });
    fireEvent.keyDown(field, { key: "Enter" });
    await flush();
    expect(named("preview_navigate")).toEqual(url === null ? [] : [["preview_navigate", { label: LABEL, url }]]);
  });

  it("Escape puts the current address back", async () => {
    render(<Preview target="http://h/" title="Site" projectId="p1" />);
    await flush();
    showTabs([tab(1, { url: "http://h/now" })]);
    const field = screen.getByTestId("preview-address") as HTMLInputElement;
    fireEvent.focus(field);
    fireEvent.change(field, { target: { value: "elsewhere" } });
    fireEvent.keyDown(field, { key: "Escape" });
    expect(field.value).toBe("http://h/now");
  });

  it("after bookmarking http://h/a/ the star is filled on http://h/a#top", async () => {
    render(<Preview target="" title="Site" projectId="p1" />);
    await flush();
    showTabs([tab(1, { url: "http://h/a/", title: "Page A" })]);
    const star = () => screen.getByTestId("preview-star");
    expect(star().getAttribute("aria-pressed")).toBe("false");
    fireEvent.click(star());
    await flush();
    expect(saved).toEqual([{ url: "http://h/a/", title: "Page A" }]);
    showTabs([tab(1, { url: "http://h/a#top" })]);
    expect(star().getAttribute("aria-pressed")).toBe("true");
    expect(star().title).toBe("Remove bookmark");
    fireEvent.click(star());
    await flush();
    expect(saved).toEqual([]);
    expect(star().getAttribute("aria-pressed")).toBe("false");
  });

  it("a bookmark change the back end refuses is on the error line, and the star shows what is stored", async () => {
    saved = [{ url: "http://h/a", title: "A" }];
    bridge.answers.bookmark_remove = () => {
      throw "cannot write: No space left on device (os error 28)";
    };
    render(<Preview target="" title="Site" projectId="p1" />);
    await flush();
    showTabs([tab(1, { url: "http://h/a", title: "A" })]);
    const star = () => screen.getByTestId("preview-star");
    expect(star().getAttribute("aria-pressed")).toBe("true");
    fireEvent.click(star());
    await flush();
    expect(screen.getByTestId("preview-error").textContent).toContain("The change could not be saved on disk.");
    expect(star().getAttribute("aria-pressed")).toBe("true");
  });

  it("puts a failed navigation on the error line until closed", async () => {
    bridge.answers.preview_navigate = () => {
      throw "adresse illisible : bad host";
    };
    render(<Preview target="" title="Site" projectId="p1" />);
    await flush();
    showTabs([tab(1, { home: true })]);
    const field = screen.getByTestId("preview-address");
    expect(document.activeElement).toBe(field);
    expect(field.getAttribute("placeholder")).toBe("Enter an address");
    expect(screen.queryByTestId("preview-star")).toBeNull();
    fireEvent.change(field, { target: { value: "bad host" } });
    fireEvent.keyDown(field, { key: "Enter" });
    await flush();
    expect(screen.getByTestId("preview-error").textContent).toContain("This address cannot be opened.");
    expect((field as HTMLInputElement).value).toBe("bad host");
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    expect(screen.queryByTestId("preview-error")).toBeNull();
  });

  it("says so when a page is on a port the web view keeps closed, in the page's language", async () => {
    render(<Preview target="" title="Site" projectId="p1" />);
    await flush();
    showTabs([tab(1, { url: "http://localhost:3000/" })]);
    expect(screen.queryByTestId("preview-error")).toBeNull();
    for (const [url, port] of [
      ["http://localhost:6000/", "6000"],
      ["http://127.0.0.1:6667/chat", "6667"],
      ["https://localhost:10080", "10080"],
    ]) {
      showTabs([tab(1, { url })]);
      expect(screen.getByTestId("preview-error").textContent).toContain(`cannot open port ${port}`);
    }
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    act(() => setLanguage("fr"));
    showTabs([tab(2, { url: "http://localhost:6000/" })]);
    expect(screen.getByTestId("preview-error").textContent).toContain("ne peut pas ouvrir le port 6000");
    expect(screen.getByRole("button", { name: "Fermer" })).toBeTruthy();
  });
});

describe("error lines", () => {
  const failed = (id: string, url: string, kind: string) => act(() => emit("preview://load-failed", { tab: id, url, kind }));
  const ready = (id: string, url = "http://h/") =>
    act(() => emit("preview://annotate", { project: "p1", tab: id, phase: "ready", url, title: "" }));
  const line = () => screen.queryByTestId("preview-error")?.textContent ?? null;

  it("belong to their tab, and go once a later load of that tab works", async () => {
    render(<Preview target="" title="Site" projectId="p1" />);
    await flush();
    const [a, b] = [tab(1, { url: "http://nowhere.invalid/" }), tab(2, { url: "http://localhost:3999/" })];
    showTabs([a, b], 0);
    failed(a.id, a.url, "host");
    failed(b.id, b.url, "refused");
    expect(line()).toContain("no such host");
    showTabs([a, b], 1);
    expect(line()).toContain("refused the connection");
    // The blank page shown for the failure is no load that works; the next one is.
    ready(b.id);
    expect(line()).toContain("refused the connection");
    ready(b.id, "about:blank");
    expect(line()).toContain("refused the connection");
    ready(b.id);
    expect(line()).toBeNull();
    showTabs([a, b], 0);
    expect(line()).toContain("no such host");
  });

  it("a scheme the preview does not open has its line, in the page's language", async () => {
    bridge.answers.preview_navigate = ({ url }: { url: string }) => {
      throw "address refused: " + url;
    };
    render(<Preview target="" title="Site" projectId="p1" />);
    await flush();
    showTabs([tab(1, { url: "http://h/" })]);
    const field = screen.getByTestId("preview-address");
    fireEvent.focus(field);
    fireEvent.change(field, { target: { value: "ftp://files.example/x" } });
    fireEvent.keyDown(field, { key: "Enter" });
    await flush();
    expect(line()).toBe("ftp://files.example/x: the preview opens only http:// and https:// addresses" + "Close");
  });
});

describe("the bookmarks home", () => {
  it("shows the cards of an empty tab; renaming to '  Docs  ' shows Docs at once and sends the typed title", async () => {
    saved = [
      { url: "http://localhost:3000/docs", title: "" },
      { url: "http://localhost:3000/", title: "App" },
    ];
    let answer: (list: Bookmark[]) => void = () => {};
    bridge.answers.bookmark_rename = () => new Promise((r) => (answer = r));
    render(<Preview target="" title="Site" projectId="p1" />);
    await flush();
    showTabs([tab(1, { home: true })]);
    expect(screen.getByText("Project bookmarks")).toBeTruthy();
    const cards = screen.getAllByTestId("bookmark-card");
    expect(cards.map((c) => c.textContent)).toEqual(["Llocalhost:3000localhost:3000/docs", "AApplocalhost:3000"]);
    fireEvent.doubleClick(cards[0]);
    const field = screen.getByPlaceholderText("localhost:3000");
    fireEvent.change(field, { target: { value: "  Docs  " } });
    fireEvent.keyDown(field, { key: "Enter" });
    expect(screen.getAllByTestId("bookmark-card")[0].textContent).toBe("DDocslocalhost:3000/docs");
    expect(named("bookmark_rename")).toEqual([
      ["bookmark_rename", { projectId: "p1", url: "http://localhost:3000/docs", title: "  Docs  " }],
    ]);
    await act(async () => answer([{ url: "http://localhost:3000/docs", title: "Docs" }]));
    expect(screen.getAllByTestId("bookmark-card").map((c) => c.textContent)).toEqual(["DDocslocalhost:3000/docs"]);
  });

  it("renames a card on a real double click without opening it; a single click opens after the double-click delay", async () => {
    saved = [{ url: "http://h/a", title: "A" }];
    render(<Preview target="" title="Site" projectId="p1" />);
    await flush();
    showTabs([tab(1, { home: true })]);
    const card = screen.getByTestId("bookmark-card");
    fireEvent.click(card, { detail: 1 });
    fireEvent.click(card, { detail: 2 });
    fireEvent.doubleClick(card, { detail: 2 });
    await act(() => new Promise((r) => setTimeout(r, 400)));
    expect(named("preview_navigate")).toEqual([]);
    expect(screen.getByPlaceholderText("h")).toBeTruthy();
    fireEvent.keyDown(screen.getByPlaceholderText("h"), { key: "Escape" });
    fireEvent.click(screen.getByTestId("bookmark-card"), { detail: 1 });
    expect(named("preview_navigate")).toEqual([]);
    await act(() => new Promise((r) => setTimeout(r, 400)));
    expect(named("preview_navigate")).toEqual([["preview_navigate", { label: LABEL, url: "http://h/a" }]]);
  });

  it("opens a card in the active tab, and says when there is nothing", async () => {
    saved = [{ url: "http://h/a", title: "A" }];
    render(<Preview target="" title="Site" projectId="p1" />);
    await flush();
    showTabs([tab(1, { home: true })]);
    fireEvent.click(screen.getByTestId("bookmark-card"));
    expect(named("preview_navigate")).toEqual([["preview_navigate", { label: LABEL, url: "http://h/a" }]]);
    await act(() => bookmarkStore.remove("p1", "http://h/a"));
    expect(screen.getByText("Nothing yet. Click the star in the address bar to keep a page.")).toBeTruthy();
  });
});

describe("the page area", () => {
  it("reports its bounds when shown and narrows by 300 px at once when the sidebar opens", async () => {
    const rect = vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
      const open = !!document.querySelector(".pv-sidebar");
      return { left: 0, top: 78, width: open ? 880 : 1180, height: 782, x: 0, y: 78, right: 0, bottom: 0, toJSON() {} } as DOMRect;
    });
    let seen: ReturnType<typeof usePreviewWindow> | null = null;
    previewParts.AddressTools = function Tools() {
      const w = usePreviewWindow();
      seen = w;
      return (
        <button type="button" onClick={() => w.setSidebarOpen(!w.sidebarOpen)}>
          captures
        </button>
      );
    };
    render(<Preview target="" title="Site" projectId="p1" />);
    await flush();
    expect(named("preview_bounds")[0]).toEqual(["preview_bounds", { label: LABEL, x: 0, y: 78, width: 1180, height: 782 }]);
    bridge.calls.length = 0;
    act(() => {
      fireEvent.click(screen.getByRole("button", { name: "captures" }));
    });
    expect(named("preview_bounds")[0]).toEqual(["preview_bounds", { label: LABEL, x: 0, y: 78, width: 880, height: 782 }]);
    expect(seen!.area).toEqual({ x: 0, y: 78, width: 880, height: 782 });
    expect(seen!.label).toBe(LABEL);
    rect.mockRestore();
  });

  it("sets the tab's title from the page's ready notice of this project only", async () => {
    render(<Preview target="" title="Site" projectId="p1" />);
    await flush();
    act(() => emit("preview://annotate", { project: "p2", tab: `${LABEL}-tab1`, phase: "ready", title: "Other" }));
    act(() => emit("preview://annotate", { project: "p1", tab: `${LABEL}-tab1`, phase: "ready", title: "Home page" }));
    expect(named("preview_tab_title")).toEqual([["preview_tab_title", { label: LABEL, id: `${LABEL}-tab1`, title: "Home page" }]]);
  });
});
