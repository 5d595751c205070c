import { describe, expect, it } from "vitest";
import { execFileSync } from "node:child_process";
import { dotenvValues, parseEnv, refusedRows, serialiseEnv, skippedLines, validKey, writable, type EnvRow } from "./env";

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

describe("saves checked on the whole file, as a dotenv reader reads it", () => {
  const set = (key: string, value: string) => (r: EnvRow[]) => r.map((x) => (x.key === key ? { ...x, value } : x));
  // [what, file, edit, the refused row and why (none: every variable reads back as written)]
  const cases: Array<[string, string, (r: EnvRow[]) => EnvRow[], [string, string]?]> = [
    [
      "a quoted path given a final backslash, a quoted value after it",
      'OUT_DIR="C:\\build"\nNAME="my app"\n',
      set("OUT_DIR", "C:\\build\\"),
    ],
    ["a final backslash with a space in the value", 'P="a b"\nN="x"\n', set("P", "C:\\my dir\\")],
    ["a final backslash after a comment-bearing value", 'K="old" # note\nZ="z"\n', set("K", "x\\")],
    ["a final backslash in single quotes", "K='a'\nZ='z'\n", set("K", "a\\")],
    ["a lone backslash", 'K="v"\nZ="z"\n', set("K", "\\")],
    ["two final backslashes", 'K="v"\nZ="z"\n', set("K", "a\\\\")],
    ["a final backslash in single quotes, no later quote", 'K="v"\nZ="z"\n', set("K", " lead\\")],
    // With quotes of both kinds after it, no quoting can hold a final backslash.
    ["a final backslash and a leading space", 'K="v"\nZ=\'z\'\nY="y"\n', set("K", " lead\\"), ["K", "backslash"]],
    ["a final backslash and a leading quote", 'K="v"\nZ=\'z\'\nY="y"\n', set("K", '"quoted\\'), ["K", "backslash"]],
    ["a final backslash on a value over two lines", 'K="v"\nZ=\'z\'\nY="y"\n', set("K", "a\nb\\"), ["K", "backslash"]],
    ["quotes of both kinds", 'K="v"\nZ="z"\n', set("K", `say "it's"`)],
    ["a hash after a space", "K=v\nZ=z\n", set("K", "a #b")],
    ["a hash first", "K=v\n", set("K", "#start")],
    ["spaces around", "K=v\nZ=z\n", set("K", "  spaced  ")],
    ["a tab and a carriage return", "K=v\nZ=z\n", set("K", "a\tb\rc")],
    ["escapes that must stay letters", 'K="v"\nZ="z"\n', set("K", "back\\slash \\n \\t")],
    ["an interpolation left as written", "K=v\n", set("K", "${HOME}/x $USER")],
    ["unicode", "K=v\n", set("K", "clé ünïcødé ✓ 日本")],
    ["an empty value", 'K="v"\nZ="z"\n', set("K", "")],
    ["export kept", 'export A="x"\nB=2\n', set("A", "y z")],
    ["a multi-line value edited keeps its lines", 'M="one\ntwo"\nZ=z\n', set("M", "one\ntwo\nthree")],
    ["CRLF and no final line end", "A=1\r\nB=2", set("A", "x")],
    ["duplicates: the last one is read", "A=1\nA=2\n", (r) => r.map((x) => (x.at === 1 ? { ...x, value: "last" } : x))],
    ["a row turned off is no variable", "A=1\nB=2\n", (r) => r.map((x) => (x.key === "A" ? { ...x, off: true } : x))],
    ["a row added after a skipped open quote", 'BAD="open\nA=1\n', (r) => [...r, { key: "B", value: "two", at: -1, off: false }]],
    // Its quote would close the open one, which would take both: refused, with nothing written.
    [
      "a quote added after a skipped open quote",
      'BAD="open\nA=1\n',
      (r) => [...r, { key: "B", value: 'x "y', at: -1, off: false }],
      ["B", "lost"],
    ],
    ["a row added to a file with no line end", "A=1", (r) => [...r, { key: "B", value: "two words", at: -1, off: false }]],
    ["a line without =, kept", "LONELY\nA=1\n", set("A", "2")],
    ["a quoted key, kept", "'odd key'=1\nA=1\n", set("A", "it's")],
  ];

  it("writes every variable so that the reader reads it back, or refuses the one that cannot be", () => {
    const written = cases.map(([, text, edit]) => {
      const rows = edit(parseEnv(text));
      return { rows, out: serialiseEnv(text, rows), refused: refusedRows(text, rows) };
    });
    const read = dotenvRead(written.map((w) => w.out));
    cases.forEach(([name, text, , refusal], i) => {
      const { rows, out, refused } = written[i];
      if (refusal) {
        const [key, why] = refusal;
        expect(
          [...refused].map(([k, v]) => [rows[k].key, v]),
          name,
        ).toEqual([[key, why]]);
        return;
      }
      expect(refused.size, name).toBe(0);
      const want = new Map<string, string>();
      for (const r of rows) if (!r.off) want.set(r.key, r.value);
      for (const r of rows) if (r.off && !want.has(r.key)) expect(read[i], `${name}: ${JSON.stringify(out)}`).not.toHaveProperty(r.key);
      expect(read[i], `${name}: ${JSON.stringify(out)}`).toMatchObject(Object.fromEntries(want));
      // What the editor reads from it is what the reader reads, and the lines it kept are there.
      expect(onRows(out), name).toEqual(Object.fromEntries([...dotenvValues(out)].filter(([k]) => validKey(k))));
      for (const line of text.split(/\r?\n/).filter((l) => /^(LONELY|'odd key')/.test(l))) expect(out, name).toContain(line);
    });
  });

  it.each<[string, string, string[], Array<[number, number, boolean]>]>([
    ["a broken line takes the text its quote ran over", 'A="x\nB=2" junk\nC=3\n', ["C"], [[0, 1, true]]],
    ["an open quote takes its own line only", 'OPEN="never\nNEXT=ok\n', ["NEXT"], [[0, 0, true]]],
    ["a name without a value", "LONELY\nA=1\n", ["A"], [[0, 0, true]]],
    ["a variable the rows cannot show", "'odd key'=1\nA=1\n", ["A"], [[0, 0, false]]],
    ["text after a closing quote", 'JUNK="x" y\nFINE=1\n', ["FINE"], [[0, 0, true]]],
  ])("%s: the rows are the reader's, and the lines it skips are named", (_, text, keys, skipped) => {
    expect(parseEnv(text).map((r) => r.key)).toEqual(keys);
    expect(Object.keys(dotenvRead([text])[0]).filter((k) => dotenvRead([text])[0][k] !== null && validKey(k))).toEqual(keys);
    expect(skippedLines(text).map((x) => [x.line, x.end, x.unread])).toEqual(skipped);
  });
});
