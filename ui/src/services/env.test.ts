import { describe, expect, it } from "vitest";
import { parseEnv, serialiseEnv, validKey, type EnvRow } from "./env";

const edit = (text: string, fn: (rows: EnvRow[]) => EnvRow[]) => serialiseEnv(text, fn(parseEnv(text)));
const CRLF = "FOO=bar\r\n# BAZ=1\r\nexport KEY='a b'\r\n";

describe("environment files", () => {
  it("reads variables, commented ones included, and nothing else", () => {
    expect(parseEnv(CRLF + "# note: a=b\n\n  # spaced = 'q'\nnot a line\n")).toEqual([
      { key: "FOO", value: "bar", at: 0, off: false },
      { key: "BAZ", value: "1", at: 1, off: true },
      { key: "KEY", value: "a b", at: 2, off: false },
      { key: "spaced", value: "q", at: 5, off: true },
    ]);
  });

  it.each<[string, string, (rows: EnvRow[]) => EnvRow[], string]>([
    [
      "one changed value, CRLF saved as LF",
      CRLF,
      (r) => r.map((x) => (x.key === "FOO" ? { ...x, value: "x y" } : x)),
      "FOO=\"x y\"\n# BAZ=1\nexport KEY='a b'\n",
    ],
    ["an added empty value after a blank line", "A=1", (r) => [...r, { key: "NEW", value: "", at: -1, off: false }], 'A=1\n\nNEW=""\n'],
    ["an added row after a final line end", "A=1\n", (r) => [...r, { key: "B", value: "two", at: -1, off: false }], "A=1\n\nB=two\n"],
    ["untouched spaces around =", "A = 1\n", (r) => r, "A= 1\n"],
    [
      "a renamed key keeps its line and value text",
      "# c\nOLD= 'v'\nZ=2\n",
      (r) => r.map((x) => (x.key === "OLD" ? { ...x, key: "NEW" } : x)),
      "# c\nNEW= 'v'\nZ=2\n",
    ],
    ["a removed row takes only its line", "# c\nA=1\n\nB=2\n", (r) => r.filter((x) => x.key !== "A"), "# c\n\nB=2\n"],
    ["a changed single-quoted value goes double-quoted", "K='a'\n", (r) => r.map((x) => ({ ...x, value: "b" })), 'K="b"\n'],
    ["quotes and backslashes escaped", "", () => [{ key: "Q", value: 'say "hi" \\o/', at: -1, off: false }], 'Q="say \\"hi\\" \\\\o/"\n'],
    [
      "an invalid added key is left out",
      "A=1\n",
      (r) => [...r, { key: "", value: "x", at: -1, off: false }, { key: "2B", value: "x", at: -1, off: false }],
      "A=1\n",
    ],
    [
      "an existing row renamed to an invalid key keeps its line",
      "A=1\n",
      (r) => r.map((x) => ({ ...x, key: "not valid", value: "9" })),
      "A=1\n",
    ],
    ["commenting out a row", "A=1\n", (r) => r.map((x) => ({ ...x, off: true })), "# A=1\n"],
  ])("%s", (_, text, fn, saved) => {
    expect(edit(text, fn)).toBe(saved);
  });

  it("the raw view and back give the same rows", () => {
    const text = '  #X  =  1\r\nexport Y="two words"\n# note: a=b\nZ=\n';
    const raw = serialiseEnv(text, parseEnv(text));
    expect(raw).toBe('  # X=  1\nexport Y="two words"\n# note: a=b\nZ=\n');
    expect(parseEnv(raw)).toEqual(parseEnv(text));
  });

  it("an escaped double-quoted value reads unescaped and saves as it was read", () => {
    const text = 'GREETING="say \\"hi\\""\nPATHS="C:\\\\tmp"\n';
    expect(parseEnv(text).map((r) => r.value)).toEqual(['say "hi"', "C:\\tmp"]);
    // Saved again and again (a value edited and edited back is requoted): nothing grows.
    let saved = text;
    for (let i = 0; i < 3; i++) saved = edit(saved, (r) => r.map((x) => ({ ...x, value: x.value + "!" })));
    expect(parseEnv(saved).map((r) => r.value)).toEqual(['say "hi"!!!', "C:\\tmp!!!"]);
  });

  it.each(['say "hi"', "back\\slash \\n", "a=b=c", "x # not a comment", "clé ünïcødé ✓", "'single'", "trailing\\", ""])(
    "the value %j goes through a save byte for byte",
    (value) => {
      const saved = edit("K=old\r\n", (r) => r.map((x) => ({ ...x, value })));
      expect(parseEnv(saved)[0].value).toBe(value);
      expect(parseEnv(serialiseEnv(saved, parseEnv(saved)))[0].value).toBe(value);
    },
  );

  it("tells the keys a file can hold", () => {
    expect(["A", "_x", "KEY_2"].every(validKey)).toBe(true);
    expect(["", "CLÉ", "SINGLE-RENAMED", "2B", "A B"].some(validKey)).toBe(false);
  });
});
