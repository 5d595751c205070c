import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { named, resetBridge } from "../../test/fakeBridge";

vi.mock("../../bridge", async (importOriginal) =>
  (await import("../../test/fakeBridge")).mockBridge(await importOriginal<typeof import("../../bridge")>()),
);

import { setLanguage } from "../../i18n";
import { PermissionButtons, PermissionChange, askedChanges, foldedTitle, permissionKeys, permissionParts } from "./PermissionOptions";
import type { ConversationState, Permission } from "../model/state";

const flush = () => act(async () => {});
const request = (toolCall: object, options: Array<{ optionId: string; name: string; kind?: string }> = []): Permission =>
  ({ projectId: "pp", conversation: "main", requestId: 1, params: { toolCall, options } }) as unknown as Permission;

beforeEach(() => {
  setLanguage("en");
  resetBridge();
});

describe("the change a permission asks for", () => {
  it.each([
    [
      "the diff in the tool call",
      { content: [{ type: "diff", path: "/p/a.txt", oldText: "old\n", newText: "new\n" }] },
      [{ path: "/p/a.txt", oldText: "old\n", newText: "new\n" }],
    ],
    [
      "a diff with no old text",
      { content: [{ type: "diff", path: "/p/a.txt", oldText: null, newText: "x" }] },
      [{ path: "/p/a.txt", oldText: null, newText: "x" }],
    ],
    ["a write's input", { rawInput: { file_path: "/p/a.txt", content: "x\n" } }, [{ path: "/p/a.txt", oldText: null, newText: "x\n" }]],
    [
      "an edit's input",
      { rawInput: { file_path: "/p/a.txt", old_string: "a", new_string: "b" } },
      [{ path: "/p/a.txt", oldText: "a", newText: "b" }],
    ],
    [
      "a multi-edit's input",
      { rawInput: { file_path: "/p/a.txt", edits: [{ old_string: "a", new_string: "b" }, null, { old_string: "c", new_string: "d" }] } },
      [
        { path: "/p/a.txt", oldText: "a", newText: "b" },
        { path: "/p/a.txt", oldText: "c", newText: "d" },
      ],
    ],
    ["a command", { rawInput: { command: "ls" } }, []],
  ])("%s", (_, toolCall, changes) => {
    expect(askedChanges(request(toolCall))).toEqual(changes);
  });

  it("an overwrite shows the lines it removes, read from the file as it is now", async () => {
    resetBridge({ document_read: () => ({ path: "a.txt", text: "one\ntwo\nthree\n" }) });
    render(<PermissionChange projectId="pp" permission={request({ rawInput: { file_path: "/p/a.txt", content: "one\nfour\n" } })} />);
    await flush();
    expect(named("document_read")[0][1]).toEqual({ projectId: "pp", path: "/p/a.txt" });
    const rows = [...document.querySelectorAll(".cs-diff-row")].map((r) => r.textContent);
    expect(rows.slice(0, 4)).toEqual([" one", "-two", "-three", "+four"]);
    expect(screen.getByTestId("permission-change").textContent).toContain("+1");
    expect(screen.getByTestId("permission-change").textContent).toContain("\u22122");
  });

  it("a file that is not there yet is one the write creates; one that cannot be read says so", async () => {
    resetBridge({
      document_read: ({ path }: { path: string }) => {
        throw path.endsWith("new.txt") ? "fichier introuvable : new.txt" : "fichier binaire";
      },
    });
    const { rerender } = render(
      <PermissionChange projectId="pp" permission={request({ rawInput: { file_path: "/p/new.txt", content: "a\n" } })} />,
    );
    await flush();
    expect([...document.querySelectorAll(".cs-diff-row")].map((r) => r.textContent)[0]).toBe("+a");
    expect(document.querySelector(".cs-diff-del")).toBeNull();
    expect(document.querySelector(".cv-permission-note")).toBeNull();
    rerender(<PermissionChange projectId="pp" permission={request({ rawInput: { file_path: "/p/blob.bin", content: "a\n" } })} />);
    await flush();
    expect(document.querySelector(".cv-permission-note")?.textContent).toMatch(/^The file as it is now could not be read/);
  });
});

describe("the permission's options", () => {
  const conv = (permission: Permission) => ({ permission, answering: false }) as unknown as ConversationState;
  const options = (n: number) => Array.from({ length: n }, (_, i) => ({ optionId: `o${i}`, name: `Option ${i}` }));

  it("shows a few, the rest one click away, then the refusal", () => {
    const answer = vi.fn();
    render(<PermissionButtons conv={conv(request({}, options(7)))} answer={answer} />);
    const labels = () => screen.getAllByRole("button").map((b) => b.textContent);
    expect(labels()).toEqual(["Option 0", "Option 1", "Option 2", "Option 3", "3 more…", "Deny"]);
    fireEvent.click(screen.getByTestId("permission-more"));
    expect(labels()).toHaveLength(8);
    fireEvent.click(screen.getByText("Option 6"));
    expect(answer).toHaveBeenCalledWith("o6");
  });

  it("words the program's own request for a write into .git in the page's language, naming the file it reaches", () => {
    const gitWrite = (path: string, asked?: string) =>
      ({
        ...request({ kind: "edit", title: `Write ${path}` }, [
          { kind: "allow_once", name: "Allow", optionId: "allow_once" },
          { kind: "reject_once", name: "Reject", optionId: "reject_once" },
        ]),
        gitWrite: path,
        ...(asked ? { asked } : {}),
      }) as Permission;
    const answer = vi.fn();
    for (const [lang, title, names] of [
      ["en", "Write the repository's git configuration (.git/config) — asked as docs/config", ["Allow", "Reject"]],
      ["fr", "Écrire la configuration git du dépôt (.git/config) — demandé comme docs/config", ["Autoriser", "Refuser"]],
    ] as const) {
      setLanguage(lang);
      const p = gitWrite(".git/config", "docs/config");
      expect(permissionParts(p).toolTitle).toBe(title);
      const view = render(<PermissionButtons conv={conv(p)} answer={answer} />);
      expect(screen.getAllByRole("button").map((b) => b.textContent)).toEqual(names);
      fireEvent.click(screen.getByText(names[0]));
      view.unmount();
    }
    expect(answer.mock.calls).toEqual([["allow_once"], ["allow_once"]]);
    setLanguage("en");
    for (const [path, title] of [
      [".git/config", "Write the repository's git configuration (.git/config)"],
      ["sub/.git/config.worktree", "Write the repository's git configuration (sub/.git/config.worktree)"],
      [".git/hooks/pre-commit", "Write a hook that git runs (.git/hooks/pre-commit)"],
      [".git/modules/lib/hooks/post-checkout", "Write a hook that git runs (.git/modules/lib/hooks/post-checkout)"],
      [".git/hooks", "Write .git/hooks"],
      [".git/info/attributes", "Write .git/info/attributes"],
    ])
      expect(permissionParts(gitWrite(path, path)).toolTitle).toBe(title);
    // An agent's own request keeps its words, whatever its title says.
    setLanguage("fr");
    expect(permissionParts(request({ title: "Write .git/config" }, [])).toolTitle).toBe("Write .git/config");
  });

  it.each([
    ["a short title", "Run ls", null],
    ["three lines", "a\nb\nc", null],
    ["four lines", "a\nb\nc\nd", "a\nb\nc…"],
    ["a long line", "x".repeat(300), "x".repeat(240) + "…"],
    ["a long line of emoji, not cut inside one", "😀".repeat(300), "😀".repeat(240) + "…"],
  ])("folds a title past its length or lines: %s", (_, text, folded) => {
    expect(foldedTitle(text)).toBe(folded);
  });

  it("shows five whole rather than four and one more", () => {
    render(<PermissionButtons conv={conv(request({}, options(5)))} answer={() => {}} />);
    expect(screen.queryByTestId("permission-more")).toBeNull();
  });

  it.each([
    [
      "the agent's reject option",
      [
        { optionId: "y", name: "Yes", kind: "allow_once" },
        { optionId: "n", name: "No", kind: "reject_once" },
      ],
      ["Yes", "No"],
      "n",
    ],
    [
      "the agent's one-time reject before its lasting one",
      [
        { optionId: "never", name: "Never", kind: "reject_always" },
        { optionId: "n", name: "No", kind: "reject_once" },
      ],
      ["Never", "No"],
      "n",
    ],
    [
      "the agent's lasting reject when it is the only one",
      [{ optionId: "never", name: "Never", kind: "reject_always" }],
      ["Never"],
      "never",
    ],
    [
      "the program's Deny, which cancels, when the agent offers no refusal",
      [{ optionId: "y", name: "Yes", kind: "allow_once" }],
      ["Yes", "Deny"],
      null,
    ],
  ])("offers one refusal: %s; Escape answers it, unless an answer is already on its way", (_, opts, labels, refusal) => {
    const answer = vi.fn();
    const permission = request({}, opts);
    render(
      <div data-testid="card" onKeyDown={permissionKeys(answer, false, permission)}>
        <PermissionButtons conv={conv(permission)} answer={answer} />
      </div>,
    );
    expect(screen.getAllByRole("button").map((b) => b.textContent)).toEqual(labels);
    fireEvent.keyDown(screen.getByText(labels[0]), { key: "Enter" });
    expect(answer).not.toHaveBeenCalled();
    fireEvent.keyDown(screen.getByText(labels[0]), { key: "Escape" });
    expect(answer).toHaveBeenCalledWith(refusal);
    const busy = vi.fn();
    permissionKeys(busy, true, permission)({ key: "Escape", preventDefault() {}, stopPropagation() {} } as never);
    expect(busy).not.toHaveBeenCalled();
  });

  it("words the program's refusal and the agent's plain answers in the page's language, and keeps what says more", () => {
    setLanguage("fr");
    const opts = [
      { optionId: "y", name: "Yes", kind: "allow_once" },
      { optionId: "a", name: "Always Allow", kind: "allow_always" },
      { optionId: "g", name: "Yes, and don't ask again for git", kind: "allow_always" },
    ];
    render(<PermissionButtons conv={conv(request({}, opts))} answer={() => {}} />);
    expect(screen.getAllByRole("button").map((b) => b.textContent)).toEqual([
      "Oui",
      "Toujours autoriser",
      "Yes, and don't ask again for git",
      "Refuser",
    ]);
    cleanup();
    const rejects = [
      { optionId: "n", name: "No", kind: "reject_once" },
      { optionId: "r", name: "Reject", kind: "reject_once" },
      { optionId: "v", name: "Never", kind: "reject_always" },
      // A name at odds with its kind is the agent's to explain.
      { optionId: "x", name: "No", kind: "allow_once" },
    ];
    render(<PermissionButtons conv={conv(request({}, rejects))} answer={() => {}} />);
    expect(screen.getAllByRole("button").map((b) => b.textContent)).toEqual(["Non", "Refuser", "Jamais", "No"]);
  });
});
