import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { resetBridge } from "../../test/fakeBridge";

vi.mock("../../bridge", async (importOriginal) =>
  (await import("../../test/fakeBridge")).mockBridge(await importOriginal<typeof import("../../bridge")>()),
);

import { setLanguage } from "../../i18n";
import { Ref } from "./Pills";
import { copyShot, dataUrlBlob, previewPlace, previewSize } from "./ShotHover";

const WIN = { width: 1000, height: 600 };
const pill = (left: number, top = 100, width = 80, height = 20) => ({ left, top, width, height });

describe("preview placement", () => {
  it.each([
    ["fits on the right", pill(100), { width: 300, height: 200 }, { left: 188, top: 10 }],
    ["right has more room though it does not fit", pill(400), { width: 700, height: 100 }, { left: 290, top: 60 }],
    ["left has more room and right does not fit", pill(700), { width: 400, height: 100 }, { left: 292, top: 60 }],
    ["left wins but still too wide: kept 10 px inside", pill(700), { width: 900, height: 100 }, { left: 10, top: 60 }],
    ["equal rooms go right", pill(460), { width: 600, height: 100 }, { left: 390, top: 60 }],
    ["centred on the pill", pill(100, 300), { width: 100, height: 100 }, { left: 188, top: 260 }],
    ["kept above the bottom edge", pill(100, 580), { width: 100, height: 100 }, { left: 188, top: 490 }],
  ])("%s", (_name, p, size, want) => {
    expect(previewPlace(p, size, WIN)).toEqual(want);
  });

  it("scales a picture down to the wider side's room and the window's height, never up", () => {
    const size = (w: number, h: number, p = pill(100)) => previewSize({ width: w, height: h }, p, WIN);
    expect(size(300, 200)).toEqual({ width: 300, height: 200 });
    expect(size(1640, 400)).toEqual({ width: 802, height: 196 });
    expect(size(400, 1160)).toEqual({ width: 200, height: 580 });
    expect(size(900, 300, pill(700))).toEqual({ width: 682, height: 227 });
    // A pill in a window too narrow for anything beside it still gets a usable picture.
    expect(previewSize({ width: 900, height: 900 }, pill(10, 0, 160), { width: 200, height: 600 })).toEqual({ width: 160, height: 160 });
  });
});

describe("data URLs", () => {
  it("reads the type and bytes of a base64 URL and refuses anything else", async () => {
    const blob = dataUrlBlob("data:image/png;base64,iVBORw==");
    expect(blob?.type).toBe("image/png");
    expect([...new Uint8Array(await blob!.arrayBuffer())]).toEqual([0x89, 0x50, 0x4e, 0x47]);
    expect(dataUrlBlob("data:text/plain,hello")).toBeNull();
    expect(dataUrlBlob("data:image/png;base64,@@@")).toBeNull();
    expect(dataUrlBlob("https://example.org/a.png")).toBeNull();
  });
});

// jsdom has neither pointer types nor the async clipboard's items.
function pointer(el: Element, type: "pointerover" | "pointerout", pointerType = "mouse") {
  const ev = new MouseEvent(type, { bubbles: true, relatedTarget: type === "pointerout" ? document.body : null });
  Object.defineProperty(ev, "pointerType", { value: pointerType });
  act(() => {
    el.dispatchEvent(ev);
  });
}

class FakeItem {
  constructor(public parts: Record<string, Blob | Promise<Blob>>) {}
}

const PATH = "/home/u/shots/a.png";
const url = (max: number) => `data:image/png;base64,${btoa(`px${max}`)}`;

describe("picture pill", () => {
  let written: FakeItem[][];
  beforeEach(() => {
    setLanguage("en");
    resetBridge({ file_thumb: ({ max }: { max: number }) => url(max) });
    written = [];
    vi.stubGlobal("ClipboardItem", FakeItem);
    Object.defineProperty(navigator, "clipboard", {
      configurable: true,
      value: { write: vi.fn(async (items: FakeItem[]) => void written.push(items)) },
    });
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  const previews = () => document.querySelectorAll<HTMLImageElement>("img.shot-preview");

  it("previews the 900 picture after 320 ms of a resting mouse, and hides it on leave, scroll and wheel", async () => {
    vi.useFakeTimers();
    render(<Ref path={PATH} />);
    await act(async () => {});
    const el = document.querySelector(".pill")!;
    for (const hideBy of ["leave", "scroll", "wheel"]) {
      pointer(el, "pointerover");
      await act(async () => vi.advanceTimersByTime(319));
      expect(previews()).toHaveLength(0);
      await act(async () => vi.advanceTimersByTime(1));
      expect(previews()).toHaveLength(1);
      expect(previews()[0].src).toBe(url(900));
      if (hideBy === "leave") pointer(el, "pointerout");
      else act(() => void document.querySelector(".pill-name")!.dispatchEvent(new Event(hideBy, { bubbles: false })));
      expect(previews(), hideBy).toHaveLength(0);
    }
  });

  it("shows nothing for touch or pen, for a mouse that left early, or while the lightbox is open", async () => {
    vi.useFakeTimers();
    render(<Ref path={PATH} />);
    await act(async () => {});
    const el = document.querySelector(".pill")!;
    pointer(el, "pointerover", "touch");
    pointer(el, "pointerover", "pen");
    await act(async () => vi.advanceTimersByTime(1000));
    expect(previews()).toHaveLength(0);

    pointer(el, "pointerover");
    await act(async () => vi.advanceTimersByTime(200));
    pointer(el, "pointerout");
    await act(async () => vi.advanceTimersByTime(1000));
    expect(previews()).toHaveLength(0);

    fireEvent.click(document.querySelector(".pill-open")!);
    pointer(el, "pointerover");
    await act(async () => vi.advanceTimersByTime(1000));
    expect(screen.getByRole("dialog")).toBeTruthy();
    expect(previews()).toHaveLength(0);
  });

  it("copies the 2,000 picture and the path together from its one-item menu", async () => {
    render(<Ref path={PATH} block />);
    const tile = await screen.findByTitle(PATH);
    fireEvent.contextMenu(tile);
    const items = screen.getAllByRole("menuitem");
    expect(items.map((i) => i.textContent)).toEqual(["Copy"]);
    fireEvent.click(items[0]);
    await act(async () => {});
    expect(written).toHaveLength(1);
    const parts = written[0][0].parts;
    expect(Object.keys(parts).sort()).toEqual(["image/png", "text/plain"]);
    const image = await parts["image/png"];
    expect(image.type).toBe("image/png");
    expect(new TextDecoder().decode(await image.arrayBuffer())).toBe("px2000");
    expect(await (await parts["text/plain"]).text()).toBe(PATH);
  });

  it("does nothing when the picture cannot be had or the clipboard refuses", async () => {
    await copyShot(PATH, () => Promise.reject(new Error("gone")));
    expect(written).toHaveLength(1);
    await expect(written[0][0].parts["image/png"]).rejects.toThrow();
    (navigator.clipboard.write as ReturnType<typeof vi.fn>).mockRejectedValueOnce(new Error("denied"));
    await expect(copyShot(PATH, async () => url(2000))).resolves.toBeUndefined();
  });
});
