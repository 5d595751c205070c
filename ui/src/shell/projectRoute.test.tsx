import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { bridge, named, project, registry, resetBridge } from "../test/fakeBridge";

vi.mock("../bridge", async (importOriginal) =>
  (await import("../test/fakeBridge")).mockBridge(await importOriginal<typeof import("../bridge")>()),
);

import { setLanguage } from "../i18n";
import { Shell } from "./Shell";

const flush = () => act(async () => {});
const titles = () => named("plugin:window|set_title").map(([, a]) => a.title);

beforeEach(() => {
  setLanguage("fr");
  history.replaceState(null, "", "/");
  const reg = registry([project("0123456789abcdef", { name: "Site" }), project("fedcba9876543210", { name: "Held" })]);
  resetBridge({
    ...reg.answers,
    prefs_read: () => ({ personName: "Ada" }),
    get_project: ({ id }) => reg.list.find((p) => p.id === id) ?? null,
  });
});

describe("launcher window", () => {
  it("opens a project in place and comes back to the list", async () => {
    render(<Shell />);
    await flush();
    fireEvent.click(screen.getByTestId("project-0123456789abcdef"));
    await flush();
    expect(location.search).toBe("?project=0123456789abcdef");
    expect(titles().at(-1)).toBe("Site — pellow-marsk");
    expect(screen.queryByTestId("launcher")).toBeNull();

    fireEvent.click(screen.getByTestId("titlebar-menu"));
    fireEvent.click(screen.getByRole("menuitem", { name: "Projets" }));
    await flush();
    expect(named("release_project").map(([, a]) => a)).toEqual([{ currentLabel: "launcher" }]);
    expect(titles().at(-1)).toBe("pellow-marsk — projets");
    expect(location.search).toBe("");
    // A fresh launcher reads the list again.
    expect(named("list_projects")).toHaveLength(2);
    expect(screen.getByTestId("project-0123456789abcdef")).toBeTruthy();
  });

  it("stays on the list when another window holds the project", async () => {
    bridge.answers.open_project = () => ({ focusedElsewhere: true, project: null });
    render(<Shell />);
    await flush();
    fireEvent.click(screen.getByTestId("project-fedcba9876543210"));
    await flush();
    expect(named("open_project")).toHaveLength(1);
    expect(screen.getByTestId("launcher")).toBeTruthy();
    expect(location.search).toBe("");
    expect(titles()).toEqual([]);
  });
});
