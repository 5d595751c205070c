import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { emit, named, resetBridge } from "../test/fakeBridge";

vi.mock("../bridge", async (importOriginal) =>
  (await import("../test/fakeBridge")).mockBridge(await importOriginal<typeof import("../bridge")>()),
);

import { resetConversationsForTests } from "../conversation/model/controller";
import { setLanguage } from "../i18n";
import type { Repo } from "./api";
import { Git, shownRepo } from "./Git";

const flush = () => act(async () => {});
const repo = (fields: Partial<Repo> = {}): Repo => ({
  path: "",
  name: "site",
  branch: "main",
  ahead: 0,
  behind: 0,
  changes: [],
  ...fields,
});
const changes = (n: number) => Array.from({ length: n }, (_, i) => ({ status: "M", path: `f${i}` }));

beforeEach(() => {
  setLanguage("en");
  resetConversationsForTests();
});

describe("the Git panel", () => {
  it.each<[Partial<Repo>, boolean]>([
    [{}, false],
    [{ ahead: null, behind: null }, false],
    [{ ahead: null, behind: null, changes: changes(1) }, true],
    [{ ahead: 1 }, true],
    [{ behind: 2 }, true],
    [{ statusTimeout: 10 }, true],
  ])("a repository %j is shown: %s", (fields, shown) => {
    expect(shownRepo(repo(fields))).toBe(shown);
  });

  it.each([
    ["en", "detached at 1a2b3c4"],
    ["fr", "détachée sur 1a2b3c4"],
  ])("names a detached HEAD by its short hash, in %s", async (lang, shown) => {
    setLanguage(lang as "en" | "fr");
    resetBridge({
      git_repos: () => [
        repo({ branch: "HEAD", detached: "1a2b3c4", changes: changes(1) }),
        repo({ path: "web", changes: changes(1), detached: null }),
      ],
    });
    render(<Git projectId="p" />);
    await flush();
    expect(screen.getAllByTestId("git-branch").map((e) => e.textContent)).toEqual([shown, "main"]);
  });

  it("shows nothing for clean repositories, and the counts with Pull and Push otherwise", async () => {
    let list = [repo()];
    resetBridge({ git_repos: () => list });
    const { rerender } = render(<Git projectId="p" />);
    await flush();
    expect(screen.queryByTestId("git-panel")).toBeNull();
    list = [
      repo(),
      repo({ path: "web", name: "web", changes: changes(2), ahead: 1, behind: 3 }),
      repo({ path: "x", ahead: null, behind: null, changes: changes(1) }),
    ];
    rerender(<Git projectId="p" refreshKey={1} />);
    await flush();
    expect(screen.getAllByTestId("git-counts").map((e) => e.textContent)).toEqual(["2 changes · 1 to push · 3 to pull", "1 change"]);
    expect(screen.getAllByTestId("git-pull")).toHaveLength(1);
    expect(screen.getAllByTestId("git-push")).toHaveLength(1);
  });

  it("a cached list never replaces one that arrived", async () => {
    let answerCached: (v: Repo[]) => void = () => {};
    resetBridge({
      git_repos_cached: () => new Promise<Repo[]>((r) => (answerCached = r)),
      git_repos: () => [repo({ name: "fresh", changes: changes(1) })],
    });
    render(<Git projectId="p" />);
    await flush();
    answerCached([repo({ name: "stale", changes: changes(5) })]);
    await flush();
    expect(screen.getByText("fresh")).toBeTruthy();
    expect(screen.queryByText("stale")).toBeNull();
  });

  it("an error shows in the panel and is cleared by the next success; the list stays", async () => {
    let fail = false;
    resetBridge({
      git_repos: () => {
        if (fail) throw "fatal: not a git repository";
        return [repo({ changes: changes(1) })];
      },
      git_fetch: () => [repo({ behind: 1 })],
    });
    const { rerender } = render(<Git projectId="p" />);
    await flush();
    fail = true;
    rerender(<Git projectId="p" refreshKey={1} />);
    await flush();
    expect(screen.getByTestId("git-error").textContent).toContain("not a git repository");
    expect(screen.getByTestId("git-counts").textContent).toBe("1 change");
    fireEvent.click(screen.getByTestId("git-fetch"));
    await flush();
    expect(screen.queryByTestId("git-error")).toBeNull();
    expect(screen.getByTestId("git-counts").textContent).toBe("1 to pull");
  });

  it.each([
    [
      "en",
      "No answer within 120 s from: slow, mute",
      "Stopped before these answered: late",
      "git status gave no answer within 10 s: its changes are unknown",
      "Asking the remotes failed for: bad",
    ],
    [
      "fr",
      "Pas de réponse en 120 s de : slow, mute",
      "Arrêté avant la réponse de : late",
      "git status n'a pas répondu en 10 s : ses modifications sont inconnues",
      "La demande aux distants a échoué pour : bad",
    ],
  ])(
    "a fetch shows each repository as it ends, names the silent ones and can be stopped, in %s",
    async (lang, noAnswer, stopped, hung, failed) => {
      setLanguage(lang as "en" | "fr");
      let answer: (v: Repo[]) => void = () => {};
      resetBridge({
        git_repos: () => [
          repo({ path: "good", name: "good", changes: changes(1) }),
          repo({ path: "stuck", name: "stuck", statusTimeout: 10 }),
        ],
        git_fetch: () => new Promise<Repo[]>((r) => (answer = r)),
        git_cancel: () => true,
      });
      render(<Git projectId="p" />);
      await flush();
      expect(screen.getByTestId("git-status-timeout").textContent).toBe(hung);
      expect(screen.queryByTestId("git-fetch-stop")).toBeNull();
      fireEvent.click(screen.getByTestId("git-fetch"));
      await flush();
      const [[, { runId }]] = named("git_fetch");
      const end = (name: string, outcome: string, fields: Partial<Repo> | null) =>
        act(() =>
          emit("git://fetch", {
            runId,
            path: name,
            name,
            outcome,
            error: null,
            limitSeconds: 120,
            repo: fields && repo({ path: name, name, ...fields }),
          }),
        );
      // Another run's ends are not this one's.
      act(() =>
        emit("git://fetch", {
          runId: "other",
          path: "good",
          name: "good",
          outcome: "fetched",
          error: null,
          limitSeconds: 120,
          repo: repo({ path: "good", behind: 9 }),
        }),
      );
      end("good", "fetched", { changes: changes(1), behind: 1 });
      expect(screen.getAllByTestId("git-counts").map((e) => e.textContent)).toEqual([
        lang === "en" ? "1 change · 1 to pull" : "1 modif · 1 à récupérer",
      ]);
      end("slow", "timedOut", null);
      end("mute", "timedOut", { ahead: null, behind: null });
      expect(screen.getByTestId("git-fetch-timed-out").textContent).toBe(noAnswer);
      end("bad", "failed", null);
      expect(screen.getByTestId("git-fetch-failed").textContent).toBe(failed);
      fireEvent.click(screen.getByTestId("git-fetch-stop"));
      await flush();
      expect(named("git_cancel").map(([, a]) => a.runId)).toEqual([runId]);
      end("late", "stopped", { changes: changes(2) });
      expect(screen.getByTestId("git-fetch-stopped").textContent).toBe(stopped);
      await act(async () => answer([repo({ path: "good", name: "good", behind: 1 })]));
      expect(screen.queryByTestId("git-fetch-stop")).toBeNull();
      expect((screen.getByTestId("git-fetch") as HTMLButtonElement).disabled).toBe(false);
      // The names stay until the next fetch.
      expect(screen.getByTestId("git-fetch-timed-out").textContent).toBe(noAnswer);
      fireEvent.click(screen.getByTestId("git-fetch"));
      await flush();
      expect(screen.queryByTestId("git-fetch-timed-out")).toBeNull();
    },
  );

  it("polls only while the page is visible, and refreshes when it shows again", async () => {
    vi.useFakeTimers();
    let state = "visible";
    const spy = vi.spyOn(document, "visibilityState", "get").mockImplementation(() => state as DocumentVisibilityState);
    resetBridge({ git_repos: () => [] });
    render(<Git projectId="p" />);
    await flush();
    const before = named("git_repos").length;
    await act(async () => vi.advanceTimersByTime(8000));
    expect(named("git_repos").length).toBe(before + 1);
    state = "hidden";
    await act(async () => vi.advanceTimersByTime(24000));
    expect(named("git_repos").length).toBe(before + 1);
    state = "visible";
    await act(async () => document.dispatchEvent(new Event("visibilitychange")));
    expect(named("git_repos").length).toBe(before + 2);
    spy.mockRestore();
    vi.useRealTimers();
  });

  it("the history lists commits and asks about a diff bounded to 12,000 characters", async () => {
    const diff = "x".repeat(20_000);
    resetBridge({
      git_repos: () => [repo({ changes: changes(1) })],
      git_log: ({ limit }) => [{ hash: "abc1234", date: "2031-01-02", author: "Ada", subject: `Fix ${limit}` }],
      git_show: () => diff,
      acp_start: () => ({}),
    });
    render(<Git projectId="p" />);
    await flush();
    fireEvent.click(screen.getByTitle("View history"));
    await flush();
    fireEvent.click(screen.getByText("Fix 40"));
    await flush();
    expect(screen.getByTestId("gh-diff").textContent).toHaveLength(20_000);
    const input = screen.getByPlaceholderText("Why this change? What does it break?");
    fireEvent.change(input, { target: { value: "why?" } });
    fireEvent.keyDown(input, { key: "Enter" });
    await flush();
    const [[, sent]] = named("acp_prompt");
    expect(sent.text.startsWith("why?\n\n---\nContexte — commit abc1234 of site :\n\n```\n")).toBe(true);
    expect(sent.text.length).toBeLessThan(12_100);
  });

  it("rehearses the push dialog once, unseen under the page: git's reads only, no grouping, no focus, then gone", async () => {
    resetBridge({
      git_repos: () => [repo({ ahead: 2 })],
      git_pending: () => ({
        commits: [
          { hash: "a1", date: "", author: "", subject: "One" },
          { hash: "b2", date: "", author: "", subject: "Two" },
        ],
        files: [
          { path: "x.ts", added: 1, deleted: 0, binary: false },
          { path: "y.ts", added: 2, deleted: 1, binary: false },
        ],
        tally: { commits: 2, files: 2, insertions: 3, deletions: 1 },
      }),
      git_pending_touches: () => ({ a1: ["x.ts"], b2: ["y.ts"] }),
    });
    const typing = document.createElement("textarea");
    document.body.append(typing);
    typing.focus();
    render(<Git projectId="p" />);
    await waitFor(() => expect(document.querySelector(".pm-rehearsal-under .gp-file")).not.toBeNull(), { timeout: 3000 });
    expect(document.querySelector(".pm-rehearsal-under")!.getAttribute("aria-hidden")).toBe("true");
    await waitFor(() => expect(document.querySelector(".pm-rehearsal-under")).toBeNull(), { timeout: 3000 });
    expect(document.activeElement).toBe(typing);
    expect(["git_pending_analysis", "git_own_commands", "git_push"].map((c) => named(c).length)).toEqual([0, 0, 0]);
    // Once is enough: later lists bring no other.
    const asked = named("git_pending").length;
    await act(() => new Promise((r) => setTimeout(r, 400)));
    expect(named("git_pending").length).toBe(asked);
    typing.remove();
  });
});
