// Writes the packages' copyright file (the machine-readable format Debian uses; the tarball carries
// the same file) to standard output: the program, then each outside package it carries, and no
// other: the agent adapter's, as the package's vendor/ folder holds them, and the page's, as the
// page's build lists those its bundle took in (ui/dist/bundled-packages.txt). Each stanza's
// holders are the copyright lines of the package's own licence file (its package.json's author
// only where the file has none), and its licence comes with its text: the package's licence file,
// or the reference to Debian's copy of a licence that /usr/share/common-licenses holds.
// Usage: node deb-copyright.mjs <checkout> <year> <the package's vendor folder>
import fs from "node:fs";
import path from "node:path";

const [root, year, packagedVendor] = process.argv.slice(2);
const bundledList = path.join(root, "ui", "dist", "bundled-packages.txt");
if (!packagedVendor || !fs.existsSync(bundledList)) {
  console.error(`deb-copyright: needs the package's vendor folder and ${bundledList} (the page's build writes it)`);
  process.exit(1);
}
const bundled = new Set(fs.readFileSync(bundledList, "utf8").split("\n").filter(Boolean));
const out = [
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/",
  "Upstream-Name: pellow-marsk",
  "Source: https://github.com/pellow-marsk/pellow-marsk",
  "",
  "Files: *",
  `Copyright: ${year} pellowmarsk`,
  "License: LicenseRef-proprietary",
  " All rights reserved. The outside packages below keep their own licences.",
];

// Licences Debian ships the text of: the stanza refers to it.
const common = {
  "Apache-2.0": ["Apache-2.0", "the Apache License, Version 2.0"],
  "MPL-2.0": ["MPL-2.0", "the Mozilla Public License, Version 2.0"],
  "CC0-1.0": ["CC0-1.0", "the Creative Commons CC0 1.0 Universal licence"],
  "GPL-2.0": ["GPL-2", "the GNU General Public License, version 2"],
  "GPL-3.0": ["GPL-3", "the GNU General Public License, version 3"],
  "LGPL-2.1": ["LGPL-2.1", "the GNU Lesser General Public License, version 2.1"],
  "LGPL-3.0": ["LGPL-3", "the GNU Lesser General Public License, version 3"],
};
const licenceFiles = (dir) => {
  let names = [];
  try {
    names = fs.readdirSync(dir);
  } catch {
    return [];
  }
  const rank = (n) => (/^licen[cs]e/i.test(n) ? 0 : /^copying/i.test(n) ? 1 : /^notice/i.test(n) ? 2 : 9);
  return names
    .filter((n) => rank(n) < 9 && fs.statSync(path.join(dir, n)).isFile())
    .sort((a, b) => rank(a) - rank(b) || a.length - b.length || a.localeCompare(b));
};
// The copyright lines of a licence text, without the "Copyright (c)" words; templates left in a
// licence's appendix ("[yyyy] [name of copyright owner]") and the licence's own wording are not
// holders.
const holdersIn = (text) => {
  const found = [];
  for (const raw of text.split(/\r?\n/)) {
    const m = raw.match(/^[\s#*>-]*(copyright\b|\(c\)|©)\s*(?:\(c\)|©)?\s*(.*)$/i);
    if (!m) continue;
    // A bare "(c)" opens a holder only before its year: elsewhere it numbers a clause (the Apache
    // licence's "(c) You must retain, …").
    if (m[1].toLowerCase() === "(c)" && !/^\d/.test(m[2])) continue;
    const rest = m[2].replace(/\s+/g, " ").replace(/[.,;:]$/, "").trim();
    if (!rest || !/[A-Za-z0-9]/.test(rest)) continue;
    if (/[[{<](yyyy|year|name|owner|fullname)/i.test(rest)) continue;
    if (/^(notice|holders?|owners?|and\b|law|license|licence|statement|\(c\)$)/i.test(rest)) continue;
    if (/\b(holders? (and|be|or)|permission notice|shall be included)\b/i.test(rest)) continue;
    if (!found.includes(rest)) found.push(rest);
  }
  return found;
};
const author = (p) => {
  const a = p.author;
  const name = typeof a === "string" ? a.replace(/\s*[<(].*$/, "") : a?.name;
  return name && name.trim() ? name.trim() : null;
};
const licenceName = (p) => {
  const l = p.license ?? p.licenses;
  if (typeof l === "string")
    return l.startsWith("SEE LICENSE IN ") ? `LicenseRef-${p.name.replace(/[^A-Za-z0-9.-]+/g, "-").replace(/^-/, "")}` : l;
  if (Array.isArray(l)) return l.map((x) => x.type ?? x).join(" or ");
  if (l?.type) return l.type;
  return "UNKNOWN";
};
// A text as a field's continuation lines: each line indented, an empty one as " .".
const body = (text) =>
  text
    .replace(/\r\n?/g, "\n")
    .replace(/\t/g, "    ")
    .split("\n")
    .map((l) => l.trimEnd())
    .join("\n")
    .replace(/^\n+|\n+$/g, "")
    .split("\n")
    .map((l) => (l === "" ? " ." : ` ${l}`));

// The text of a licence as another package carries it, without that package's copyright lines:
// for a package that names the licence but ships no text of it.
const generic = {};
const withoutHolders = (text) =>
  text
    .split(/\r?\n/)
    .filter((l) => !/^[\s#*>-]*(?:copyright\b|\(c\)|©)/i.test(l) && !/^\s*(the )?mit license\s*(\(mit\))?\s*$/i.test(l))
    .join("\n");
const stanzas = [];
for (const [folder, keep] of [
  ["vendor", (v, p) => !v.optional && fs.existsSync(path.join(packagedVendor, p, "package.json"))],
  ["ui", (v, p) => bundled.has(p)],
]) {
  const lock = JSON.parse(fs.readFileSync(path.join(root, folder, "package-lock.json"), "utf8"));
  const seen = new Set();
  for (const [p, v] of Object.entries(lock.packages ?? {})) {
    if (!p || !keep(v, p) || v.link) continue;
    const dir = path.join(root, folder, p);
    let pkg;
    try {
      pkg = JSON.parse(fs.readFileSync(path.join(dir, "package.json"), "utf8"));
    } catch {
      // Not installed here: an optional package of another platform, carried by no build.
      continue;
    }
    const key = `${pkg.name}@${pkg.version}`;
    if (seen.has(key)) continue;
    seen.add(key);
    const files = licenceFiles(dir);
    const texts = files.map((f) => fs.readFileSync(path.join(dir, f), "utf8"));
    let holders = texts.flatMap(holdersIn).filter((h, i, all) => all.indexOf(h) === i);
    const comment = [];
    // A licence that gives only the year: the holder is the package's author.
    if (holders.some((h) => !/[A-Za-z]/.test(h))) {
      const a = author(pkg) ?? `the authors of ${pkg.name}`;
      holders = holders.map((h) => (/[A-Za-z]/.test(h) ? h : `${h} ${a}`));
      comment.push(`${files[0]} names the year alone; the holder is the package's author.`);
    }
    if (holders.length === 0) {
      const a = author(pkg);
      holders = [a ?? `the authors of ${pkg.name}`];
      comment.push(
        files.length ? `${files[0]} names no holder; ${a ? "the holder is the package's author" : "the package names no author"}.` : "The package ships no licence file.",
      );
    }
    const name = licenceName(pkg);
    out.push("", `Files: ${folder === "vendor" ? `opt/pellow-marsk/vendor/${p}/*` : `${p}/*`}`);
    out.push(`Copyright: ${holders[0]}`, ...holders.slice(1).map((h) => ` ${h}`));
    out.push(`License: ${name}`);
    const ref = common[name];
    if (ref) {
      out.push(` On Debian systems, the full text of ${ref[1]} is in /usr/share/common-licenses/${ref[0]}.`);
      // A NOTICE file goes with the licence's text wherever the package is carried.
      const notice = files.find((f) => /^notice/i.test(f));
      if (notice) out.push(" .", ` ${notice}:`, " .", ...body(fs.readFileSync(path.join(dir, notice), "utf8")));
    } else if (texts.length) {
      const main = files.filter((f) => !/^notice/i.test(f));
      const text = main.map((f) => fs.readFileSync(path.join(dir, f), "utf8")).join("\n\n") || texts.join("\n\n");
      if (!generic[name] && holdersIn(text).length) generic[name] = withoutHolders(text);
      out.push(...body(text));
    } else {
      // Filled in once every package has been read.
      const at = out.length;
      out.push("");
      stanzas.push(() => {
        out[at] = generic[name]
          ? body(generic[name]).join("\n")
          : ` The package names its licence ${name} but ships no text of it; see ${pkg.homepage ?? pkg.repository?.url ?? pkg.name}.`;
      });
      comment.push(`The licence's text is the one the other ${name} packages here carry.`);
    }
    const where = folder === "vendor" ? "the agent adapter, in opt/pellow-marsk/vendor" : "the page, built into opt/pellow-marsk/pellow-marsk";
    out.push(`Comment: ${pkg.name} ${pkg.version ?? ""} (${where})${comment.length ? ". " + comment.join(" ") : ""}`.replace(/ +\(/, " ("));
  }
}
for (const fill of stanzas) fill();
process.stdout.write(out.join("\n") + "\n");
