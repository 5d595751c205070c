import { describe, expect, it } from "vitest";
import { colourValue, highlight, onLight, palette, plainText, readLine } from "./ansi";

const E = "\x1b";

describe("reading ANSI escapes", () => {
  it.each([
    ["38;5;196", { fg: "#ff0000" }],
    ["38;5;244", { fg: "#808080" }],
    ["38;5;300", {}],
    ["38;2;300;0;16", { fg: "#ff0010" }],
    ["38;5;9", { fg: "brightRed" }],
    ["48;5;16", { fg: "red", bg: "#000000" }],
    ["1;?;31", { bold: true, fg: "red" }],
  ])("the colour sequence %s, after red", (params, style) => {
    expect(readLine(`${E}[31m${E}[${params}mA`)).toEqual([{ text: "A", style }]);
  });

  it("reads attributes and their resets", () => {
    expect(readLine(`${E}[1;31mA${E}[22mB${E}[mC`)).toEqual([
      { text: "A", style: { bold: true, fg: "red" } },
      { text: "B", style: { fg: "red" } },
      { text: "C", style: {} },
    ]);
  });

  it.each([
    [`${E}[31mab${E}[2Kcd${E}[1Aef`, [{ text: "abcdef", style: { fg: "red" } }]],
    [`${E}]0;t\x07Hello`, [{ text: "Hello", style: {} }]],
    [`${E}]8;;http://x${E}\\link`, [{ text: "link", style: {} }]],
    [`tail${E}`, [{ text: "tail", style: {} }]],
    [`tail${E}[31`, [{ text: "tail", style: {} }]],
    [`a${E}=b`, [{ text: "ab", style: {} }]],
    [`${E}[31m${E}[0m${E}[K`, []],
  ])("drops other sequences: %j", (line, segments) => {
    expect(readLine(line)).toEqual(segments);
  });

  it("gives the plain text and the theme variable of a colour", () => {
    expect(plainText(`${E}[1;32mok${E}[0m: 3 files`)).toBe("ok: 3 files");
    expect(colourValue("brightRed")).toBe("var(--ansi-bright-red)");
    expect(colourValue("#ff0010")).toBe("#ff0010");
  });
});

const marks = (text: string) => highlight(text).filter((p) => typeof p !== "string");

describe("the highlighter", () => {
  it.each([
    [
      "Compiled 3 files in 1.2 s",
      [
        { mark: "ok", text: "Compiled" },
        { mark: "num", text: "1.2 s" },
      ],
    ],
    ["at src/main.rs:12:5 here", [{ mark: "path", text: "src/main.rs:12:5" }]],
    ["ÉCHEC du test", [{ mark: "bad", text: "ÉCHEC" }]],
    ["terrors and okay", []],
    ["took 340ms", [{ mark: "num", text: "340ms" }]],
    ["run `npm ci` first", [{ mark: "code", text: "`npm ci`" }]],
    ["see package.json", [{ mark: "path", text: "package.json" }]],
    [
      "✓ 12 passed, ⚠ 1 deprecated ✗",
      [
        { mark: "ok", text: "✓" },
        { mark: "ok", text: "passed" },
        { mark: "warn", text: "⚠" },
        { mark: "warn", text: "deprecated" },
        { mark: "bad", text: "✗" },
      ],
    ],
    [
      "C:\\work\\app.exe failed",
      [
        { mark: "path", text: "C:\\work\\app.exe" },
        { mark: "bad", text: "failed" },
      ],
    ],
    [
      "wrote 12 kB, 99%",
      [
        { mark: "num", text: "12 kB" },
        { mark: "num", text: "99%" },
      ],
    ],
  ])("%s", (text, expected) => {
    expect(marks(text)).toEqual(expected);
  });

  it("keeps the text whole around the marks", () => {
    const pieces = highlight("x error y");
    expect(pieces).toEqual(["x ", { mark: "bad", text: "error" }, " y"]);
    expect(highlight("nothing here")).toEqual(["nothing here"]);
  });
});

describe("palette colours in the light theme", () => {
  const lum = (hex: string) =>
    [1, 3, 5]
      .map((i) => parseInt(hex.slice(i, i + 2), 16) / 255)
      .map((c) => (c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4))
      .reduce((sum, c, i) => sum + c * [0.2126, 0.7152, 0.0722][i], 0);
  const onWhite = (hex: string) => 1.05 / (lum(hex) + 0.05);

  it.each([226, 46, 51, 214, 255, 231, 159])("colour %i of the 256 is darkened until it reads on white", (n) => {
    const own = palette(n)!;
    const drawn = onLight(own);
    expect(onWhite(own)).toBeLessThan(4.5);
    expect(onWhite(drawn)).toBeGreaterThanOrEqual(4.5);
    expect(onWhite(drawn)).toBeLessThan(7); // no darker than it needs: its hue still shows
  });

  it("keeps the hue, and a colour that reads already", () => {
    expect(onLight("#ffff00")).toMatch(/^#([0-9a-f]{2})\1(00)$/);
    for (const hex of ["#000080", "#5f0000", "#303030"]) expect(onLight(hex)).toBe(hex);
  });
});
