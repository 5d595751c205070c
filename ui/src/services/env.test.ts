import { describe, expect, it } from "vitest";
import { execFileSync } from "node:child_process";
import { parseEnv, serialiseEnv, validKey, writable, type EnvRow } from "./env";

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

// The reference reader: python-dotenv, from Debian's packages (scripts/install.sh installs it).
// Each text is written to a file and read from it, without interpolation (the editor shows what
// is written, before any expansion).
function dotenvRead(texts: string[]): Array<Record<string, string | null>> {
  const script =
    "import json, os, sys, tempfile\nfrom dotenv import dotenv_values\n" +
    "out = []\n" +
    "for t in json.load(sys.stdin):\n" +
    "    fd, path = tempfile.mkstemp()\n" +
    "    with os.fdopen(fd, 'w', encoding='utf-8', newline='') as f: f.write(t)\n" +
    "    out.append(dict(dotenv_values(path, interpolate=False)))\n" +
    "    os.unlink(path)\n" +
    "print(json.dumps(out))\n";
  const out = execFileSync("/usr/bin/python3", ["-c", script], {
    input: JSON.stringify(texts),
    encoding: "utf8",
    stdio: ["pipe", "pipe", "pipe"],
  });
  return JSON.parse(out);
}

const onRows = (text: string) =>
  Object.fromEntries(
    parseEnv(text)
      .filter((r) => !r.off)
      .map((r) => [r.key, r.value]),
  );

describe("environment files against a dotenv reader", () => {
  const files: Array<[string, string]> = [
    ["a quoted value over two lines", 'MULTI="line1\nline2"\nAFTER=1\n'],
    ["escapes in double quotes", 'NL="line1\\nline2"\nTAB="a\\tb"\nQ="say \\"hi\\""\nB="C:\\\\tmp"\nODD="\\x41\\d"\n'],
    ["single quotes keep backslashes but \\' and \\\\", "S='a\\nb'\nT='it\\'s'\nU='x\\\\y'\nM='one\ntwo'\n"],
    ["a comment after a value", 'TRAIL="x" # note\nBARE=v # note\nHASH=a#b\nSPACED = "y"\t#c\n'],
    ["export, spaces and empty values", "export E=1\n  LEAD=2\nEMPTY=\nEMPTYQ=''\nD=\"\"\n"],
    ["an open quote is skipped alone", 'OPEN="never closed\nNEXT=ok\n'],
    ["text after a closing quote", 'JUNK="x" y\nFINE=1\n'],
    ["a multi-line value with a comment and CRLF", 'K="a\r\nb" # c\r\nZ=z\r\n'],
  ];

  it("reads what the reader reads", () => {
    const read = dotenvRead(files.map(([, t]) => t));
    files.forEach(([name, text], i) => {
      const theirs = Object.fromEntries(Object.entries(read[i]).filter(([, v]) => v !== null));
      expect(onRows(text), name).toEqual(theirs);
    });
  });

  it("every value edited is read back by the reader as edited, the rest untouched", () => {
    const edited = files.map(([, text]) =>
      serialiseEnv(
        text,
        parseEnv(text).map((r) => ({ ...r, value: r.value + "!" })),
      ),
    );
    const untouched = files.map(([, text]) => serialiseEnv(text, parseEnv(text)));
    const read = dotenvRead([...edited, ...untouched]);
    files.forEach(([name, text], i) => {
      const want = Object.fromEntries(Object.entries(onRows(text)).map(([k, v]) => [k, v + "!"]));
      expect(read[i], name).toMatchObject(want);
      expect(onRows(edited[i]), name).toEqual(want);
      expect(read[files.length + i], name).toEqual(dotenvRead([text])[0]);
    });
    // The comment after the value stays a comment, and the multi-line value keeps its lines.
    expect(edited[3]).toContain('TRAIL="x!" # note\n');
    expect(edited[0]).toBe('MULTI="line1\nline2!"\nAFTER=1!\n');
    expect(edited[1]).toContain('NL="line1\\nline2!"\n');
  });

  it("any value is written so that the reader reads it back, wherever it goes", () => {
    const values = [
      'say "hi"',
      "back\\slash \\n",
      "line1\nline2",
      "cr\rlf",
      "tab\there",
      "x # not a comment",
      "'single'",
      "trailing\\",
      "${NOT_EXPANDED} $HOME",
      "clé ünïcødé ✓",
      "",
    ];
    const saved: string[] = [];
    for (const value of values)
      for (const text of ["K=old\n", 'K="old" # c\n', "K='a\nb'\n", "# K=old\n", ""]) {
        const rows = text ? parseEnv(text).map((r) => ({ ...r, value })) : [{ key: "K", value, at: -1, off: false }];
        expect(writable(text, rows[0])).toBe(true);
        const out = serialiseEnv(text, rows);
        expect(parseEnv(out)[0].value, JSON.stringify([value, text, out])).toBe(value);
        if (!rows[0].off) saved.push(out);
      }
    const read = dotenvRead(saved);
    saved.forEach((out, i) => expect(read[i].K, JSON.stringify(out)).toBe(values[Math.floor(i / 4)]));
  });
});
