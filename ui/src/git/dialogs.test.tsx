import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { emit, named, resetBridge } from "../test/fakeBridge";

vi.mock("../bridge", async (importOriginal) =>
  (await import("../test/fakeBridge")).mockBridge(await importOriginal<typeof import("../bridge")>()),
);

import { setLanguage } from "../i18n";
import { otherLanguageWords } from "../i18n/otherLanguage";
import type { Pending, Repo } from "./api";
import { CommitConfirm } from "./CommitConfirm";
import { PushConfirm } from "./PushConfirm";

const flush = () => act(async () => {});
const repo = (path: string, name: string, changes: string[]): Repo => ({
  path,
  name,
  branch: "main",
  ahead: 0,
  behind: 0,
  changes: changes.map((p) => ({ status: "M", path: p })),
});

beforeEach(() => setLanguage("en"));
afterEach(() => vi.useRealTimers());

describe("CommitConfirm", () => {
  const repos = [repo("web", "web", ["a.ts"]), repo("", "root", ["b.md", "c.md"])];

  async function mount(commit: (a: any) => unknown, onCommitted = vi.fn()) {
    resetBridge({ git_repos: () => repos, git_commit: commit });
    render(
      <CommitConfirm
        task={{ id: "20300101000000", title: "Fix it" }}
        projectId="p"
        onClose={vi.fn()}
        onCommitted={onCommitted}
        onSkip={vi.fn()}
      />,
    );
    await flush();
    return onCommitted;
  }

  it("retries only the repositories not yet committed, and hands every reference in list order", async () => {
    let failRoot = true;
    const onCommitted = await mount(({ repo }) => {
      if (repo === "" && failRoot) throw "hook said no";
      return repo === "web" ? "aaa111\n" : "bbb222";
    });
    expect(screen.getByRole("button", { name: /Commit 3 files/ })).toBeTruthy();
    expect((screen.getByRole("textbox") as HTMLTextAreaElement).value).toBe("Fix it\n\nTask: 20300101000000");
    fireEvent.click(screen.getByTestId("commit-go"));
    await flush();
    expect(screen.getByTestId("commit-error").textContent).toBe("hook said no\n\nAlready committed: web@aaa111");
    failRoot = false;
    fireEvent.click(screen.getByTestId("commit-go"));
    await flush();
    expect(named("git_commit").map(([, a]) => a.repo)).toEqual(["web", "", ""]);
    expect(onCommitted).toHaveBeenCalledWith("web@aaa111, bbb222");
  });

  it("stays open when recording fails, and its button then only records again", async () => {
    const onCommitted = vi.fn().mockRejectedValueOnce("cannot write: task").mockResolvedValueOnce(null);
    await mount(({ repo }) => (repo === "web" ? "w1" : "r1"), onCommitted);
    fireEvent.click(screen.getByTestId("commit-go"));
    await flush();
    expect(screen.getByTestId("commit-error").textContent).toBe("The change could not be saved on disk.");
    fireEvent.click(screen.getByTestId("commit-go"));
    await flush();
    expect(named("git_commit")).toHaveLength(2);
    expect(onCommitted).toHaveBeenLastCalledWith("web@w1, r1");
  });

  it("draws only the lines in view of 22,000 changes; an untick counts; the commit says what it commits", async () => {
    const big = repo(
      "",
      "root",
      Array.from({ length: 22000 }, (_, i) => `src/f${i}.ts`),
    );
    let finish: (v: string) => void = () => {};
    resetBridge({ git_repos: () => [big], git_commit: () => new Promise((r) => (finish = r)) });
    const onCommitted = vi.fn();
    render(<CommitConfirm task={{ id: "t", title: "Big" }} projectId="p" onClose={vi.fn()} onCommitted={onCommitted} onSkip={vi.fn()} />);
    await flush();
    expect(screen.getAllByRole("checkbox").length).toBeLessThan(60);
    expect(screen.getByRole("button", { name: /Commit 22,000 files/ })).toBeTruthy();
    fireEvent.click(screen.getAllByRole("checkbox")[0]);
    expect(screen.getByRole("button", { name: /Commit 21,999 files/ })).toBeTruthy();
    fireEvent.click(screen.getByTestId("commit-go"));
    await flush();
    expect(screen.getByTestId("commit-progress").textContent).toBe("Committing 21,999 files in root…");
    const sent = named("git_commit")[0][1].paths as string[];
    expect(sent).toHaveLength(21999);
    expect(sent[0]).toBe("src/f1.ts");
    await act(async () => finish("abc"));
    expect(onCommitted).toHaveBeenCalledWith("abc");
  });

  it.each([
    ["en", ["changed", "added", "deleted", "renamed", "new", "UU"], "Commit 7 files", "1 file"],
    ["fr", ["modifié", "ajouté", "supprimé", "renommé", "nouveau", "UU"], "Commiter 7 fichiers", "1 fichier"],
  ])("names each change, counts and commits in %s alone", async (lang, pills, go, one) => {
    const statuses = ["M", "A", "D", "R", "??", "UU"];
    const mixed: Repo = { ...repo("", "root", []), changes: statuses.map((status, i) => ({ status, path: `f${i}` })) };
    resetBridge({ git_repos: () => [mixed, repo("web", "web", ["w.md"])] });
    setLanguage(lang);
    render(<CommitConfirm task={{ id: "t", title: "T" }} projectId="p" onClose={vi.fn()} onCommitted={vi.fn()} onSkip={vi.fn()} />);
    await flush();
    expect([...document.querySelectorAll(".gd-status")].slice(0, 6).map((e) => e.textContent)).toEqual(pills);
    expect(screen.getByTestId("commit-go").textContent).toBe(go);
    expect(screen.getByTestId("repo-web").textContent).toContain(one);
    // The message is git's record, the same in both languages.
    const shown = document.body.cloneNode(true) as HTMLElement;
    shown.querySelectorAll("textarea").forEach((e) => e.remove());
    expect(otherLanguageWords(shown.textContent ?? "", lang)).toEqual([]);
  });

  it("groups the count's digits as the page's language does", async () => {
    resetBridge({
      git_repos: () => [
        repo(
          "",
          "root",
          Array.from({ length: 100001 }, (_, i) => `f${i}`),
        ),
      ],
    });
    setLanguage("fr");
    render(<CommitConfirm task={{ id: "t", title: "Big" }} projectId="p" onClose={vi.fn()} onCommitted={vi.fn()} onSkip={vi.fn()} />);
    await flush();
    expect(screen.getByTestId("commit-go").textContent).toBe("Commiter 100\u202f001 fichiers");
  });

  it("waits visibly behind another change; Cancel stops the commit, keeps the task open and says so", async () => {
    let fail: (e: string) => void = () => {};
    resetBridge({
      git_repos: () => [repo("", "root", ["a.md"])],
      git_commit: () => new Promise((_, no) => (fail = no)),
      git_cancel: () => true,
    });
    const onClose = vi.fn();
    const onCommitted = vi.fn();
    render(<CommitConfirm task={{ id: "t", title: "T" }} projectId="p" onClose={onClose} onCommitted={onCommitted} onSkip={vi.fn()} />);
    await flush();
    fireEvent.click(screen.getByTestId("commit-go"));
    await flush();
    const runId = named("git_commit")[0][1].runId as string;
    expect(runId).toBeTruthy();
    act(() => emit("git://run", { runId: "someone else", waiting: "push" }));
    expect(screen.getByTestId("commit-progress").textContent).toBe("Committing 1 file in root…");
    act(() => emit("git://run", { runId, waiting: "commit" }));
    expect(screen.getByTestId("commit-progress").textContent).toBe("waiting for the commit in progress");
    act(() => emit("git://run", { runId, waiting: null }));
    expect(screen.getByTestId("commit-progress").textContent).toBe("Committing 1 file in root…");

    // Cancel (and Escape alike) stops git rather than closing over a running commit.
    fireEvent.click(screen.getByTestId("commit-cancel"));
    expect(named("git_cancel")).toEqual([["git_cancel", { runId }]]);
    expect(onClose).not.toHaveBeenCalled();
    expect(screen.getByTestId("commit-cancel").textContent).toBe("Stopping…");
    await act(async () => fail("Commit cancelled: nothing was committed; the chosen files stay staged."));
    expect(screen.getByTestId("commit-error").textContent).toBe(
      "Commit cancelled: nothing was committed; the chosen files stay staged.\n\nThe task stays open.",
    );
    expect(onCommitted).not.toHaveBeenCalled();
    fireEvent.click(screen.getByTestId("commit-cancel"));
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("a commit git recorded before the stop came stands: the dialog says so and starts nothing more", async () => {
    let give: (hash: string) => void = () => {};
    resetBridge({
      git_repos: () => repos,
      git_commit: ({ repo }) => (repo === "web" ? new Promise((yes) => (give = yes)) : "never"),
      git_cancel: () => true,
    });
    const onClose = vi.fn();
    const onCommitted = vi.fn();
    render(<CommitConfirm task={{ id: "t", title: "T" }} projectId="p" onClose={onClose} onCommitted={onCommitted} onSkip={vi.fn()} />);
    await flush();
    fireEvent.click(screen.getByTestId("commit-go"));
    await flush();
    fireEvent.click(screen.getByTestId("commit-cancel"));
    await act(async () => give("abc1234"));
    expect(screen.getByTestId("commit-late").textContent).toBe(
      "The stop came after git had recorded web@abc1234: the commit stands, and the task moves on with it.",
    );
    // Nothing more is started; the repositories left wait for the commit button.
    expect(named("git_commit").map(([, a]) => a.repo)).toEqual(["web"]);
    expect(onCommitted).not.toHaveBeenCalled();
    fireEvent.click(screen.getByTestId("commit-go"));
    await flush();
    expect(named("git_commit").map(([, a]) => a.repo)).toEqual(["web", ""]);
    expect(onCommitted).toHaveBeenCalledWith("web@abc1234, never");
  });

  it("a lone repository's commit recorded before the stop: Continue or closing moves the task on", async () => {
    for (const button of ["commit-go", "commit-cancel"]) {
      let give: (hash: string) => void = () => {};
      resetBridge({
        git_repos: () => [repo("", "root", ["a.md"])],
        git_commit: () => new Promise((yes) => (give = yes)),
        git_cancel: () => true,
      });
      const onClose = vi.fn();
      const onCommitted = vi.fn();
      const { unmount } = render(
        <CommitConfirm task={{ id: "t", title: "T" }} projectId="p" onClose={onClose} onCommitted={onCommitted} onSkip={vi.fn()} />,
      );
      await flush();
      fireEvent.click(screen.getByTestId("commit-go"));
      await flush();
      fireEvent.click(screen.getByTestId("commit-cancel"));
      await act(async () => give("abc1234"));
      expect(screen.getByTestId("commit-late").textContent).toContain("recorded abc1234");
      expect(screen.getByTestId("commit-go").textContent).toBe("Continue");
      fireEvent.click(screen.getByTestId(button));
      await flush();
      expect(onCommitted).toHaveBeenCalledWith("abc1234");
      expect(onClose).not.toHaveBeenCalled();
      unmount();
    }
  });

  it("shows a nested repository as one, unticked, and says what committing it would record", async () => {
    resetBridge({
      git_repos: () => [
        repo("", "root", ["a.md"]),
        {
          ...repo("web", "web", []),
          changes: [
            { status: "??", path: "slowlog/" },
            { status: "??", path: "b.md" },
          ],
        },
      ],
      git_commit: () => "abc",
    });
    const onCommitted = vi.fn();
    render(<CommitConfirm task={{ id: "t", title: "T" }} projectId="p" onClose={vi.fn()} onCommitted={onCommitted} onSkip={vi.fn()} />);
    await flush();
    expect(screen.getByTestId("commit-nested").textContent).toBe(
      "web/slowlog/ is a repository of its own: ticked, this commit records only a link to its current commit — none of its files, and no .gitmodules entry to clone it by.",
    );
    const line = screen.getByText("slowlog/").closest("label")!;
    expect(line.querySelector(".gd-status")!.textContent).toBe("repository");
    expect((line.querySelector("input") as HTMLInputElement).checked).toBe(false);
    expect(screen.getByTestId("commit-go").textContent).toContain("Commit 2 files");
    fireEvent.click(screen.getByTestId("commit-go"));
    await flush();
    expect(named("git_commit").map(([, a]) => [a.repo, a.paths])).toEqual([
      ["", ["a.md"]],
      ["web", ["b.md"]],
    ]);
  });

  it.each([
    [
      "en",
      [["", ["hooks/pre-commit", "core.fsmonitor"]]],
      "This runs the repository's own commands, as git in a terminal would: root: hooks/pre-commit, core.fsmonitor",
    ],
    [
      "fr",
      [
        ["web", ["filter.lfs.process"]],
        ["", ["hooks/pre-commit"]],
      ],
      "Ceci lance des commandes propres au dépôt, comme git dans un terminal : web: filter.lfs.process; root: hooks/pre-commit",
    ],
  ] as const)("names in one line the repository's own commands a commit runs, in %s", async (lang, own, said) => {
    setLanguage(lang);
    const of = new Map<string, readonly string[]>(own);
    resetBridge({ git_repos: () => repos, git_own_commands: ({ repo, kind }) => (kind === "commit" ? (of.get(repo) ?? []) : ["wrong"]) });
    render(<CommitConfirm task={{ id: "t", title: "T" }} projectId="p" onClose={vi.fn()} onCommitted={vi.fn()} onSkip={vi.fn()} />);
    await flush();
    expect(screen.getByTestId("git-own-commands").textContent).toBe(said);
  });

  it("names the own commands of the project's repository alone (its path is empty)", async () => {
    resetBridge({ git_repos: () => [repo("", "root", ["a.md"])], git_own_commands: () => ["hooks/pre-commit"] });
    render(<CommitConfirm task={{ id: "t", title: "T" }} projectId="p" onClose={vi.fn()} onCommitted={vi.fn()} onSkip={vi.fn()} />);
    await flush();
    expect(screen.getByTestId("git-own-commands").textContent).toBe(
      "This runs the repository's own commands, as git in a terminal would: hooks/pre-commit",
    );
  });

  it("says nothing of own commands when the repository has none", async () => {
    resetBridge({ git_repos: () => repos, git_own_commands: () => [] });
    render(<CommitConfirm task={{ id: "t", title: "T" }} projectId="p" onClose={vi.fn()} onCommitted={vi.fn()} onSkip={vi.fn()} />);
    await flush();
    expect(screen.queryByTestId("git-own-commands")).toBeNull();
  });

  it("warns before committing on a detached HEAD", async () => {
    resetBridge({ git_repos: () => [{ ...repo("", "root", ["a.md"]), branch: "HEAD", detached: "abc1234" }] });
    render(<CommitConfirm task={{ id: "t", title: "T" }} projectId="p" onClose={vi.fn()} onCommitted={vi.fn()} onSkip={vi.fn()} />);
    await flush();
    expect(screen.getByTestId("commit-detached").textContent).toContain("root is on a detached HEAD (at abc1234)");
  });

  it("disables the button for a blank message or nothing ticked", async () => {
    await mount(() => "x");
    const go = () => (screen.getByTestId("commit-go") as HTMLButtonElement).disabled;
    fireEvent.change(screen.getByRole("textbox"), { target: { value: "  \n " } });
    expect(go()).toBe(true);
    fireEvent.change(screen.getByRole("textbox"), { target: { value: "msg" } });
    expect(go()).toBe(false);
    for (const box of screen.getAllByRole("checkbox")) fireEvent.click(box);
    expect(go()).toBe(true);
  });
});

describe("PushConfirm", () => {
  const pending: Pending = {
    commits: [
      { hash: "c1", date: "2030-01-01", author: "ada", subject: "one" },
      { hash: "c2", date: "2030-01-01", author: "ada", subject: "two" },
    ],
    files: [
      { path: "src/a.ts", added: 3, deleted: 1, binary: false, commits: 1 },
      { path: "b.ts", added: 1, deleted: 0, binary: false, commits: 1 },
    ],
    tally: { commits: 2, files: 2, insertions: 4, deletions: 1 },
  };
  const touches = { c1: ["src/a.ts"], c2: ["b.ts"] };

  it("draws nothing for 400 ms and says Grouping after 300 ms while answers are pending", async () => {
    vi.useFakeTimers();
    resetBridge({ git_pending: () => new Promise(() => {}), git_pending_analysis: () => new Promise(() => {}) });
    render(<PushConfirm repo={repo("", "root", [])} projectId="p" onClose={vi.fn()} onPushed={vi.fn()} />);
    await act(async () => vi.advanceTimersByTime(399));
    expect(screen.queryByTestId("push-body")).toBeNull();
    await act(async () => vi.advanceTimersByTime(1));
    expect(screen.getByText("Reading what will go out…")).toBeTruthy();
  });

  it("picking a file opens the groups holding its commits and dims the others; a failed analysis keeps Contents", async () => {
    resetBridge({
      git_pending: () => pending,
      git_pending_touches: () => touches,
      git_pending_analysis: () => ({
        headline: "h",
        chantiers: [
          { label: "First", detail: "", hashes: ["c1"] },
          { label: "Second", detail: "", hashes: ["c2"] },
        ],
        error: null,
      }),
    });
    render(<PushConfirm repo={repo("", "root", [])} projectId="p" onClose={vi.fn()} onPushed={vi.fn()} />);
    await flush();
    expect(screen.queryByText("two")).toBeNull();
    fireEvent.click(screen.getByTestId("file-b.ts"));
    expect(screen.getByText("two")).toBeTruthy();
    expect(screen.getByTestId("group-First").className).toContain("dim30");
    expect(screen.getByTestId("group-Second").className).not.toContain("dim30");
    expect(screen.getByText("1 of 2")).toBeTruthy();
    fireEvent.click(screen.getByTestId("file-b.ts"));
    expect(screen.getByTestId("group-First").className).not.toContain("dim30");
  });

  it("a pick before the touches come lights its row at once and dims nothing; the rest follows them", async () => {
    let give: (t: Record<string, string[]>) => void = () => {};
    resetBridge({
      git_pending: () => pending,
      git_pending_touches: () => new Promise((r) => (give = r)),
      git_pending_analysis: () => ({ headline: "", chantiers: [], error: "x" }),
    });
    render(<PushConfirm repo={repo("", "root", [])} projectId="p" onClose={vi.fn()} onPushed={vi.fn()} />);
    await flush();
    fireEvent.click(screen.getByTestId("file-b.ts"));
    expect(screen.getByTestId("file-b.ts").className).toContain("picked");
    expect(screen.getByTestId("commit-c1").className).not.toContain("dim30");
    expect(screen.queryByText("0 of 2")).toBeNull();
    await act(async () => give(touches));
    expect(screen.getByTestId("commit-c1").className).toContain("dim30");
    expect(screen.getByTestId("commit-c2").className).not.toContain("dim30");
    expect(screen.getByText("1 of 2")).toBeTruthy();
  });

  it("Cancel during a push stops git and keeps the dialog with what the repository was left in", async () => {
    let fail: (e: string) => void = () => {};
    resetBridge({
      git_pending: () => pending,
      git_pending_touches: () => touches,
      git_pending_analysis: () => ({ headline: "", chantiers: [], error: "x" }),
      git_push: () => new Promise((_, no) => (fail = no)),
      git_cancel: () => true,
    });
    const onClose = vi.fn();
    const onPushed = vi.fn();
    render(<PushConfirm repo={repo("", "root", [])} projectId="p" onClose={onClose} onPushed={onPushed} />);
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Push" }));
    await flush();
    const runId = named("git_push")[0][1].runId as string;
    act(() => emit("git://run", { runId, waiting: "commit" }));
    expect(screen.getByRole("button", { name: /waiting for the commit in progress/ })).toBeTruthy();
    fireEvent.click(screen.getByTestId("push-cancel"));
    expect(named("git_cancel")).toEqual([["git_cancel", { runId }]]);
    expect(onClose).not.toHaveBeenCalled();
    await act(async () => fail("Push cancelled: nothing changed in this repository."));
    expect(screen.getByText("Push cancelled: nothing changed in this repository.")).toBeTruthy();
    expect(onPushed).not.toHaveBeenCalled();
    fireEvent.click(screen.getByTestId("push-cancel"));
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("shows one open Contents group and a retry when the analysis cannot be read", async () => {
    resetBridge({
      git_pending: () => pending,
      git_pending_analysis: () => ({ headline: "", chantiers: [], error: "unreadable answer (7 characters)" }),
      git_push: () => null,
    });
    const onPushed = vi.fn();
    render(<PushConfirm repo={repo("", "root", [])} projectId="p" onClose={vi.fn()} onPushed={onPushed} />);
    await flush();
    expect(screen.getByText("Analysis unavailable — unreadable answer (7 characters)")).toBeTruthy();
    expect(screen.getByText("one")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "retry" }));
    await flush();
    expect(named("git_pending_analysis")).toHaveLength(2);
    fireEvent.click(screen.getByRole("button", { name: "Push" }));
    await flush();
    expect(onPushed).toHaveBeenCalled();
  });

  it("draws only the rows in view of thousands of commits, lit ones first under a pick, counts from the touches", async () => {
    const n = 5000;
    const commits = Array.from({ length: n }, (_, i) => ({ hash: `h${i}`, date: "", author: "", subject: `subject ${i}` }));
    const files = Array.from({ length: 600 }, (_, i) => ({ path: `f${i}.ts`, added: 1, deleted: 0, binary: false, commits: 0 }));
    const many: Record<string, string[]> = {};
    for (let i = 0; i < n; i++) many[`h${i}`] = [`f${(i * 7) % 600}.ts`];
    // The last file first: it is touched by commits far down the list.
    files.unshift(files.pop()!);
    resetBridge({
      git_pending: () => ({ commits, files, tally: { commits: n, files: 600, insertions: n, deletions: 0 } }),
      git_pending_touches: () => many,
      git_pending_analysis: () => ({ headline: "", chantiers: [], error: "unreadable answer (0 characters)" }),
    });
    render(<PushConfirm repo={repo("", "root", [])} projectId="p" onClose={vi.fn()} onPushed={vi.fn()} />);
    await flush();
    const drawnCommits = document.querySelectorAll(".gp-commit").length;
    expect(drawnCommits).toBeGreaterThan(10);
    expect(drawnCommits).toBeLessThan(60);
    expect(document.querySelectorAll(".gp-file").length).toBeLessThan(60);
    expect(screen.getByTestId("push-commits").dataset.rows).toBe(String(n + 1));
    expect(screen.getByTestId("push-files").dataset.rows).toBe("600");
    // Counted from the touches: 5,000 commits over 600 files, 8 or 9 each.
    expect(screen.getByTestId("file-f599.ts").textContent).toContain("8");
    fireEvent.click(screen.getByTestId("file-f599.ts"));
    const rows = [...document.querySelectorAll(".gp-commit")];
    const lit = Object.keys(many).filter((h) => many[h][0] === "f599.ts");
    expect(rows.slice(0, lit.length).map((r) => r.querySelector(".pill")!.textContent)).toEqual(lit);
    expect(rows.slice(0, lit.length).every((r) => !r.className.includes("dim30"))).toBe(true);
    expect(rows[lit.length].className).toContain("dim30");
    expect(screen.getByText(`${lit.length} of 5,000`)).toBeTruthy();
    // A commit pick lights its one file, first in the list.
    fireEvent.click(screen.getByText(`subject ${Number(lit[0].slice(1))}`));
    expect(document.querySelector(".gp-file")!.getAttribute("data-testid")).toBe("file-f599.ts");
    expect(screen.getByText("1 of 600")).toBeTruthy();
  });

  it("shows the back end's own words in the page's language", async () => {
    setLanguage("fr");
    resetBridge({
      git_pending: () => pending,
      git_pending_analysis: () => ({ headline: "", chantiers: [{ label: "Autres", detail: "", hashes: ["c1", "c2"] }], error: null }),
    });
    render(<PushConfirm repo={repo("", "root", [])} projectId="p" onClose={vi.fn()} onPushed={vi.fn()} />);
    await flush();
    expect(screen.getByTestId("group-Autres").textContent).toContain("Autres");
    setLanguage("en");
    await flush();
    expect(screen.getByTestId("group-Autres").textContent).toContain("Others");
    expect(screen.getByTestId("group-Autres").textContent).not.toContain("Autres");
  });

  it.each([
    ["en", "Analysis unavailable — unreadable answer (0 characters)"],
    ["fr", "Analyse indisponible — réponse illisible (0 caractère)"],
  ])("words an unreadable grouping answer in %s", async (lang, shown) => {
    setLanguage(lang as "en" | "fr");
    resetBridge({
      git_pending: () => pending,
      git_pending_analysis: () => ({ headline: "", chantiers: [], error: "unreadable answer (0 characters)" }),
    });
    render(<PushConfirm repo={repo("", "root", [])} projectId="p" onClose={vi.fn()} onPushed={vi.fn()} />);
    await flush();
    expect(screen.getByTestId("analysis-failed").textContent).toContain(shown);
    expect(screen.getByTestId(lang === "fr" ? "group-Contenu" : "group-Contents")).toBeTruthy();
  });
});
