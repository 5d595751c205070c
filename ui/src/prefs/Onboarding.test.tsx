import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { vi } from "vitest";
import { bridge, named, project, registry, resetBridge } from "../test/fakeBridge";

vi.mock("../bridge", async (importOriginal) =>
  (await import("../test/fakeBridge")).mockBridge(await importOriginal<typeof import("../bridge")>()),
);

import { setLanguage } from "../i18n";
import { errorText } from "../lib/errors";
import { Shell } from "../shell/Shell";

const flush = () => act(async () => {});

const ABOUT = {
  version: "0.1.0",
  claude: { ok: true, detail: "/home/ada/.local/bin/claude", fix: "" },
  node: {
    ok: false,
    detail: "not found",
    fix: "The ACP adapter runs on Node. Install it from https://nodejs.org, then restart pellow-marsk.",
  },
};

/** prefs_read / prefs_write over a map kept as the back end keeps prefs.json. */
function prefsFile(initial: Record<string, string>) {
  const file = { ...initial };
  return {
    file,
    answers: {
      prefs_read: () => ({ ...file }),
      prefs_write: ({ key, value }: { key: string; value: string }) => {
        if (value.trim()) file[key] = value.trim();
        else delete file[key];
        return { ...file };
      },
    },
  };
}

function start(prefs: Record<string, string>, extra: Record<string, (args: any) => unknown> = {}) {
  const p = prefsFile(prefs);
  resetBridge({ ...registry([project("a", { name: "Site" })]).answers, ...p.answers, about: () => ABOUT, ...extra });
  render(<Shell />);
  return p;
}

async function openPreferences() {
  fireEvent.click(screen.getByTestId("titlebar-menu"));
  fireEvent.click(screen.getByRole("menuitem", { name: /Preferences|Préférences/ }));
  await flush();
  return screen.getByRole("dialog");
}

beforeEach(() => {
  setLanguage("en");
});

// The shell tells the back end the page's language once; these tests look at the other keys.
const writes = () => named("prefs_write").filter(([, a]) => a.key !== "language");
const withoutLanguage = (file: Record<string, string>) => {
  const { language: _language, ...rest } = file;
  return rest;
};

describe("onboarding", () => {
  it("checks the tools, asks for a name, stores it trimmed and shows the launcher", async () => {
    let answerAbout: (v: unknown) => void = () => {};
    const p = start({}, { about: () => new Promise((r) => (answerAbout = r)) });
    await flush();
    expect(screen.getByText("Welcome to pellow-marsk")).toBeTruthy();
    expect(screen.getByText("Checking…")).toBeTruthy();
    await act(async () => answerAbout(ABOUT));
    expect(within(screen.getByTestId("tool-claude")).getByText("Claude Code")).toBeTruthy();
    const node = screen.getByTestId("tool-node");
    expect(within(node).getByText("Node")).toBeTruthy();
    expect(node.textContent).toContain(ABOUT.node.fix);
    expect(screen.getByTestId("tool-claude").textContent).not.toContain("Install");
    // The lead counts Claude Code, Node and the sign-in; the way forward has the focus.
    expect(screen.getByText(/Three things have to be there\.$/)).toBeTruthy();
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Continue" }));

    fireEvent.click(screen.getByRole("button", { name: "Continue" }));
    await flush();
    const name = screen.getByPlaceholderText("Your name");
    expect(document.activeElement).toBe(name);
    const startButton = screen.getByRole("button", { name: "Get started" }) as HTMLButtonElement;
    fireEvent.change(name, { target: { value: "   " } });
    expect(startButton.disabled).toBe(true);
    fireEvent.keyDown(name, { key: "Enter" });
    expect(writes()).toHaveLength(0);

    fireEvent.change(name, { target: { value: "  Ada Lovelace  " } });
    expect(startButton.disabled).toBe(false);
    expect(screen.getByTestId("avatar").textContent).toBe("AL");
    fireEvent.keyDown(name, { key: "Enter" });
    await flush();
    expect(writes().map(([, a]) => a)).toEqual([
      { key: "personProfile", value: "dev" },
      { key: "personName", value: "Ada Lovelace" },
    ]);
    expect(withoutLanguage(p.file)).toEqual({ personName: "Ada Lovelace", personProfile: "dev" });
    expect(screen.getByTestId("launcher")).toBeTruthy();
    expect(screen.queryByTestId("onboarding")).toBeNull();

    const dialog = await openPreferences();
    expect(within(dialog).getByTestId("avatar").textContent).toBe("AL");
  });

  it("Back keeps the typed name and the chosen profile", async () => {
    start({});
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Continue" }));
    fireEvent.change(screen.getByPlaceholderText("Your name"), { target: { value: "Grace" } });
    fireEvent.click(screen.getByRole("radio", { name: "Product owner" }));
    fireEvent.click(screen.getByRole("button", { name: "Back" }));
    fireEvent.click(screen.getByRole("button", { name: "Continue" }));
    expect((screen.getByPlaceholderText("Your name") as HTMLInputElement).value).toBe("Grace");
    fireEvent.click(screen.getByRole("button", { name: "Get started" }));
    await flush();
    expect(writes().map(([, a]) => a.value)).toEqual(["product", "Grace"]);
  });

  it("a check that fails says why in place of Checking…, and Check again asks again", async () => {
    let fail = true;
    start({}, { about: () => (fail ? Promise.reject("le programme n'est pas prêt") : ABOUT) });
    await flush();
    expect(screen.queryByRole("status")).toBeNull();
    expect(screen.getByTestId("checks-error").textContent).toBe(errorText("le programme n'est pas prêt"));
    fail = false;
    fireEvent.click(screen.getByRole("button", { name: "Check again" }));
    await flush();
    expect(screen.queryByTestId("checks-error")).toBeNull();
    expect(screen.getByTestId("tool-node")).toBeTruthy();
  });

  it("a check under way shows Checking… and Check again asks again; an older answer never overwrites a newer one", async () => {
    const pending: Array<(v: unknown) => void> = [];
    start({}, { about: () => new Promise((r) => pending.push(r)) });
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Check again" }));
    expect(named("about")).toHaveLength(2);
    await act(async () => pending[1]({ ...ABOUT, node: { ok: true, detail: "v22.1.0 — /usr/bin/node", fix: "" } }));
    await act(async () => pending[0](ABOUT));
    expect(screen.getByTestId("tool-node").dataset.ok).toBe("true");
  });

  it("a window whose preferences cannot be read shows the onboarding", async () => {
    start({}, { prefs_read: () => Promise.reject("cannot read: denied") });
    await flush();
    expect(screen.getByTestId("onboarding")).toBeTruthy();
  });

  it("tells of a preferences file kept aside, since it is why the card is back", async () => {
    localStorage.removeItem("setAside:dismissed");
    const kept = { file: "/c/prefs.json", copy: "/c/prefs.json.bak.2", problem: "unexpected end" };
    start({}, { set_aside_files: () => [kept] });
    await flush();
    const notice = within(screen.getByTestId("onboarding")).getByTestId("set-aside-notice");
    expect(notice.textContent).toContain("prefs.json could not be read. It was kept as /c/prefs.json.bak.2,");
  });

  it("is never shown in a preview window", async () => {
    resetBridge({ prefs_read: () => ({}) });
    bridge.label = "preview-1";
    render(<Shell />);
    await flush();
    expect(screen.queryByTestId("onboarding")).toBeNull();
  });
});

describe("preferences", () => {
  it("switches the interface to French at once", async () => {
    start({ personName: "Ada" });
    await flush();
    const dialog = await openPreferences();
    fireEvent.click(within(dialog).getByRole("radio", { name: "Français" }));
    expect(screen.getByRole("dialog").textContent).toContain("Préférences");
    expect(screen.getByPlaceholderText("Filtrer…")).toBeTruthy();
    expect(localStorage.getItem("locale")).toBe("fr");
  });

  it("says what is missing and how to install it in the page's language", async () => {
    setLanguage("fr");
    start({});
    await flush();
    const node = screen.getByTestId("tool-node");
    expect(node.querySelector(".onb-tool-detail")!.textContent).toBe("introuvable");
    expect(node.querySelector(".onb-tool-fix")!.textContent).toBe(
      "L'adaptateur ACP tourne sur Node. Installe-le depuis https://nodejs.org, puis relance pellow-marsk.",
    );
    // A path stays as it is.
    expect(screen.getByTestId("tool-claude").querySelector(".onb-tool-detail")!.textContent).toBe("/home/ada/.local/bin/claude");
  });

  it("takes a name typed letter by letter with a blank inside, and stores it trimmed", async () => {
    const p = start({ personName: "Ada" });
    await flush();
    const dialog = await openPreferences();
    const field = within(dialog).getByPlaceholderText("Your name") as HTMLInputElement;
    fireEvent.change(field, { target: { value: "Ada " } });
    expect(field.value).toBe("Ada ");
    fireEvent.change(field, { target: { value: "Ada L" } });
    for (let i = 0; i < 4; i++) await flush();
    expect(field.value).toBe("Ada L");
    expect(p.file.personName).toBe("Ada L");
    expect(within(dialog).getByTestId("avatar").textContent).toBe("AL");
  });

  it("emptying the name goes back to the onboarding", async () => {
    const p = start({ personName: "Ada" });
    await flush();
    const field = within(await openPreferences()).getByPlaceholderText("Your name");
    fireEvent.change(field, { target: { value: "" } });
    await flush();
    expect(screen.getByTestId("onboarding")).toBeTruthy();
    expect(p.file.personName).toBeUndefined();
  });

  it("stores the profile and the stream density; Everything removes the key", async () => {
    const p = start({ personName: "Ada" });
    await flush();
    const dialog = await openPreferences();
    expect(within(dialog).getByRole("radio", { name: "Developer" }).getAttribute("aria-checked")).toBe("true");
    fireEvent.click(within(dialog).getByRole("radio", { name: "Product owner" }));
    fireEvent.click(within(dialog).getByRole("radio", { name: /Quiet/ }));
    await flush();
    expect(withoutLanguage(p.file)).toEqual({ personName: "Ada", personProfile: "product", streamDensity: "quiet" });
    expect(within(dialog).getByRole("radio", { name: /Quiet/ }).getAttribute("aria-checked")).toBe("true");
    fireEvent.click(within(dialog).getByRole("radio", { name: /Everything/ }));
    await flush();
    expect(writes().at(-1)?.[1]).toEqual({ key: "streamDensity", value: "" });
    expect(p.file.streamDensity).toBeUndefined();
  });
});

describe("avatar", () => {
  it("shows the picked picture, and keeps it when picking fails", async () => {
    start({ personName: "Ada" }, { avatar_pick: () => "data:image/png;base64,QUJD" });
    await flush();
    const dialog = await openPreferences();
    expect(within(dialog).getByTestId("avatar").textContent).toBe("AD");
    fireEvent.click(within(dialog).getByTestId("avatar-pick"));
    await flush();
    expect(within(dialog).getByTestId("avatar").querySelector("img")?.getAttribute("src")).toBe("data:image/png;base64,QUJD");
    bridge.answers.avatar_pick = () => Promise.reject("unreadable image: truncated");
    fireEvent.click(within(dialog).getByTestId("avatar-pick"));
    await flush();
    expect(within(dialog).getByTestId("avatar").querySelector("img")).toBeTruthy();
    expect(named("avatar_read")).toHaveLength(1);
  });

  it("colours the monogram by the name's hue", async () => {
    start({ personName: "Ada Lovelace" });
    await flush();
    const hue = () => (within(screen.getByRole("dialog")).getByTestId("avatar") as HTMLElement).style.getPropertyValue("--hue");
    await openPreferences();
    const first = hue();
    const field = within(screen.getByRole("dialog")).getByPlaceholderText("Your name");
    fireEvent.change(field, { target: { value: "Ada Byron" } });
    expect(hue()).not.toBe(first);
    fireEvent.change(field, { target: { value: "Ada Lovelace" } });
    expect(hue()).toBe(first);
  });
});
