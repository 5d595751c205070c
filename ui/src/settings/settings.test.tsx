import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { emit, named, resetBridge } from "../test/fakeBridge";

vi.mock("../bridge", async (importOriginal) =>
  (await import("../test/fakeBridge")).mockBridge(await importOriginal<typeof import("../bridge")>()),
);

import { resetConversationsForTests } from "../conversation/model/controller";
import { stateOf } from "../conversation/model/state";
import { setLanguage, translate } from "../i18n";
import { errorText } from "../lib/errors";
import { About } from "./About";
import { ProjectSettings } from "./ProjectSettings";
import { agentRows, memoryPercent, Technique } from "./Technique";
import { UpdateToast } from "./UpdateToast";

const flush = () => act(async () => {});
const offer = { rid: 7, version: "0.4.12", currentVersion: "0.4.11", date: "2025-05-01T10:00:00Z", body: "notes", rawJson: {} };

beforeEach(() => {
  setLanguage("en");
  resetConversationsForTests();
  resetBridge();
});
afterEach(() => vi.restoreAllMocks());

describe("project settings", () => {
  it("marks a choice before the write answers and keeps it when the write fails", async () => {
    let fail: (e: string) => void = () => {};
    resetBridge({
      settings_read: () => ({ tasks: "on" }),
      settings_write: () => new Promise((_, reject) => (fail = reject)),
    });
    render(<ProjectSettings projectId="p" onClose={() => {}} />);
    await flush();
    const choice = () => screen.getByTestId("tasks-choice");
    expect(choice().querySelector('[aria-checked="true"]')!.textContent).toBe("Agent can use tasks");
    fireEvent.click(screen.getByText("Conversations only"));
    expect(choice().querySelector('[aria-checked="true"]')!.textContent).toBe("Conversations only");
    expect(named("settings_write")[0][1]).toEqual({ projectId: "p", key: "tasks", value: "" });
    await act(async () => fail("cannot write: disque plein"));
    expect(choice().querySelector('[aria-checked="true"]')!.textContent).toBe("Conversations only");
    expect(screen.getByTestId("settings-error").textContent).toBe("The change could not be saved on disk.");
  });

  // Settings that cannot be read would show as the defaults, as if stored: the reason shows too.
  it.each([
    ["the settings", { settings_read: () => Promise.reject("lecture impossible : permission refusée") }],
    [
      "the deployment keys",
      { settings_read: () => ({}), deploy_keys_list: () => Promise.reject("lecture impossible : permission refusée") },
    ],
  ])("says when %s cannot be read", async (_what, answers) => {
    resetBridge(answers);
    render(<ProjectSettings projectId="p" onClose={() => {}} />);
    await flush();
    expect(screen.getByTestId("settings-error").textContent).toBe(errorText("lecture impossible : permission refusée"));
  });

  it.each([
    [{}, "Built-in preview"],
    [{ browser: "internal" }, "Built-in preview"],
    [{ browser: "external" }, "System browser"],
  ])("browser %j shows %s", async (stored, shown) => {
    resetBridge({ settings_read: () => stored });
    render(<ProjectSettings projectId="p" onClose={() => {}} />);
    await flush();
    expect(screen.getByTestId("browser-choice").querySelector('[aria-checked="true"]')!.textContent).toBe(shown);
  });

  it("writes the spoken language trimmed and lower-cased on leaving the field", async () => {
    resetBridge({ settings_read: () => ({}) });
    render(<ProjectSettings projectId="p" onClose={() => {}} />);
    await flush();
    const field = screen.getByTestId("voice-language") as HTMLInputElement;
    fireEvent.change(field, { target: { value: " FR " } });
    fireEvent.blur(field);
    expect(named("settings_write")[0][1]).toEqual({ projectId: "p", key: "voiceLanguage", value: "fr" });
    expect(field.value).toBe("fr");
  });

  it("sends no key for Enter on blanks, and asks whether one is stored after saving", async () => {
    let present = false;
    resetBridge({ secret_present: () => present, secret_set: () => ((present = true), null) });
    render(<ProjectSettings projectId="p" onClose={() => {}} />);
    await flush();
    const field = screen.getByTestId("key-field") as HTMLInputElement;
    expect(field.type).toBe("password");
    expect(field.closest("form")).toBeNull();
    fireEvent.focus(field);
    await flush();
    for (const text of ["", "   "]) {
      fireEvent.change(field, { target: { value: text } });
      fireEvent.keyDown(field, { key: "Enter" });
    }
    await flush();
    expect(named("secret_set")).toHaveLength(0);
    fireEvent.change(field, { target: { value: " sk-123 " } });
    fireEvent.keyDown(field, { key: "Enter" });
    await flush();
    expect(named("secret_set")[0][1]).toEqual({ projectId: "p", name: "deepinfra", value: " sk-123 " });
    expect(field.value).toBe("");
    expect(screen.getByTestId("key-stored").textContent).toContain("A key is stored for this project.");
  });

  it.each([
    ["reached", () => false, "deploy-key-ok"],
    [
      "gone",
      () => {
        throw "coffre indisponible : the session bus connection is closed";
      },
      "deploy-key-unread",
    ],
  ])("marks the deploy keys stored only while the keyring answers: %s", async (_, present, mark) => {
    resetBridge({ deploy_keys_list: () => [{ id: "k1", provider: "vercel", label: "alice" }], secret_present: present });
    render(<ProjectSettings projectId="p" onClose={() => {}} />);
    await flush();
    // Asked without waiting for the key field's focus.
    expect(named("secret_present")).toHaveLength(1);
    const key = screen.getByTestId("deploy-key");
    expect(key.querySelector("[data-testid^='deploy-key-']")?.getAttribute("data-testid")).toBe(mark);
    if (mark === "deploy-key-unread")
      expect(key.textContent).toContain(errorText("coffre indisponible : the session bus connection is closed"));
  });

  it("keeps the form and the token when the provider refuses it", async () => {
    resetBridge({
      deploy_keys_list: () => [],
      deploy_key_add: () => {
        throw "Vercel a répondu 401 : Not authorized";
      },
    });
    render(<ProjectSettings projectId="p" onClose={() => {}} />);
    await flush();
    fireEvent.click(screen.getByTestId("deploy-key-add"));
    const token = screen.getByTestId("token-field") as HTMLInputElement;
    fireEvent.change(token, { target: { value: "tok" } });
    fireEvent.click(screen.getByTestId("token-done"));
    await flush();
    expect(screen.getByTestId("settings-error").textContent).toBe("Vercel answered 401: Not authorized");
    expect((screen.getByTestId("token-field") as HTMLInputElement).value).toBe("tok");
  });
});

describe("About", () => {
  it.each<[() => unknown, string]>([
    [() => null, "You're up to date."],
    [
      () => {
        throw "the manifest has no entry for linux-x86_64 in platforms";
      },
      "No build published for this platform — build from source to update.",
    ],
    [
      () => {
        throw "connection refused";
      },
      "Could not reach the update server — try again later.",
    ],
    [
      () => {
        throw "update refused: the download was incomplete";
      },
      "Update refused: the download was incomplete. Nothing was installed; this version is offered again at the next start.",
    ],
    [
      () => {
        throw "pellow-marsk is installed in a folder this user cannot write: the system's package manager updates it";
      },
      "This copy was installed by your system's package manager, which keeps it up to date.",
    ],
    [
      () => {
        throw "this copy of pellow-marsk was not installed with install-user.sh: install the new version from its package";
      },
      "This copy was not installed with install-user.sh: install a new version from its package.",
    ],
  ])("a check answering %s", async (answer, text) => {
    resetBridge({ about: () => ({ version: "0.4.11" }), "plugin:updater|check": answer });
    render(<About onClose={() => {}} />);
    await flush();
    expect(screen.getByText("Version 0.4.11")).toBeTruthy();
    fireEvent.click(screen.getByTestId("about-check"));
    await flush();
    expect(screen.getByText(text)).toBeTruthy();
  });

  it("shows the release history with short dates and notes as text", async () => {
    const fetchMock = vi.fn(async () => ({
      ok: true,
      json: async () => [{ version: "0.4.12", date: "2025-05-01T10:00:00Z", notes: "<b>x</b>" }],
    }));
    vi.stubGlobal("fetch", fetchMock);
    resetBridge({ about: () => ({ version: "0.4.11", history: "https://u.example/releases/history.json" }) });
    render(<About onClose={() => {}} />);
    await flush();
    await flush();
    const release = screen.getByTestId("about-release");
    expect(release.textContent).toContain("2025-05-01");
    expect(release.textContent).not.toContain("T10:00");
    expect(release.textContent).toContain("<b>x</b>");
    expect(release.querySelector("b")).toBeNull();
    vi.unstubAllGlobals();
  });

  it("asks no server for a history when the report names none (the package manager's copy)", async () => {
    const fetchMock = vi.fn();
    vi.stubGlobal("fetch", fetchMock);
    resetBridge({ about: () => ({ version: "0.4.11" }) });
    render(<About onClose={() => {}} />);
    await flush();
    await flush();
    expect(screen.getByText("Version 0.4.11")).toBeTruthy();
    expect(fetchMock).not.toHaveBeenCalled();
    vi.unstubAllGlobals();
  });

  it("gives the requirement texts in the page's language, the too-old Node's too", async () => {
    setLanguage("fr");
    const url = "https://nodejs.org/";
    resetBridge({
      about: () => ({
        version: "0.4.11",
        claude: { ok: false, detail: "not found", fix: `Install it from ${url}, then restart pellow-marsk.` },
        node: {
          ok: false,
          detail: "v18.19.0 — /usr/bin/node",
          fix: `The ACP adapter needs Node 20 or later: v18.19.0 lacks functions it calls. Install a newer Node from ${url}, then restart pellow-marsk.`,
        },
      }),
    });
    render(<About onClose={() => {}} />);
    await flush();
    const fixes = [...document.querySelectorAll(".ab-fix")].map((e) => e.textContent);
    expect(fixes).toEqual([
      `Installe-le depuis ${url}, puis relance pellow-marsk.`,
      `L'adaptateur ACP demande Node 20 ou plus récent : v18.19.0 n'a pas toutes les fonctions qu'il appelle. Installe un Node plus récent depuis ${url}, puis relance pellow-marsk.`,
    ]);
    expect(screen.getByText("introuvable")).toBeTruthy();
  });
});

describe("the update toast", () => {
  let fail: (e: string) => void = () => {};
  const install = (events: Array<Record<string, unknown>>) =>
    resetBridge({
      "plugin:updater|check": () => offer,
      "plugin:updater|download_and_install": () => {
        for (const e of events) emit("updater://progress", { rid: 7, ...e });
        return new Promise((_resolve, reject) => (fail = reject));
      },
    });

  it("shows the percentage of an announced download", async () => {
    install([
      { event: "Started", data: { contentLength: 1000 } },
      { event: "Progress", data: { chunkLength: 333 } },
    ]);
    render(<UpdateToast />);
    await flush();
    expect(screen.getByTestId("update-toast").textContent).toContain("Version 0.4.12 available");
    fireEvent.click(screen.getByTestId("update-install"));
    await flush();
    expect(screen.getByTestId("update-toast").textContent).toBe("Installing… 33 %");
  });

  it("shows Installing… alone without a length, and brings the offer back after a failure", async () => {
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    install([
      { event: "Started", data: {} },
      { event: "Progress", data: { chunkLength: 50 } },
    ]);
    render(<UpdateToast />);
    await flush();
    fireEvent.click(screen.getByTestId("update-install"));
    await flush();
    expect(screen.getByTestId("update-toast").textContent).toBe("Installing…");
    await act(async () => fail("signature mismatch"));
    expect(log).toHaveBeenCalledWith("[updater]", "signature mismatch");
    expect(screen.getByTestId("update-install")).toBeTruthy();
    expect(named("plugin:process|restart")).toHaveLength(0);
  });

  it("says why a refused package was not installed, and offers it no more", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    install([{ event: "Started", data: { contentLength: 10 } }]);
    render(<UpdateToast />);
    await flush();
    fireEvent.click(screen.getByTestId("update-install"));
    await flush();
    await act(async () => fail("update refused: the signature does not verify: the package was signed with another key"));
    expect(screen.getByTestId("update-refused").textContent).toBe(
      "Update refused: its signature does not verify. Nothing was installed; this version is no longer offered until the next start.",
    );
    expect(screen.queryByTestId("update-install")).toBeNull();
    fireEvent.click(screen.getByLabelText("Dismiss"));
    expect(screen.queryByTestId("update-toast")).toBeNull();
  });

  it("shows nothing when up to date, and logs a failed check", async () => {
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    resetBridge({ "plugin:updater|check": () => null });
    render(<UpdateToast />);
    await flush();
    expect(screen.queryByTestId("update-toast")).toBeNull();
    resetBridge({
      "plugin:updater|check": () => {
        throw "offline";
      },
    });
    render(<UpdateToast />);
    await flush();
    expect(log).toHaveBeenCalledWith("[updater]", "offline");
  });
});

describe("Technique", () => {
  it.each([
    [1850, 2000, 93, true],
    [1800, 2000, 90, false],
    [2600, 2000, 130, true],
  ])("%i / %i is %i %%", (size, budget, p, warn) => {
    expect(memoryPercent(size, budget)).toBe(p);
    expect(p > 90).toBe(warn);
  });

  it("shows the gauge in warning and the idle main conversation's rows", async () => {
    resetBridge({
      situation: () => "Projet p",
      domains_read: () => [
        { id: "a", name: "Front", paths: ["ui/"], note: "", budget: 2000, memory: "x".repeat(1850), size: 1850 },
        { id: "b", name: "Back", paths: [], note: "", budget: 2000, memory: "", size: 0 },
      ],
    });
    render(<Technique projectId="p" onClose={() => {}} />);
    await flush();
    expect(screen.getByTestId("situation").textContent).toBe("Projet p");
    const [front] = screen.getAllByTestId("domain");
    expect(front.querySelector('[data-testid="domain-figures"]')!.textContent).toBe("1850 / 2000");
    expect(front.querySelector('[data-testid="domain-fill"]')!.className).toContain("warn");
    fireEvent.click(screen.getByText("Back"));
    expect(screen.getByText("No memory written for this domain.")).toBeTruthy();
    fireEvent.click(screen.getByText("Front"));
    expect(screen.queryByText("No memory written for this domain.")).toBeNull();
    expect(screen.getByTestId("agent-rows").textContent).toBe("stateidletranscript kept0 entriessessionnew");
  });

  it("adds the context rows from the usage record, in the page's language", () => {
    const s = { ...stateOf("", "main"), status: "ready", usage: { used: 12_500, size: 200_000, cacheRead: 1_499 }, resumed: true };
    expect(agentRows(s as never, translate)).toEqual([
      ["state", "ready"],
      ["context", "13k / 200k"],
      ["read from cache", "1k"],
      ["transcript kept", "0 entries"],
      ["session", "resumed"],
    ]);
    setLanguage("fr");
    expect(agentRows({ ...s, status: "idle", resumed: false } as never, translate)).toEqual([
      ["état", "inactif"],
      ["contexte", "13k / 200k"],
      ["lu en cache", "1k"],
      ["transcription gardée", "0 entrée"],
      ["session", "nouvelle"],
    ]);
    setLanguage("en");
  });

  it("treats an unreadable domains file as none", async () => {
    resetBridge({
      domains_read: () => {
        throw "domains.json illisible";
      },
    });
    render(<Technique projectId="p" onClose={() => {}} />);
    await flush();
    expect(screen.getByTestId("situation").textContent).toBe("…");
    expect(screen.getByText(/No domain declared/)).toBeTruthy();
  });
});
