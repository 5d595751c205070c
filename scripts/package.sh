#!/usr/bin/env bash
# Makes the program's packages in dist/ (or PM_DIST) from a finished build: build/, after
# scripts/build.sh, or the folder PM_PACKAGE_BUILD names:
#   pellow-marsk-<version>-linux-<arch>.tar.gz  an installed tree, pellow-marsk-<version>/:
#       lib/pellow-marsk/   the executable and vendor/ (the agent adapter)
#       bin/pellow-marsk    a link to it
#       share/              the icons (hicolor), the desktop entry, the metainfo, the copyright
#                           file (doc/pellow-marsk/copyright: every outside package carried)
#       install-user.sh     installs the tree for one user under ~/.local
#   pellow-marsk_<version>_<arch>.deb  the same tree in /opt/pellow-marsk, /usr/bin and /usr/share,
#       depending on the Debian packages of the libraries the executable links.
# The adapter goes without its optional platform packages (they carry the agent's own program, and
# pellow-marsk runs the one installed on the machine) and without its packages' development files.
# The tarball is also the update package: signed, it is what the program's updater downloads,
# unpacks and installs with the install-user.sh it carries.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${PM_PACKAGE_BUILD:-$root/build}
dist=${PM_DIST:-$root/dist}
identity=$build/generated/identity.hpp
share=$build/desktop/share
if [ ! -x "$build/pellow-marsk" ] || [ ! -f "$identity" ] || [ ! -d "$share" ]; then
  echo "package: no finished build in $build; run scripts/build.sh first" >&2
  exit 1
fi
if [ ! -f "$root/vendor/node_modules/.installed-lock" ]; then
  echo "package: the agent adapter is not installed in vendor/; run scripts/install.sh first" >&2
  exit 1
fi
# One packaging of a build at a time: two at once would build the same targets in the same folder.
exec 9>"$build/.package.lock"
flock 9
# The program as packages carry it (cmake/package.cmake: without the checkout's adapter folder)
# and the desktop files, as the sources are now.
program=pellow-marsk-packaged
grep -q '^PM_ADAPTER_DEV_BASE:STRING=$' "$build/CMakeCache.txt" && program=pellow-marsk
cmake --build "$build" -j"$(($(nproc) < 8 ? $(nproc) : 8))" --target "$program" pm_desktop_files >/dev/null
field() { sed -nE "s/.*$1 = \"(.*)\";/\\1/p" "$identity"; }
version=$(field kVersion)
identifier=$(field kIdentifier)
arch=$(uname -m)
debarch=$(dpkg --print-architecture)
name=pellow-marsk-$version
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The installed tree.
tree=$work/$name
lib=$tree/lib/pellow-marsk
mkdir -p "$lib" "$tree/bin" "$tree/share"
strip --strip-unneeded --remove-section=.comment --remove-section=.note -o "$lib/pellow-marsk" "$build/$program"
chmod 0755 "$lib/pellow-marsk"
ln -s ../lib/pellow-marsk/pellow-marsk "$tree/bin/pellow-marsk"
cp -r "$share/icons" "$share/applications" "$share/metainfo" "$tree/share/"
install -m 0755 "$root/scripts/install-user.sh" "$tree/install-user.sh"

# The adapter: what `npm ci --omit=optional` would install, copied from vendor/ without a
# registry: every package the lock marks optional is left out.
mkdir -p "$lib/vendor"
cp "$root/vendor/package.json" "$root/vendor/package-lock.json" "$lib/vendor/"
node -e '
  const lock = require(process.argv[1]);
  for (const [p, v] of Object.entries(lock.packages || {})) if (p && v.optional) console.log(p);
' "$root/vendor/package-lock.json" >"$work/optional"
# The packages' own development files (linter and editor settings, CI folders, publish ignore lists,
# TypeScript project files) go too: nothing runs them.
cat >"$work/development" <<'DEVELOPMENT'
.eslintrc
.eslintrc.*
eslint.config.*
.eslintignore
.npmignore
.gitignore
.gitattributes
.github
.editorconfig
.prettierrc
.prettierrc.*
.prettierignore
.nycrc
.nycrc.*
.travis.yml
.jshintrc
.babelrc
.taprc
.airtap.yml
tsconfig.json
tsconfig.*.json
DEVELOPMENT
(cd "$root/vendor" && tar -cf - --exclude-from="$work/optional" --exclude-from="$work/development" \
  --exclude=node_modules/.installed-lock --exclude=node_modules/.package-lock.json node_modules) |
  tar -xf - -C "$lib/vendor"
before=$(du -sb "$root/vendor/node_modules" | cut -f1)
copied=$(du -sb "$lib/vendor/node_modules" | cut -f1)
# What the packages publish for their developers and nothing loads at run time: TypeScript sources
# and typings (Node runs JavaScript only), source maps (read by debuggers alone), test folders and
# documentation. Licence and notice files stay.
find "$lib/vendor/node_modules" -type f \( -name '*.ts' -o -name '*.mts' -o -name '*.cts' -o -name '*.map' \) -delete
find "$lib/vendor/node_modules" -type d \( -name test -o -name tests -o -name __tests__ \) -prune -exec rm -rf {} +
# A package whose licence is "SEE LICENSE IN <file>" keeps that file whatever its name.
node -e '
  const fs = require("fs"), path = require("path");
  const lock = require(process.argv[1]);
  for (const p of Object.keys(lock.packages || {})) {
    const file = path.join(process.argv[2], p, "package.json");
    if (!p || !fs.existsSync(file)) continue;
    const l = JSON.parse(fs.readFileSync(file, "utf8")).license;
    if (typeof l === "string" && l.startsWith("SEE LICENSE IN ")) console.log(path.join(process.argv[2], p, l.slice(15)));
  }
' "$root/vendor/package-lock.json" "$lib/vendor" >"$work/licence-files"
find "$lib/vendor/node_modules" -type f \( -iname '*.md' -o -iname '*.markdown' \) \
  ! -iname 'licen[cs]e*' ! -iname 'copying*' ! -iname 'notice*' -print |
  { grep -vxFf "$work/licence-files" || true; } | tr '\n' '\0' | xargs -0r rm -f
# Folders that held only such files go too.
find "$lib/vendor/node_modules" -mindepth 1 -type d -empty -delete
after=$(du -sb "$lib/vendor/node_modules" | cut -f1)
# The copyright file (the program's, then each outside package's licence, for the packages this
# tree carries), dated by the release: both packages carry it, in share/doc.
release_date=$(sed -nE 's/.*<release version="[^"]*" date="([^"]*)".*/\1/p' "$share/metainfo/$identifier.metainfo.xml")
if [ -z "$release_date" ] || ! date -d "$release_date" >/dev/null 2>&1; then
  echo "package: the metainfo has no release date" >&2
  exit 1
fi
when="$release_date 12:00:00 UTC"
mkdir -p "$tree/share/doc/pellow-marsk"
node "$root/scripts/lib/deb-copyright.mjs" "$root" "$(date -d "$when" +%Y)" "$lib/vendor" >"$tree/share/doc/pellow-marsk/copyright"
chmod -R u+rwX,go+rX,go-w "$tree"

mkdir -p "$work/out"
tarball=$work/out/$name-linux-$arch.tar.gz
tar -C "$work" --owner=0 --group=0 --numeric-owner --sort=name -czf "$tarball" "$name"

# The .deb: the same tree placed where Debian keeps programs of their own.
deb=$work/deb
mkdir -p "$deb/opt" "$deb/usr/bin" "$deb/DEBIAN"
cp -a "$lib" "$deb/opt/pellow-marsk"
# The updater refuses a copy that holds this file: dpkg owns it, and apt updates it.
printf 'This copy of pellow-marsk was installed by dpkg; the package manager updates it.\n' \
  >"$deb/opt/pellow-marsk/package-managed"
ln -s /opt/pellow-marsk/pellow-marsk "$deb/usr/bin/pellow-marsk"
cp -a "$tree/share" "$deb/usr/share"
# The changelog and the manual page Debian expects of every package (the copyright file came with
# share/), the changelog dated as the metainfo's release.
doc=$deb/usr/share/doc/pellow-marsk
mkdir -p "$doc" "$deb/usr/share/man/man1"
printf 'pellow-marsk (%s) stable; urgency=medium\n\n  * Release %s.\n\n -- pellowmarsk <packages@pellowmarsk.org>  %s\n' \
  "$version" "$version" "$(date -R -d "$when")" | gzip -9n >"$doc/changelog.gz"
sed -e "s/@VERSION@/$version/" -e "s/@IDENTIFIER@/$identifier/" "$root/config/desktop/pellow-marsk.1" | gzip -9n >"$deb/usr/share/man/man1/pellow-marsk.1.gz"
# What lintian says of any such package, and why it holds here.
mkdir -p "$deb/usr/share/lintian/overrides"
cat >"$deb/usr/share/lintian/overrides/pellow-marsk" <<'OVERRIDES'
# Not a package of the distribution: an add-on program keeps its own folder under /opt.
pellow-marsk: dir-or-file-in-opt
# The adapter's scripts run on Node 20 or later, which Debian 12's nodejs (18) is not: the program
# checks for a suitable Node at its first start instead.
pellow-marsk: missing-dep-for-interpreter node (does not satisfy nodejs:any) [opt/pellow-marsk/vendor/node_modules/*]
# The adapter's packages as published: modules that start with "#!" but are loaded by Node, never run
# by themselves.
pellow-marsk: script-not-executable [opt/pellow-marsk/vendor/node_modules/*]
OVERRIDES
# dpkg records /opt as this package's too and would remove it with the package when empty; Debian's
# base system makes /opt, so the removal puts it back (under DPKG_ROOT when dpkg installs elsewhere).
cat >"$deb/DEBIAN/postrm" <<'POSTRM'
#!/bin/sh
set -e
case "$1" in
  remove | purge) [ -d "${DPKG_ROOT:-}/opt" ] || mkdir -m 0755 "${DPKG_ROOT:-}/opt" ;;
esac
POSTRM
chmod 0755 "$deb/DEBIAN/postrm"
chmod -R u+rwX,go+rX,go-w "$deb/usr/share/doc" "$deb/usr/share/man" "$deb/usr/share/lintian"
# dpkg-shlibdeps reads the packages of the libraries the executable links from dpkg's database.
mkdir -p "$work/src/debian"
printf 'Source: pellow-marsk\n\nPackage: pellow-marsk\nArchitecture: any\n' >"$work/src/debian/control"
depends=$(cd "$work/src" && dpkg-shlibdeps -O "$deb/opt/pellow-marsk/pellow-marsk" 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')
if [ -z "$depends" ]; then
  echo "package: dpkg-shlibdeps found no dependencies for the executable" >&2
  exit 1
fi
cat >"$deb/DEBIAN/control" <<CONTROL
Package: pellow-marsk
Version: $version
Architecture: $debarch
Maintainer: pellowmarsk <packages@pellowmarsk.org>
Installed-Size: $(du -sk --exclude=DEBIAN "$deb" | cut -f1)
Depends: $depends
Recommends: git, xdg-utils
Section: devel
Priority: optional
Homepage: https://github.com/pellow-marsk/pellow-marsk
Description: workbench for software projects driven by a coding agent
 pellow-marsk keeps, for each registered project folder, conversations with
 a coding agent, a task board in Markdown files, notes, captures, the
 project's services and command runs, preview windows, git, deployments and
 token usage. It needs Node.js 20 or later and the Claude Code command-line
 agent, which it finds on the machine.
CONTROL
# dpkg --verify and debsums check the installed files against these.
(cd "$deb" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z | xargs -0 md5sum) \
  >"$deb/DEBIAN/md5sums"
debfile=$work/out/pellow-marsk_${version}_$debarch.deb
dpkg-deb --root-owner-group -Zgzip --build "$deb" "$debfile" >/dev/null
# Into dist/ last, each package whole (renamed in), under dist/'s lock: a reader of dist/ never
# meets a package half written, nor another packaging's package beside this one's.
mkdir -p "$dist"
(
  flock 8
  rm -f "$dist"/pellow-marsk-*.tar.gz "$dist"/pellow-marsk_*.deb
  for f in "$tarball" "$debfile"; do
    cp "$f" "$dist/.$(basename "$f").$$" && mv -f "$dist/.$(basename "$f").$$" "$dist/$(basename "$f")"
  done
) 8>"$dist/.lock"
tarball=$dist/$(basename "$tarball")
debfile=$dist/$(basename "$debfile")

mib() { awk -v b="$1" 'BEGIN { printf "%.1f MiB", b / 1048576 }'; }
echo "package: adapter in vendor/ $(mib "$before"), without its optional platform binaries $(mib "$copied"), packaged without its development files $(mib "$after")"
echo "package: $tarball ($(mib "$(stat -c %s "$tarball")"))"
echo "package: $debfile ($(mib "$(stat -c %s "$debfile")")), Depends: $depends"
echo "package: identifier $identifier"
