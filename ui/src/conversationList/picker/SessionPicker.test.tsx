import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { named, resetBridge } from "../../test/fakeBridge";

vi.mock("../../bridge", async (importOriginal) =>
  (await import("../../test/fakeBridge")).mockBridge(await importOriginal<typeof import("../../bridge")>()),
);

import { setLanguage } from "../../i18n";
import { SessionPicker } from "./SessionPicker";

const now = Date.now();
const session = (id: string, fields: object = {}) => ({
  id,
  started: String(now - 5 * 60_000),
  title: "",
  preview: `first message of ${id}`,
  size: 999,
  origin: "sdk",
  kind: "conversation",
  ...fields,
});

async function picker(list: object[], answers: Record<string, (a: any) => unknown> = {}) {
  resetBridge({ sessions_list: () => list, ...answers });
  const props = { onFresh: vi.fn(), onNotes: vi.fn(), onResume: vi.fn() };
  render(<SessionPicker projectId="p" {...props} />);
  await act(async () => {});
  return props;
}
const names = () => [...document.querySelectorAll(".sp-name")].map((e) => e.textContent);

beforeEach(() => setLanguage("en"));

describe("SessionPicker", () => {
  it("lists rows with name, preview line, age, size and tags", async () => {
    const p = await picker([session("a", { title: "Plan the release", size: 1_000_000 }), session("b", { origin: "cli" })]);
    expect(names()).toEqual(["Plan the release", "first message of b"]);
    const rows = document.querySelectorAll(".sp-row");
    expect(rows[0].querySelector(".sp-preview")?.textContent).toBe("first message of a");
    expect(rows[1].querySelector(".sp-preview")).toBeNull();
    expect(rows[0].querySelector(".sp-meta")?.textContent).toBe("5m ago · 1000 KB");
    expect(rows[1].querySelector(".sp-meta")?.textContent).toBe("5m ago · 999 Bterminal");
    fireEvent.click(rows[1]);
    expect(p.onResume).toHaveBeenCalledWith(expect.objectContaining({ id: "b" }));
    fireEvent.click(screen.getByText("New conversation"));
    fireEvent.click(screen.getByText("Project notes"));
    expect(p.onFresh).toHaveBeenCalledTimes(1);
    expect(p.onNotes).toHaveBeenCalledTimes(1);
  });

  it("hides execution threads until asked, with their count", async () => {
    await picker([session("w1", { kind: "work" }), session("w2", { kind: "work" })]);
    expect(screen.getByText("No earlier conversation in this folder.")).toBeTruthy();
    fireEvent.click(screen.getByText("Show execution threads too (2)"));
    expect(names()).toEqual(["first message of w1", "first message of w2"]);
    expect(document.querySelector(".sp-meta")?.textContent).toContain("execution");
    fireEvent.click(screen.getByText("Hide execution threads"));
    expect(names()).toEqual([]);
  });

  it("a failed listing reads as no session", async () => {
    await picker([], {
      sessions_list: () => {
        throw "boom";
      },
    });
    expect(screen.getByText("No earlier conversation in this folder.")).toBeTruthy();
  });

  it("asks before deleting; a refused deletion puts the row back in place with the error", async () => {
    await picker([session("a"), session("b"), session("c")], {
      session_delete: () => {
        throw "session introuvable";
      },
    });
    fireEvent.contextMenu(screen.getByText("first message of b"));
    fireEvent.click(screen.getByRole("menuitem", { name: "Delete this session" }));
    expect(screen.getByRole("dialog").textContent).toContain("first message of b");
    fireEvent.click(screen.getByText("Cancel"));
    expect(named("session_delete")).toHaveLength(0);
    expect(names()).toHaveLength(3);

    fireEvent.contextMenu(screen.getByText("first message of b"));
    fireEvent.click(screen.getByRole("menuitem", { name: "Delete this session" }));
    fireEvent.click(screen.getByText("Delete"));
    expect(names()).toEqual(["first message of a", "first message of c"]);
    await act(async () => {});
    expect(named("session_delete").map(([, a]) => a)).toEqual([{ projectId: "p", sessionId: "b" }]);
    expect(names()).toEqual(["first message of a", "first message of b", "first message of c"]);
    // The back end's French text shows in the page's language.
    expect(screen.getByTestId("picker-error").textContent).toBe("session not found");
  });
});
