import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { emit, named, resetBridge } from "../../test/fakeBridge";

vi.mock("../../bridge", async (importOriginal) =>
  (await import("../../test/fakeBridge")).mockBridge(await importOriginal<typeof import("../../bridge")>()),
);

import { setLanguage } from "../../i18n";
import { AskPanel } from "./AskPanel";
import { ContextRing, ringFigures } from "./ContextRing";
import { Conversation, statusUsage } from "./Conversation";
import { mainConversation, resetConversationsForTests } from "../model/controller";
import { lineDiff } from "../model/diff";
import { COMPACT_UNRECOGNISED, FORK_INTERRUPTED } from "../model/events";
import type { Entry } from "../model/entries";
import { elapsedText, gauge, gaugeCost, tokens, wordIndex, WORDS } from "../model/formats";
import { messageRuns, splitSent } from "../model/refs";
import { headline, markdownBlocks, sections, Stream, userRequests } from "./Stream";
import { stateOf } from "../model/state";

const flush = () => act(async () => {});
// Views draw a burst of changes once per frame.
const frame = () => act(() => new Promise((r) => setTimeout(r, 40)));
const P = "pp";

beforeEach(() => {
  setLanguage("en");
  resetConversationsForTests();
  resetBridge({ acp_start: () => ({}), transcript_read: () => [] });
});

const tool = (id: string, extra: Partial<Entry> = {}): Entry => ({ kind: "tool", id, title: `T${id}`, status: "completed", ...extra });

describe("groups and sections", () => {
  it("gathers runs of tools, splits them at diffs and opens sections at requests", () => {
    const diff = tool("d", { diffs: [{ path: "a", oldText: "", newText: "x" }] });
    const list: Entry[] = [
      { kind: "agent", text: "intro" },
      { kind: "user", text: "ask" },
      tool("1"),
      tool("2"),
      tool("3"),
      { kind: "agent", text: "mid" },
      tool("4"),
      diff,
      tool("5"),
      { kind: "user", text: "more", steering: true },
    ];
    const s = sections(list);
    expect(s.map((x) => x.ask)).toEqual(["", "ask"]);
    expect(s[1].groups.map((g) => (g.kind === "tools" ? g.entries.length : g.entry.kind))).toEqual([
      "user",
      3,
      "agent",
      1,
      "tool",
      1,
      "user",
    ]);
    const { container } = render(<Stream entries={list} projectId={P} />);
    const secs = container.querySelectorAll("section");
    expect(secs[0].hasAttribute("data-ask")).toBe(false);
    expect(secs[1].getAttribute("data-ask")).toBe("ask");
    expect(userRequests(list)).toEqual(["ask"]);
  });

  it("quiet density hides thoughts and tool groups, and the indicator lists the last group", () => {
    const list: Entry[] = [{ kind: "thought", text: "hmm" }, tool("1"), tool("2", { title: "Last" }), { kind: "error", text: "bad" }];
    render(<Stream entries={list} projectId={P} quiet live since={Date.now()} />);
    expect(screen.queryByText("Thinking")).toBeNull();
    expect(screen.getByText("bad")).toBeTruthy();
    expect(screen.getByTestId("working").textContent).toContain("Last");
  });
});

describe("entries", () => {
  it("offers a resend only where the view can resend", () => {
    const e: Entry[] = [{ kind: "error", text: "boom", resend: "my text" }];
    const onResend = vi.fn();
    const { rerender } = render(<Stream entries={e} projectId={P} />);
    expect(screen.getByText("That turn produced nothing — your message got no answer.")).toBeTruthy();
    expect(screen.queryByText("Resend")).toBeNull();
    rerender(<Stream entries={e} projectId={P} onResend={onResend} />);
    const button = screen.getByText("Resend").closest("button")!;
    expect(button.title).toBe("my text");
    fireEvent.click(button);
    expect(onResend).toHaveBeenCalledWith("my text");
  });

  it.each([
    [{ kind: "run", id: "r", name: "build", state: "failed", code: 2 }, "failed · 2"],
    [{ kind: "run", id: "r", name: "build", state: "failed" }, "failed"],
  ])("reads a run's state", (entry, state) => {
    const { container } = render(<Stream entries={[entry as Entry]} projectId={P} />);
    expect(container.querySelector(".cs-marker-state")!.textContent).toBe(state);
  });

  it("shows a diff's counts and rows, and keeps user and tool text as text", async () => {
    const d = { path: "src/a.ts", oldText: "a\nb", newText: "a\nc\nd" };
    render(<Stream entries={[{ kind: "user", text: "<b>hi</b>" }, tool("1", { diffs: [d] })]} projectId={P} />);
    expect(screen.getByText("<b>hi</b>")).toBeTruthy();
    fireEvent.click(screen.getByText("a.ts").closest("button")!);
    await flush();
    expect(screen.getByText("+2")).toBeTruthy();
    expect(screen.getByText("\u22121")).toBeTruthy();
    expect([...document.querySelectorAll(".cs-diff-sign")].map((s) => s.textContent)).toEqual([" ", "-", "+", "+"]);
  });

  it("cuts an answer into blocks at blank lines, never inside a code fence", () => {
    expect(markdownBlocks("# T\n\npara\nline\n\n```\na\n\nb\n```\n\n~~~\n```\n\n~~~\nend")).toEqual([
      "# T",
      "para\nline",
      "```\na\n\nb\n```",
      "~~~\n```\n\n~~~\nend",
    ]);
  });

  it("draws a growing answer's code fence in parts of lines, the same parts once it is closed", () => {
    const entry = (text: string): Entry => ({ kind: "agent", text });
    const lines = Array.from({ length: 70 }, (_, i) => `const v${i} = ${i};`);
    const fence = "```ts\n" + lines.join("\n") + "\n";
    const view = render(<Stream entries={[entry(fence)]} projectId={P} />);
    const parts = () => [...document.querySelectorAll(".cs-fence-part")];
    const open = parts();
    expect(open.map((e) => e.textContent)).toEqual([
      lines.slice(0, 32).join("\n") + "\n",
      lines.slice(32, 64).join("\n") + "\n",
      lines.slice(64).join("\n") + "\n",
    ]);
    view.rerender(<Stream entries={[entry(fence + "```\n\n")]} projectId={P} />);
    expect(parts()[0]).toBe(open[0]);
    expect(document.querySelector("pre code.language-ts")!.textContent).toBe(lines.join("\n") + "\n");
  });

  it("headlines a command answer", () => {
    expect(headline("\n## **Big** `title`_x_\nrest")).toBe("Big titlex");
    expect(headline("| row | [text](http://x.test) |\n|---|---|")).toBe("row · text");
  });
});

describe("cut and stopped turns", () => {
  it.each([
    ["en", "agent", "Cut off mid-turn — what the agent had produced stays above.", "the agent’s process ended mid-turn"],
    [
      "fr",
      "agent",
      "Coupé en plein tour — ce que l’agent avait produit reste au-dessus.",
      "le processus de l’agent s’est terminé en plein tour",
    ],
    ["fr", "program", "Coupé en plein tour — ce que l’agent avait produit reste au-dessus.", "pellow-marsk s’est arrêté en plein tour"],
    ["fr", "timeout", "Coupé en plein tour — ce que l’agent avait produit reste au-dessus.", "le tour n’a pas eu de réponse à temps"],
  ])("in %s, a turn cut for %s reads in the page's language, whatever the stored text", (language, why, lead, detail) => {
    setLanguage(language);
    render(<Stream entries={[{ kind: "error", text: "the agent's process ended mid-turn", cut: true, why }]} projectId={P} />);
    expect(screen.getByTestId("stream-error").querySelector(".cs-turn-lead")!.textContent).toBe(lead);
    expect(screen.getByTestId("stream-error").querySelector(".cs-turn-detail")!.textContent).toBe(detail);
  });

  it("a turn the person stopped says so in each language; an unknown reason keeps its text", () => {
    setLanguage("fr");
    const { rerender } = render(<Stream entries={[{ kind: "error", text: "stopped by the person", stopped: true }]} projectId={P} />);
    expect(screen.getByTestId("stream-error").textContent).toBe("Arrêté par toi — ce que l’agent avait produit reste au-dessus.");
    setLanguage("en");
    rerender(<Stream entries={[{ kind: "error", text: "arrêté par la personne", stopped: true }]} projectId={P} />);
    expect(screen.getByTestId("stream-error").textContent).toBe("Stopped by you — what the agent had produced stays above.");
    // Information, not a fault: none of a failure's look.
    expect(screen.getByTestId("stream-error").classList.contains("error-line")).toBe(false);
    rerender(<Stream entries={[{ kind: "error", text: "odd failure", cut: true, why: "later" }]} projectId={P} />);
    expect(screen.getByTestId("stream-error").querySelector(".cs-turn-detail")!.textContent).toBe("odd failure");
  });

  it("the reasons the page stores read in the page's language; another keeps its text", () => {
    const reasons = () => [...document.querySelectorAll(".cs-marker-reason")].map((e) => e.textContent);
    const entries = (compact: string, fork: string): Entry[] => [
      { kind: "compact", state: "failed", reason: compact },
      { kind: "fork", id: "f", title: "Side", state: "failed", reason: fork },
    ];
    const { rerender } = render(<Stream entries={entries(COMPACT_UNRECOGNISED, FORK_INTERRUPTED)} projectId={P} />);
    expect(reasons()).toEqual([
      "nothing was compacted — the command was not recognised",
      "interrupted when the window closed — open it to see how far it got",
    ]);
    setLanguage("fr");
    rerender(<Stream entries={entries(COMPACT_UNRECOGNISED, "agent died: exit 1")} projectId={P} />);
    expect(reasons()).toEqual(["rien n'a été compacté — la commande n'a pas été reconnue", "agent died: exit 1"]);
  });

  it("a cancelled turn's end marks it stopped by the person", async () => {
    await mainConversation.start(P);
    await mainConversation.prompt("go");
    emit("acp://turn-start", { projectId: P, conversation: "main" });
    emit("acp://turn-end", { projectId: P, conversation: "main", turn: { ok: true, result: { stopReason: "cancelled" }, text: "" } });
    await flush();
    expect(stateOf(P, "main").entries.at(-1)).toMatchObject({ kind: "error", stopped: true });
  });
});

describe("lineDiff", () => {
  it.each([
    ["", "a\nb\nc", ["+", "+", "+"]],
    ["a\nb", "", ["-", "-"]],
    ["a\nb\nc", "a\nx\nc", [" ", "-", "+", " "]],
  ])("%j → %j", (a, b, ops) => {
    expect(lineDiff(a, b).map((r) => r.op)).toEqual(ops);
  });

  it("does not align sides above 400 lines", () => {
    const old = Array.from({ length: 401 }, (_, i) => `l${i}`).join("\n");
    const rows = lineDiff(old, "l0");
    expect(rows.map((r) => r.op).join("")).toBe("-".repeat(401) + "+");
  });
});

describe("figures", () => {
  it.each([
    [999, "999"],
    [1499, "1k"],
    [45600, "46k"],
    [1234567, "1.23M"],
  ])("tokens(%d) = %s", (n, text) => expect(tokens(n)).toBe(text));

  it("formats costs and elapsed times", () => {
    expect(gaugeCost(0.1234)).toBe("$0.12");
    expect(gaugeCost(12.6)).toBe("$13");
    expect(elapsedText(59)).toBe("59s");
    expect(elapsedText(65)).toBe("1m 05s");
  });

  it("picks the indicator's word every 4 s from the run's own start", () => {
    expect(wordIndex(0, 0)).toBe(0);
    expect(wordIndex(7, 0)).toBe(1);
    expect(wordIndex(8, 19_000)).toBe(1);
    expect(WORDS.en[wordIndex(0, 3000)]).toBe("Mulling");
  });

  it("is high at exactly 80 % and not one token below", () => {
    expect(gauge({ used: 160000, size: 200000 }).high).toBe(true);
    expect(gauge({ used: 159999, size: 200000 }).high).toBe(false);
    expect(gauge({ used: 0, size: 200000 })).toEqual({ fill: 0, unknown: true, high: false });
  });

  it("lists cache and cost figures even with no context count", () => {
    expect(ringFigures({ used: 0, input: 100, cacheRead: 300, cost: 0.5 }).map((f) => f.name)).toEqual(["context.cache", "context.cost"]);
    render(<ContextRing usage={{}} />);
    expect((screen.getByTestId("context-ring") as HTMLButtonElement).disabled).toBe(true);
  });

  it("reads the status bar's usage", () => {
    const s = { ...stateOf(P, "main"), usage: { used: 160000, size: 200000, cacheRead: 45600, cost: 0.1234 } };
    expect(statusUsage(s, (n) => `${n}k cached`)).toBe("160k / 200k · 46k cached · 0.123 $");
    expect(statusUsage({ ...s, usage: { used: 5, size: 0 } }, String)).toBeNull();
  });
});

describe("user messages", () => {
  it("reads paths of the data folder and pictures alone on a line as references", () => {
    const text = "/p/.pellow-marsk/attachments/1700000000-a.txt\n/p/.pellow-marsk/attachments/b.png\nSee this";
    expect(messageRuns(text)).toEqual([
      { kind: "blocks", paths: ["/p/.pellow-marsk/attachments/1700000000-a.txt", "/p/.pellow-marsk/attachments/b.png"] },
      { kind: "text", pieces: [{ text: "See this" }] },
    ]);
    expect(splitSent("Look at /home/me/shot.png now")).toEqual([{ text: "Look at /home/me/shot.png now" }]);
    expect(splitSent("/home/me/shot.png")).toEqual([{ path: "/home/me/shot.png", block: true }]);
    expect(splitSent("Done in .pellow-marsk/tasks/20250101120000.md.")).toEqual([
      { text: "Done in " },
      { path: ".pellow-marsk/tasks/20250101120000.md", block: false },
      { text: "." },
    ]);
    expect(splitSent("see (/p/.pellow-marsk/my notes/a b.md) ok")).toEqual([
      { text: "see (" },
      { path: "/p/.pellow-marsk/my notes/a b.md", block: false },
      { text: ") ok" },
    ]);
  });
});

describe("views", () => {
  it("asks with the context attached and shows the question alone", async () => {
    await mainConversation.start(P);
    render(<AskPanel projectId={P} context={"a\nb"} what="output of web" />);
    const input = screen.getByPlaceholderText("Ask about what you're looking at…");
    fireEvent.change(input, { target: { value: "why?" } });
    fireEvent.keyDown(input, { key: "Enter" });
    await flush();
    expect(named("acp_prompt")[0][1].text).toBe("why?\n\n---\nContexte — output of web :\n\n```\na\nb\n```");
    expect(document.querySelector(".cs-user-text")!.textContent).toBe("why?");
  });

  it("shows the permission, one button per option, and refuses with the agent's own option", async () => {
    render(<Conversation projectId={P} />);
    await flush();
    act(() =>
      emit("acp://permission", {
        projectId: P,
        conversation: "main",
        requestId: 4,
        params: {
          toolCall: { title: "Write a.ts" },
          options: [
            { optionId: "y", name: "Allow", kind: "allow_once" },
            { optionId: "n", name: "Reject", kind: "reject_once" },
          ],
        },
      }),
    );
    await frame();
    expect(screen.getByText("Permission requested · Write a.ts")).toBeTruthy();
    expect([...screen.getByTestId("permission").querySelectorAll("button")].map((b) => b.textContent)).toEqual(["Allow", "Reject"]);
    fireEvent.keyDown(screen.getByText("Allow"), { key: "Escape" });
    await frame();
    expect(named("acp_respond_permission")[0][1]).toMatchObject({ requestId: 4, optionId: "n" });
    expect(screen.queryByTestId("permission")).toBeNull();
  });

  it("names an unknown command and sends nothing; /clear clears", async () => {
    render(<Conversation projectId={P} />);
    await flush();
    act(() =>
      emit("acp://notification", {
        projectId: P,
        conversation: "main",
        method: "session/update",
        params: { update: { sessionUpdate: "available_commands_update", availableCommands: [{ name: "compact" }] } },
      }),
    );
    await frame();
    const input = screen.getByTestId("conversation-input");
    fireEvent.change(input, { target: { value: "/foo bar" } });
    fireEvent.keyDown(input, { key: "Enter" });
    expect(screen.getByTestId("unknown-command").textContent).toBe("/foo doesn't exist here. Known: /clear · /compact");
    expect(named("acp_prompt")).toHaveLength(0);
    expect((input as HTMLTextAreaElement).value).toBe("/foo bar");
    fireEvent.change(input, { target: { value: "/clear" } });
    fireEvent.keyDown(input, { key: "Enter" });
    await flush();
    expect(named("acp_reset")).toHaveLength(1);
    expect(screen.queryByTestId("unknown-command")).toBeNull();
  });

  it("reads the status in French when the agent stopped", async () => {
    setLanguage("fr");
    render(<Conversation projectId={P} />);
    await flush();
    act(() => emit("acp://closed", { projectId: P, conversation: "main" }));
    await frame();
    expect(screen.getByTestId("status-text").textContent).toBe("agent arrêté");
  });
});
