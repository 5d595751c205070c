import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { bridge, emit, named, resetBridge } from "../test/fakeBridge";

vi.mock("../bridge", async (importOriginal) =>
  (await import("../test/fakeBridge")).mockBridge(await importOriginal<typeof import("../bridge")>()),
);

import { setLanguage } from "../i18n";
import type { DownloadStep } from "./api";
import { DownloadRows } from "./Downloads";

const LABEL = "preview-p1";
const TAB = `${LABEL}-tab1`;
const flush = () => act(async () => {});

const step = (fields: Partial<DownloadStep> = {}): DownloadStep => ({
  tab: TAB,
  id: "download-1",
  name: "payload.bin",
  path: "/home/me/Downloads/payload.bin",
  inDownloads: true,
  received: 0,
  total: 4_194_304,
  state: "running",
  ...fields,
});
const send = (s: DownloadStep) => act(() => emit("preview://download", s));
const row = () => screen.queryByTestId("preview-download");
const amount = () => screen.getByTestId("preview-download-amount").textContent;

beforeEach(() => {
  setLanguage("en");
  resetBridge({ preview_download_cancel: () => null });
  bridge.label = `${LABEL}-chrome`;
});

describe("the downloads under the page", () => {
  it("shows the name, the place and the size as it comes; Cancel stops it and the row goes", async () => {
    render(<DownloadRows label={LABEL} tabs={[TAB]} />);
    expect(row()).toBeNull();
    send(step());
    expect(row()?.textContent).toContain("payload.bin");
    expect(row()?.textContent).toContain("saving to the Downloads folder");
    expect(amount()).toBe("0 B of 4.2 MB");
    send(step({ received: 1_500_000 }));
    expect(amount()).toBe("1.5 MB of 4.2 MB");
    expect((screen.getByRole("progressbar") as HTMLProgressElement).value).toBeCloseTo(1_500_000 / 4_194_304);

    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    await flush();
    expect(named("preview_download_cancel")).toEqual([["preview_download_cancel", { label: LABEL, tab: TAB, id: "download-1" }]]);
    send(step({ received: 1_600_000, state: "cancelled" }));
    expect(row()).toBeNull();
  });

  it("says where a chosen folder is, an unknown size as it comes, and keeps a finished or failed row until closed", async () => {
    render(<DownloadRows label={LABEL} tabs={[TAB]} />);
    send(step({ path: "/tmp/out/a.bin", name: "a.bin", inDownloads: false, total: 0, received: 2_000 }));
    expect(row()?.textContent).toContain("saving to /tmp/out");
    expect(amount()).toMatch(/^2\.0 kB$/);
    send(step({ path: "/tmp/out/a.bin", name: "a.bin", inDownloads: false, total: 0, received: 9_000, state: "done" }));
    expect(row()?.textContent).toContain("saved to /tmp/out");
    expect(screen.queryByRole("button", { name: "Cancel" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    expect(row()).toBeNull();

    send(step({ id: "download-2", state: "failed", received: 10 }));
    expect(row()?.textContent).toContain("the download failed");
    expect(row()?.dataset.state).toBe("failed");
  });

  it("shows a refused Cancel's error on its row, and drops the rows of a closed tab", async () => {
    resetBridge({
      preview_download_cancel: () => {
        throw "no download under way: download-1";
      },
    });
    const view = render(<DownloadRows label={LABEL} tabs={[TAB]} />);
    send(step());
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    await flush();
    expect(row()?.textContent).toContain("that download is over already");
    view.rerender(<DownloadRows label={LABEL} tabs={[]} />);
    expect(row()).toBeNull();
  });

  it("speaks French", async () => {
    setLanguage("fr");
    render(<DownloadRows label={LABEL} tabs={[TAB]} />);
    send(step({ received: 1_500_000 }));
    expect(row()?.textContent).toContain("enregistrement dans le dossier Téléchargements");
    expect(amount()).toBe("1,5 Mo sur 4,2 Mo");
    expect(screen.getByRole("button", { name: "Annuler" })).toBeTruthy();
    send(step({ received: 4_194_304, state: "done" }));
    expect(row()?.textContent).toContain("enregistré dans le dossier Téléchargements");
    expect(screen.getByRole("button", { name: "Fermer" })).toBeTruthy();
  });
});
