// The remarks go through the page's own controller of `main`: these cases drive the real one.
import { act } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { emit, named, resetBridge } from "../../test/fakeBridge";

vi.mock("../../bridge", async (importOriginal) =>
  (await import("../../test/fakeBridge")).mockBridge(await importOriginal<typeof import("../../bridge")>()),
);

import { mainConversation, resetConversationsForTests } from "../../conversation/model/controller";
import { setLanguage } from "../../i18n";

const A = "p";
const flush = () => act(async () => {});
const start = () => emit("acp://turn-start", { projectId: A, conversation: "main" });
const end = (text: string) => emit("acp://turn-end", { projectId: A, conversation: "main", turn: { ok: true, text } });

async function ready(answers: Record<string, (a: any) => unknown> = {}) {
  resetConversationsForTests();
  resetBridge({ acp_start: () => ({}), transcript_read: () => [], ...answers });
  await mainConversation.start(A);
}

beforeEach(() => setLanguage("en"));

describe("a remark's turn", () => {
  it("takes a turn that ends before acp_prompt answers", async () => {
    await ready({
      acp_prompt: () => {
        start();
        end("FAIT : fini");
        return null;
      },
    });
    const turn = await mainConversation.promptWhenIdleTurn(A, "remarque", { echoText: "titre" });
    expect(turn).toEqual({ text: "FAIT : fini", died: false });
    expect(mainConversation.get().entries.find((e) => e.kind === "user")).toMatchObject({ text: "titre" });
  });

  it("sends nothing while main is busy with another turn, then takes only its own", async () => {
    await ready();
    start();
    let answer: unknown = null;
    void mainConversation.promptWhenIdleTurn(A, "remarque").then((t) => (answer = t));
    await flush();
    expect(named("acp_prompt")).toHaveLength(0);
    end("the board's turn");
    await flush();
    expect(named("acp_prompt").map(([, a]) => a.text)).toEqual(["remarque"]);
    expect(answer).toBeNull();
    start();
    end("FAIT : ok");
    await flush();
    expect(answer).toEqual({ text: "FAIT : ok", died: false });
  });

  it("follows the turns of other windows once watched, without starting the agent", async () => {
    resetConversationsForTests();
    resetBridge({});
    start();
    expect(mainConversation.get().inFlight).toBe(0);
    mainConversation.watch(A);
    start();
    // Live events wait for the saved transcript to be read.
    await flush();
    expect(mainConversation.get().inFlight).toBe(1);
    expect(named("acp_start")).toHaveLength(0);
  });

  it("tells a death from an empty answer", async () => {
    await ready();
    let answer: unknown = null;
    void mainConversation.promptWhenIdleTurn(A, "remarque").then((t) => (answer = t));
    await flush();
    start();
    emit("acp://closed", { projectId: A, conversation: "main" });
    await flush();
    expect(answer).toEqual({ text: "", died: true });
  });
});
