// Writes the .deb's copyright file (the machine-readable format Debian uses) to standard output:
// the program, then each outside package it carries: the agent adapter's (vendor/, without its
// optional packages) and the page's (ui/, built into the executable), with the licence and the
// authors their package.json files name.
// Usage: node deb-copyright.mjs <checkout> <year>
import fs from "node:fs";
import path from "node:path";

const [root, year] = process.argv.slice(2);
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
const who = (p) => {
  const a = p.author;
  const name = typeof a === "string" ? a.replace(/\s*[<(].*$/, "") : a?.name;
  return name && name.trim() ? name.trim() : `the ${p.name} authors`;
};
const licence = (p) => {
  const l = p.license ?? p.licenses;
  if (typeof l === "string") return l.startsWith("SEE LICENSE IN ") ? `LicenseRef-${p.name.replace(/[^A-Za-z0-9.-]+/g, "-").replace(/^-/, "")}\n See ${l.slice(15)} in the package's folder.` : l;
  if (Array.isArray(l)) return l.map((x) => x.type ?? x).join(" or ");
  if (l?.type) return l.type;
  return "UNKNOWN";
};
for (const [folder, keep, place] of [
  ["vendor", (v) => !v.optional, "opt/pellow-marsk/vendor"],
  ["ui", (v) => !v.dev, "opt/pellow-marsk/pellow-marsk (the page built into the program)"],
]) {
  const lock = JSON.parse(fs.readFileSync(path.join(root, folder, "package-lock.json"), "utf8"));
  const seen = new Set();
  for (const [p, v] of Object.entries(lock.packages ?? {})) {
    if (!p || !keep(v) || v.link) continue;
    let pkg;
    try {
      pkg = JSON.parse(fs.readFileSync(path.join(root, folder, p, "package.json"), "utf8"));
    } catch {
      pkg = { name: p.replace(/.*node_modules\//, ""), license: v.license };
    }
    const key = `${pkg.name}@${pkg.version}`;
    if (seen.has(key)) continue;
    seen.add(key);
    out.push("", `Files: ${folder === "vendor" ? `opt/pellow-marsk/vendor/${p}/*` : `${p}/*`}`);
    if (folder === "ui") out.push(`Comment: ${pkg.name} ${pkg.version ?? ""}, in ${place}`.trimEnd());
    out.push(`Copyright: ${who(pkg)}`, `License: ${licence(pkg)}`);
  }
}
process.stdout.write(out.join("\n") + "\n");
