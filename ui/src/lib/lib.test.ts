import { beforeEach, describe, expect, it, vi } from "vitest";
import { named, resetBridge } from "../test/fakeBridge";

vi.mock("../bridge", async (importOriginal) =>
  (await import("../test/fakeBridge")).mockBridge(await importOriginal<typeof import("../bridge")>()),
);

import { findInPage } from "./find";
import { NewestAnswer } from "./newest";
import { openLink, webLinkPattern } from "./links";
import { boldMarkdown, parseNotesMarkdown, readReference, writeNotesMarkdown } from "./references";

beforeEach(() => resetBridge());

describe("links", () => {
  it("opens a preview tab when the settings cannot be read, the browser when asked", async () => {
    resetBridge({ settings_read: () => Promise.reject("unknown project: p") });
    await openLink("p", "http://localhost:3000");
    expect(named("open_preview")[0][1]).toEqual({ url: "http://localhost:3000", title: "http://localhost:3000", projectId: "p" });
    resetBridge({ settings_read: () => ({ browser: "external" }) });
    await openLink("p", "https://example.org");
    expect(named("open_external")[0][1]).toEqual({ url: "https://example.org" });
  });

  it("finds addresses without the punctuation that follows them", () => {
    const text = "see (https://a.example/x?q=1). and http://b.example";
    expect([...text.matchAll(webLinkPattern)].map((m) => m[0])).toEqual(["https://a.example/x?q=1", "http://b.example"]);
  });
});

describe("references", () => {
  it.each([
    ["C:\\p\\.pellow-marsk\\tasks\\20250101120000.md", { kind: "task", id: "20250101120000" }],
    ["/p/.pellow-marsk/logs/transcript-main_2.json", { kind: "conversation", id: "main_2" }],
    ["/p/.pellow-marsk/logs/transcript-a.b.json", null],
    ["/p/tasks/1.md", null],
  ])("readReference(%j)", (path, ref) => expect(readReference(path)).toEqual(ref));

  it("writes bold and links the notes' way", () => {
    expect(boldMarkdown("  word  ")).toBe("  **word**  ");
    expect(boldMarkdown("a*b")).toBe("a*b");
    expect(writeNotesMarkdown([{ path: "x/shot.PNG", label: "L" }, " and ", { path: "x/1234567890-a.txt" }])).toBe(
      "![](x/shot.PNG) and [a.txt](x/1234567890-a.txt)",
    );
    expect(parseNotesMarkdown("a **b** [l](p) ![](q.png) [](r)")).toEqual([
      "a ",
      { bold: "b" },
      " ",
      { path: "p", label: "l" },
      " ",
      { path: "q.png" },
      " ",
      { path: "r" },
    ]);
  });
});

describe("find in page", () => {
  it("counts matches across text nodes and wraps the index", () => {
    const root = document.createElement("div");
    root.innerHTML = "<p>abc ABC</p><p>xabcx</p>";
    document.body.append(root);
    expect(findInPage(root, "abc", -1)).toEqual({ count: 3, at: 2 });
    expect(findInPage(root, "abc", 3)).toEqual({ count: 3, at: 0 });
    expect(findInPage(root, "", 0)).toEqual({ count: 0, at: 0 });
    expect(findInPage(null, "abc", 0)).toEqual({ count: 0, at: 0 });
    root.remove();
  });
});

describe("newest answer", () => {
  // Each case asks reads, then answers them in the order given (a "drop" between), and lists the
  // answers each rule keeps.
  it.each([
    { order: [1, 2], take: [1, 2], latest: [2] },
    { order: [2, 1], take: [2], latest: [2] },
    { order: [1, 3, 2], take: [1, 3], latest: [3] },
    { order: ["drop", 1, 2], take: [], latest: [] },
  ] as const)("answers $order", ({ order, take, latest }) => {
    const taking = new NewestAnswer();
    const latestOnly = new NewestAnswer();
    const asked = Math.max(...order.filter((x) => x !== "drop"));
    for (let i = 0; i < asked; i++) {
      taking.ask();
      latestOnly.ask();
    }
    const kept = { take: [] as number[], latest: [] as number[] };
    for (const n of order) {
      if (n === "drop") {
        taking.drop();
        latestOnly.drop();
        continue;
      }
      if (taking.take(n)) kept.take.push(n);
      if (latestOnly.latest(n)) kept.latest.push(n);
    }
    expect(kept).toEqual({ take, latest });
  });

  it("takes the reads asked after a drop, and a follow-up belongs to the last read", () => {
    const reads = new NewestAnswer();
    reads.ask();
    reads.drop();
    const n = reads.ask();
    expect(reads.last()).toBe(n);
    expect([reads.latest(reads.last()), reads.take(n)]).toEqual([true, true]);
  });
});
