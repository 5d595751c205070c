import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { emit, named, resetBridge } from "../test/fakeBridge";

vi.mock("../bridge", async (importOriginal) =>
  (await import("../test/fakeBridge")).mockBridge(await importOriginal<typeof import("../bridge")>()),
);

import { setLanguage, translate } from "../i18n";
import type { Limit, PlanReport } from "./api";
import { Consumption, sessionKind } from "./Consumption";
import { formatCost, formatPercent, formatShare, formatTokens, limitName, resetText } from "./format";
import { planCache, resetPlanCacheForTests } from "./planCache";
import { Quota } from "./Quota";

const flush = () => act(async () => {});
const limit = (fields: Partial<Limit> = {}): Limit => ({
  kind: "session",
  group: "g",
  percent: 42,
  severity: "normal",
  resetsAt: new Date(Date.now() + 90 * 60000).toISOString(),
  scope: null,
  ...fields,
});
const plan = (limits: Limit[], fields: Partial<PlanReport> = {}): PlanReport => ({ tier: "Max", limits, unavailable: null, ...fields });

beforeEach(() => {
  setLanguage("en");
  resetPlanCacheForTests();
  resetBridge();
});
afterEach(() => vi.useRealTimers());

describe("formats", () => {
  it.each<[string, () => string, string, string]>([
    ["tokens 1,234,567", () => formatTokens(1_234_567), "1.2 M", "1,2 M"],
    ["tokens 999", () => formatTokens(999), "999", "999"],
    ["tokens 2.5e9", () => formatTokens(2_500_000_000), "2.50 G", "2,50 G"],
    ["cost 3.456", () => formatCost(3.456), "$3.46", "3,46 $"],
    ["cost 0", () => formatCost(0), "0", "0"],
    ["share of 0", () => formatShare(5, 0), "—", "—"],
    ["share 1/3", () => formatShare(1, 3), "33.3 %", "33,3 %"],
    ["limit 33.3333333333", () => formatPercent(33.3333333333), "33.3 %", "33,3 %"],
    ["limit 7.25", () => formatPercent(7.25), "7.3 %", "7,3 %"],
    ["limit 99.96", () => formatPercent(99.96), "99.9 %", "99,9 %"],
    ["limit 130", () => formatPercent(130), "130 %", "130 %"],
    ["limit 0.04", () => formatPercent(0.04), "0 %", "0 %"],
  ])("%s", (_name, format, en, fr) => {
    setLanguage("en");
    expect(format()).toBe(en);
    setLanguage("fr");
    expect(format()).toBe(fr);
  });

  it("groups whole dollars in English", () => {
    setLanguage("en");
    expect(formatCost(1234.4)).toBe("$1,234");
  });

  it.each<[number, string, string]>([
    [90 * 60, "in 1 h 30 min", "dans 1 h 30 min"],
    [120 * 60, "in 2 h", "dans 2 h"],
    [30, "in 1 min", "dans 1 min"],
    [-60, "soon", "imminent"],
  ])("a reset in %i s reads %s, in French %s", (seconds, enText, frText) => {
    const now = Date.UTC(2025, 4, 1, 10);
    const at = new Date(now + seconds * 1000).toISOString();
    setLanguage("en");
    expect(resetText(at, translate, now)).toBe(enText);
    setLanguage("fr");
    expect(resetText(at, translate, now)).toBe(frText);
  });

  it("reads a reset a day or more away as a day and time of the page's language", () => {
    const now = Date.UTC(2025, 4, 1, 10);
    const at = new Date(now + 3 * 86400_000).toISOString();
    setLanguage("en");
    expect(resetText(at, translate, now)).toMatch(/^[A-Z][a-z]{2},? \d\d:\d\d [AP]M$/);
    setLanguage("fr");
    expect(resetText(at, translate, now)).toMatch(/^[a-z]{3}\. \d\d:\d\d$/);
  });

  it("reads no date as nothing", () => expect(resetText("soon", translate)).toBe(""));

  it.each([
    [{ kind: "conversation", origin: "sdk" }, "usage.kindConversation"],
    [{ kind: "work", origin: "sdk" }, "usage.kindWork"],
    [{ origin: "cli" }, "usage.kindTerminal"],
    // No recorded kind: as "Who asked" counts it.
    [{ origin: "sdk" }, "usage.kindConversation"],
    [{ origin: "" }, "usage.kindTerminal"],
  ])("session %j is %s", (s, key) => expect(sessionKind(s as never)[0]).toBe(key));

  it.each<[string, string]>([
    ["session", "Current session"],
    // A kind the page has no words for is shown as the plan names it.
    ["weekly_opus_extra", "weekly_opus_extra"],
    ["", "?"],
  ])("a limit of kind %j is named %j", (kind, name) => expect(limitName({ kind, scope: null }, translate)).toBe(name));
});

describe("the plan cache", () => {
  it("sends one plan_read for two openings within a minute, and one per refresh", async () => {
    resetBridge({ plan_read: () => plan([limit()]) });
    const a = render(<Quota />);
    await flush();
    a.unmount();
    render(<Quota />);
    await flush();
    expect(named("plan_read")).toHaveLength(1);
    fireEvent.click(screen.getByTestId("quota-refresh"));
    await flush();
    expect(named("plan_read")).toHaveLength(2);
  });

  it("merges turn ends within 3 s into one read 3 s after the first", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    resetBridge({ plan_read: () => plan([limit()]) });
    const stop = planCache.subscribe(() => {});
    await flush();
    emit("acp://turn-end", {});
    await act(async () => vi.advanceTimersByTime(1000));
    emit("acp://turn-end", {});
    await act(async () => vi.advanceTimersByTime(1000));
    emit("acp://turn-end", {});
    await act(async () => vi.advanceTimersByTime(999));
    expect(named("plan_read")).toHaveLength(0);
    await act(async () => vi.advanceTimersByTime(1));
    expect(named("plan_read")).toHaveLength(1);
    await act(async () => vi.advanceTimersByTime(10_000));
    expect(named("plan_read")).toHaveLength(1);
    stop();
  });

  it("keeps the last limits after a failure, marked not refreshed", async () => {
    let fail = false;
    resetBridge({
      plan_read: () => {
        if (fail) throw "offline";
        return plan([limit({ percent: 130, severity: "" })]);
      },
    });
    render(<Quota />);
    await flush();
    const row = screen.getByTestId("quota-row");
    expect(row.textContent).toContain("130 %");
    expect((row.querySelector(".qt-fill") as HTMLElement).style.width).toBe("100%");
    expect(row.className).not.toContain("warn");
    expect(screen.queryByText("not refreshed")).toBeNull();
    fail = true;
    fireEvent.click(screen.getByTestId("quota-refresh"));
    await flush();
    expect(screen.getByText("not refreshed")).toBeTruthy();
    expect(screen.getByTestId("quota-row").textContent).toContain("130 %");
    expect(planCache.get()!.unavailable).toBe("unreadable");
  });

  it("keeps the held limits, dimmed, with the reason and the refresh button, when the back end reports none", async () => {
    let answer: () => PlanReport = () => plan([limit()]);
    resetBridge({ plan_read: () => answer() });
    render(<Quota />);
    await flush();
    for (const [code, reason] of [
      ["unreachable", "Anthropic unreachable"],
      ["badAnswer", "Unexpected answer"],
      ["expired", "Claude session expired — restart Claude Code"],
    ]) {
      answer = () => plan([], { unavailable: code, tier: "" });
      fireEvent.click(screen.getByTestId("quota-refresh"));
      await flush();
      expect(screen.getByTestId("quota-row").textContent).toBe("Session42 %");
      expect(screen.getByTestId("quota-rows").className).toContain("stale");
      expect(screen.getByTestId("quota-stale").textContent).toBe("not refreshed");
      expect(screen.getByTestId("quota-reason").textContent).toBe(reason);
      expect(screen.getByText("Max")).toBeTruthy();
    }
    answer = () => plan([limit({ percent: 7 })]);
    fireEvent.click(screen.getByTestId("quota-refresh"));
    await flush();
    expect(screen.getByTestId("quota-row").textContent).toBe("Session7 %");
    expect(screen.getByTestId("quota-rows").className).not.toContain("stale");
    expect(screen.queryByTestId("quota-reason")).toBeNull();
  });

  it("shows nothing without limits", async () => {
    resetBridge({
      plan_read: () => {
        throw "offline";
      },
    });
    render(<Quota />);
    await flush();
    expect(screen.queryByTestId("quota")).toBeNull();
  });
});

describe("the Usage dialog", () => {
  const usage = {
    total: { messages: 12, input: 1000, cacheWrite: 500, cacheRead: 8500, output: 2000, cost: 3.456, costUncached: 9.1, partial: false },
    byModel: [
      { name: "claude-x", messages: 12, input: 0, cacheWrite: 0, cacheRead: 0, output: 0, cost: 3.456, costUncached: 0, partial: true },
    ],
    bySource: [
      { name: "execution", messages: 12, input: 0, cacheWrite: 0, cacheRead: 0, output: 0, cost: 3.456, costUncached: 0, partial: false },
    ],
    byTool: [],
    bySession: [{ name: "s1", messages: 3, input: 0, cacheWrite: 0, cacheRead: 0, output: 0, cost: 1.5, costUncached: 0, partial: false }],
    sessions: 2,
    sidechains: 0,
    unpriced: [],
  };

  it("shows the figures, the plan and the sessions, and opens a session on its items", async () => {
    resetBridge({
      plan_read: () => plan([limit()], { unavailable: "expired" }),
      usage_read: () => usage,
      sessions_list: () => [
        { id: "s1", title: "", preview: "Fix the build", started: String(Date.UTC(2025, 4, 1, 10)), origin: "sdk", kind: "work" },
        { id: "abcdefghijkl", title: "", preview: "", started: "x", origin: "cli" },
      ],
      session_tail: () => [{ kind: "user", text: "hello there" }],
    });
    render(<Consumption projectId="p" onClose={() => {}} />);
    await flush();
    expect(screen.getByTestId("usage-cost").textContent).toBe("$3.46");
    expect(screen.getByTestId("plan-unavailable").textContent).toBe("Claude session expired — restart Claude Code.");
    expect(screen.getByTestId("limit-reset").textContent).toMatch(/^in 1 h (29|30) min$/);
    const rows = screen.getAllByTestId("usage-session");
    expect(rows[0].textContent).toContain("execution");
    expect(rows[0].textContent).toContain("$1.50");
    expect(rows[1].textContent).toBe("terminalabcdefgh");
    fireEvent.click(rows[0]);
    await flush();
    expect(named("session_tail")[0][1]).toEqual({ projectId: "p", sessionId: "s1", limit: 200 });
    expect(screen.getByText("hello there")).toBeTruthy();
    fireEvent.click(screen.getByTestId("usage-back"));
    expect(screen.getAllByTestId("usage-session")).toHaveLength(2);
    expect(named("sessions_list")).toHaveLength(1);
  });

  it("writes percentages, counts and tooltips in the page's language", async () => {
    const twoModels = {
      ...usage,
      total: { ...usage.total, messages: 1 },
      sessions: 1,
      byModel: [
        { ...usage.byModel[0], name: "claude-sonnet-4-5-20250929" },
        { ...usage.byModel[0], name: "claude-sonnet-4-5-20251120" },
      ],
    };
    resetBridge({
      plan_read: () => plan([limit({ percent: 67.5, resetsAt: "" }), limit({ kind: "weekly_all", percent: 130 })]),
      usage_read: () => twoModels,
      sessions_list: () => [],
    });
    for (const [lang, percent, answers, name, resets] of [
      ["en", "67.5 %", "1 answer · 1 session", "Current session", "All models — resets in 1 h 30 min"],
      ["fr", "67,5 %", "1 réponse · 1 session", "Session actuelle", "Tous les modèles — réinitialisation dans 1 h 30 min"],
    ]) {
      setLanguage(lang);
      const quota = render(<Quota />);
      const dialog = render(<Consumption projectId="p" onClose={() => {}} />);
      await flush();
      const rows = quota.getAllByTestId("quota-row");
      expect(rows[0].textContent).toContain(percent);
      // A limit without a known reset time: its name alone, no dangling "resets".
      expect(rows[0].getAttribute("title")).toBe(name);
      expect(rows[1].getAttribute("title")).toMatch(new RegExp(`^${resets.replace("30", "(29|30)")}$`));
      expect(dialog.getAllByTestId("usage-limit")[0].textContent).toContain(percent);
      expect(dialog.getByTestId("usage-figures").textContent).toContain(answers);
      const labels = dialog
        .getAllByTestId("cost-row")
        .map((r) => r.querySelector(".us-cost-label")!)
        .filter((l) => l.textContent!.startsWith("claude-"));
      expect(labels.map((l) => l.getAttribute("title"))).toEqual(["claude-sonnet-4-5-20250929", "claude-sonnet-4-5-20251120"]);
      quota.unmount();
      dialog.unmount();
    }
  });

  it("shows a failed usage read as its text, beside the sessions", async () => {
    setLanguage("fr");
    resetBridge({
      usage_read: () => {
        throw "reading usage was interrupted: gone";
      },
      sessions_list: () => [],
    });
    render(<Consumption projectId="p" onClose={() => {}} />);
    await flush();
    expect(screen.getByTestId("usage-error").textContent).toBe("L'opération a été interrompue : réessaie.");
    expect(screen.getByText("Aucun fil pour ce projet.")).toBeTruthy();
  });
});
