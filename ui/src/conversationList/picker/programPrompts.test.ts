// The back end's session list (and a resumed tab's history) shows what the person wrote in the
// program's own prompts; it knows them from the shared fixture, which must hold them as sent.
import { readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { askMessage } from "../../conversation/views/AskPanel";
import { adjustmentPrompt } from "../../preview/annotation/model";
import { correctionText, framingPrompt, reportPrompt } from "../../tasks/model";

const FIXTURE = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../../../tests/fixtures/sessions/program_prompts.json");
const rows: Array<{ from: string; person: string; sent: string }> = JSON.parse(readFileSync(FIXTURE, "utf8"));
const sent = (from: string) => rows.find((r) => r.from === from)?.sent;

describe("the program's prompts the session list reads", () => {
  it("are the ones the page sends", () => {
    expect(sent("framing")).toBe(framingPrompt("Ajoute un export CSV au tableau des ventes"));
    expect(sent("correction")).toBe(framingPrompt(correctionText("Ajoute un export CSV", "plutôt en JSON")));
    expect(sent("report")).toBe(reportPrompt("Add a README", "court et factuel"));
    expect(sent("ask")).toBe(
      askMessage("Why this change?", "commit a1b2c3d of app", "diff --git a/x b/x\n\n---\n**N'écris rien. Ce tour est en lecture seule.**"),
    );
    const remark = { request: "le bouton est trop petit", title: "Bouton" };
    expect(sent("adjustment")).toBe(adjustmentPrompt(remark, { context: "web · http://h/a · #pay" } as never, "http://localhost:5173/"));
  });
});
