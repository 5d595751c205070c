#!/usr/bin/env bash
# Builds the packages (scripts/package.sh) and checks them as a user would meet them: the desktop
# entry and the metainfo validate; lintian finds no fault in the .deb; the .deb holds the tree,
# its copyright file (holders and licence text for every outside package) and changelog (dated
# as the metainfo's release), its program passes hardening-check, it depends on the libraries the
# program links, and it installs and removes cleanly with dpkg (in a scratch root; /opt stays; an
# installed copy of the program is left as it is);
# the adapter, from the unpacked
# tarball and from the .deb's tree, runs on this machine's Node and answers the protocol (a turn
# against the tests' stand-in of the model when the checkout has the agent's CLI); the per-user
# install, update and uninstall leave a home as they found it; an update to a newer package (a
# changed adapter, a dropped icon) leaves only the new version's files, and one killed midway
# leaves the old version whole; the program unpacked from the .deb (dpkg -x, into a temporary
# root) and the per-user install (into a temporary home, after that killed update) both start
# under Xvfb with their icon and run the adapter of their own vendor/; a copy of an old version
# keeps its files while a newer one is installed and started beside it.
# Ends with "package: N passed, N failed".
# PM_PACKAGE_BUILD as for scripts/package.sh; the packages go to a temporary folder, or to PM_DIST.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
passed=0
failed=0
check() {
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "package check failed: $what"
  fi
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The packages go to a folder of this check's own (unless PM_DIST names one): another check running
# at the same time, in this checkout or another, makes its own.
dist=${PM_DIST:-$work/dist}
if ! PM_DIST=$dist bash "$root/scripts/package.sh"; then
  echo "package: 0 passed, 1 failed"
  exit 1
fi
deb=$(ls "$dist"/pellow-marsk_*.deb)
tarball=$(ls "$dist"/pellow-marsk-*.tar.gz)
id=$(sed -nE 's/.*kIdentifier = "(.*)";/\1/p' "${PM_PACKAGE_BUILD:-$root/build}/generated/identity.hpp")

# The entry and the metainfo, as packaged.
dpkg-deb -x "$deb" "$work/root"
check "desktop-file-validate" desktop-file-validate "$work/root/usr/share/applications/$id.desktop"
check "appstreamcli validate" appstreamcli validate --no-net "$work/root/usr/share/metainfo/$id.metainfo.xml"

# Debian's own check: no error and no warning (the .deb's overrides say why the few tags that
# hold for any add-on package under /opt do not apply). Root is how the test machines run it.
deb_lintian() {
  lintian --fail-on error,warning "$deb" 2>&1 | grep -v '^running with root privileges is not recommended!$'
  return "${PIPESTATUS[0]}"
}
check "lintian" deb_lintian

# The .deb's file list: the program, its adapter without the optional platform packages, the link
# in /usr/bin, the entry, the metainfo and every icon size.
dpkg-deb -c "$deb" | awk '{ if ($7 == "->") print $6 " -> " $8; else print $6 }' >"$work/list"
holds() { grep -qxF -- "$1" "$work/list" || { echo "not in the .deb: $1"; return 1; }; }
deb_tree() {
  local ok=0 s
  for f in ./opt/pellow-marsk/pellow-marsk \
    ./opt/pellow-marsk/vendor/package.json \
    ./opt/pellow-marsk/vendor/node_modules/@agentclientprotocol/claude-agent-acp/dist/index.js \
    ./opt/pellow-marsk/vendor/node_modules/@anthropic-ai/claude-agent-sdk/package.json \
    "./usr/bin/pellow-marsk -> /opt/pellow-marsk/pellow-marsk" \
    "./usr/share/applications/$id.desktop" "./usr/share/metainfo/$id.metainfo.xml" \
    "./usr/share/icons/hicolor/scalable/apps/$id.svg"; do
    holds "$f" || ok=1
  done
  for f in ./opt/pellow-marsk/package-managed ./usr/share/doc/pellow-marsk/copyright \
    ./usr/share/doc/pellow-marsk/changelog.gz ./usr/share/man/man1/pellow-marsk.1.gz; do
    holds "$f" || ok=1
  done
  if grep -qE '/(\.eslintrc[^/]*|eslint\.config\.[^/]*|\.npmignore|\.github)/?$' "$work/list"; then
    echo "the .deb carries the packages' development files:"
    grep -E '/(\.eslintrc[^/]*|eslint\.config\.[^/]*|\.npmignore|\.github)/?$' "$work/list" | head -5
    ok=1
  fi
  if tar -tzf "$tarball" | grep -q '/package-managed$'; then
    echo "the tarball carries the package manager's marker: its updater would refuse every update"
    ok=1
  fi
  for s in 16 24 32 48 64 128 256 512; do holds "./usr/share/icons/hicolor/${s}x$s/apps/$id.png" || ok=1; done
  if grep -q 'claude-agent-sdk-linux' "$work/list"; then
    echo "the .deb carries the adapter's optional platform binaries"
    ok=1
  fi
  # Nothing outside the tree.
  local outside='^\./((opt|usr|usr/bin|usr/share)/)?$|^\./opt/pellow-marsk/|^\./usr/bin/pellow-marsk |^\./usr/share/(applications|icons|metainfo|man|lintian)/|^\./usr/share/doc/(pellow-marsk/(copyright|changelog\.gz)?)?$'
  if grep -vE "$outside" "$work/list" | grep -q .; then
    echo "outside the tree:"
    grep -vE "$outside" "$work/list" | head
    ok=1
  fi
  return $ok
}
check "the .deb's file list" deb_tree
# The packaged program looks for its adapter in its own vendor/ only: no folder of the checkout.
no_checkout() {
  if strings "$work/root/opt/pellow-marsk/pellow-marsk" | grep -qxF "$root"; then
    echo "the packaged program names the checkout $root"
    return 1
  fi
}
check "the packaged program carries no checkout path" no_checkout
# Built with the distribution's hardening flags: PIE, stack protector, _FORTIFY_SOURCE, full RELRO
# and BIND_NOW. Not control-flow protection: Debian 12's flags do not ask for it, and its C
# library's start-up files carry no IBT/SHSTK note, so no program linked here has one.
check "hardening-check on the packaged program" hardening-check --quiet --nocfprotection "$work/root/opt/pellow-marsk/pellow-marsk"
# The copyright file: a stanza for each outside package the .deb carries and for no other (the
# adapter's packages in its vendor/, the packages the page's bundle took in), each with its holders
# (names, not a licence's sentence nor a year alone) and its licence's text (or Debian's copy of it).
# The tarball carries the same file.
copyright_complete() {
  local f=$work/root/usr/share/doc/pellow-marsk/copyright ok=0
  awk 'BEGIN { RS = ""; bad = 0 }
    /^Files:/ && ($0 !~ /\nCopyright: [^\n]+/ || $0 !~ /\nLicense: [^\n]+\n [^\n]/) { bad++; print "no holder or no licence text: " substr($0, 1, 100) }
    END { exit bad > 0 }' "$f" || ok=1
  if grep -nE '^Copyright: ([0-9 ,-]*|.*\b(You must|shall|retain|Derivative Works)\b.*)$' "$f"; then
    echo "the copyright file names holders that are no holders (above)"
    ok=1
  fi
  # Every stanza's package is carried (in the .deb's vendor/, or in the page's bundle as its build
  # listed it), and every package carried has a stanza.
  node -e '
    const fs = require("fs"), path = require("path");
    const [file, vendor, bundledList] = process.argv.slice(1);
    const text = fs.readFileSync(file, "utf8");
    const bundled = new Set(fs.readFileSync(bundledList, "utf8").split("\n").filter(Boolean));
    const named = new Set([...text.matchAll(/^Comment: (\S+) (\S+) \(/gm)].map((m) => m[1] + "@" + m[2]));
    let bad = 0;
    for (const [, p] of text.matchAll(/^Files: (.+)\/\*$/gm)) {
      if (p === "*") continue;
      const here = p.startsWith("opt/pellow-marsk/vendor/")
        ? fs.existsSync(path.join(vendor, p.slice("opt/pellow-marsk/vendor/".length), "package.json"))
        : bundled.has(p);
      if (!here) { console.log("a stanza for a package not carried: " + p); bad++; }
    }
    const walk = (dir, rel) => {
      for (const name of fs.existsSync(dir) ? fs.readdirSync(dir) : []) {
        const names = name.startsWith("@") ? fs.readdirSync(path.join(dir, name)).map((n) => name + "/" + n) : [name];
        for (const n of names) {
          const at = path.join(dir, n);
          if (!fs.existsSync(path.join(at, "package.json"))) continue;
          const pkg = JSON.parse(fs.readFileSync(path.join(at, "package.json"), "utf8"));
          if (!named.has(pkg.name + "@" + pkg.version)) { console.log("no stanza for the carried " + rel + n); bad++; }
          walk(path.join(at, "node_modules"), rel + n + "/node_modules/");
        }
      }
    };
    walk(path.join(vendor, "node_modules"), "node_modules/");
    if (bundled.size === 0) { console.log("the page build listed no package"); bad++; }
    process.exit(bad ? 1 : 0);
  ' "$f" "$work/root/opt/pellow-marsk/vendor" "$root/ui/dist/bundled-packages.txt" || ok=1
  grep -qxF "Files: node_modules/react/*" "$f" || { echo "the copyright file has no stanza for the page's react"; ok=1; }
  tar -xzOf "$tarball" --wildcards '*/share/doc/pellow-marsk/copyright' | cmp -s - "$f" ||
    { echo "the tarball does not carry the .deb's copyright file"; ok=1; }
  return $ok
}
check "the copyright file" copyright_complete
# The metainfo's release and the changelog's entry carry the same date.
same_release_date() {
  local meta change
  meta=$(sed -nE 's/.*<release version="[^"]*" date="([^"]*)".*/\1/p' "$work/root/usr/share/metainfo/$id.metainfo.xml")
  change=$(zcat "$work/root/usr/share/doc/pellow-marsk/changelog.gz" | sed -n 's/^ -- .*>  //p')
  [ -n "$meta" ] && [ "$(date -u -d "$change" +%F)" = "$meta" ] ||
    { echo "the metainfo's release date ($meta) is not the changelog's ($change)"; return 1; }
}
check "the metainfo's release date is the changelog's" same_release_date
deb_depends() {
  local depends p ok=0
  depends=$(dpkg-deb -f "$deb" Depends)
  for p in libwebkit2gtk-4.1-0 libgtk-3-0 libsecret-1-0 libcurl4 libsodium23 libc6; do
    grep -qE "(^|, )$p( |,|$)" <<<"$depends" || { echo "Depends lacks $p: $depends"; ok=1; }
  done
  if grep -qE '(^|, )(nodejs|node)( |,|$)' <<<"$depends"; then
    echo "Node is not a dependency: $depends"
    ok=1
  fi
  return $ok
}
check "the .deb's dependencies" deb_depends
# Installed and removed with dpkg in a scratch root whose /opt is empty: the removal keeps /opt and
# leaves nothing of the package. dpkg works only under that root, so an installed copy of the
# program stays as it is: shown beside one installed in a mount namespace, with two round trips at
# once. Both take root (dpkg, and the namespace); elsewhere they are skipped and never run dpkg.
if [ "$(id -u)" = 0 ]; then
  check "the .deb installs and removes cleanly in a scratch root, keeping /opt" bash "$root/scripts/lib/deb-roundtrip.sh" "$deb"
  check "the .deb's round trips beside an installed copy leave it installed" bash "$root/scripts/lib/deb-beside-installed.sh" "$deb"
else
  echo "package check skipped (not root): the .deb's install and removal in a scratch root, and beside an installed copy"
fi

# The packaged adapter itself, with the real Node: a package missing one of its modules dies here.
mkdir -p "$work/tarball"
tar -xzf "$tarball" -C "$work/tarball"
cli=$root/vendor/node_modules/@anthropic-ai/claude-agent-sdk-linux-x64/claude
adapter_answers() {
  local turn=()
  [ -x "$cli" ] && turn=(--turn "$cli")
  node "$root/scripts/lib/acp-probe.mjs" "$(command -v node)" \
    "$1/vendor/node_modules/@agentclientprotocol/claude-agent-acp/dist/index.js" "${turn[@]}" --timeout 120
}
check "the tarball's adapter runs on $(node --version)" adapter_answers "$(echo "$work"/tarball/pellow-marsk-*/lib/pellow-marsk)"
check "the .deb's adapter runs on $(node --version)" adapter_answers "$work/root/opt/pellow-marsk"

# The per-user install, from the tarball, into a temporary home.
user_home=$work/home
mkdir -p "$user_home"
user_install() {
  HOME=$user_home bash "$root/scripts/install-user.sh" "$tarball" >/dev/null &&
    [ -x "$user_home/.local/lib/pellow-marsk/pellow-marsk" ] &&
    [ "$(readlink -f "$user_home/.local/bin/pellow-marsk")" = "$(readlink -f "$user_home/.local/lib/pellow-marsk")/pellow-marsk" ] &&
    [ -f "$user_home/.local/share/icons/hicolor/256x256/apps/$id.png" ] &&
    grep -qxF "Exec=$user_home/.local/bin/pellow-marsk" "$user_home/.local/share/applications/$id.desktop" &&
    desktop-file-validate "$user_home/.local/share/applications/$id.desktop"
}
check "the per-user install" user_install

tree_of() { (cd "$1" && find . -printf '%y %m %p %l\n' -type f -exec md5sum {} + | sort); }
# A newer package that changes the adapter and drops the 24 px icon, as a release would.
newer_tarball() {
  local at=$work/newer old new
  mkdir -p "$at"
  tar -xzf "$tarball" -C "$at"
  old=$(find "$at" -mindepth 1 -maxdepth 1 -type d -name 'pellow-marsk-*')
  new=$old.1
  mv "$old" "$new"
  printf '\n// the newer package\n' >>"$new/lib/pellow-marsk/vendor/node_modules/@agentclientprotocol/claude-agent-acp/dist/index.js"
  rm "$new/share/icons/hicolor/24x24/apps/$id.png"
  tar -C "$at" -czf "$work/newer.tar.gz" "$(basename "$new")"
  newer_tree=$new
}
newer_tarball
# Every file of the install is the tree's (the desktop entry with its Exec line made absolute).
install_is() {
  local home=$1 tree=$2 ok=0 f
  local prefix=$home/.local
  while IFS= read -r f; do
    cmp -s "$tree/lib/pellow-marsk/$f" "$prefix/lib/pellow-marsk/$f" || { echo "not the tree's: lib/pellow-marsk/$f"; ok=1; }
  done < <(cd "$tree/lib/pellow-marsk" && find . -type f -printf '%P\n')
  while IFS= read -r f; do
    case $f in
      *.desktop) sed "s|^Exec=pellow-marsk$|Exec=$prefix/bin/pellow-marsk|;s|^TryExec=pellow-marsk$|TryExec=$prefix/bin/pellow-marsk|" "$tree/$f" |
        cmp -s - "$prefix/$f" || { echo "not the tree's: $f"; ok=1; } ;;
      *) cmp -s "$tree/$f" "$prefix/$f" || { echo "not the tree's: $f"; ok=1; } ;;
    esac
  done < <(cd "$tree" && find share -type f)
  return $ok
}
old_tree=$(echo "$work"/tarball/pellow-marsk-*)
# The update replaces the whole program: executable, adapter and data files are the new version's,
# the dropped icon is gone, and the uninstall (in a home whose icon theme makes the install keep an
# icon cache) still leaves the home as it found it.
user_update() {
  local home=$work/home-update ok=0
  mkdir -p "$home/.local/share/icons/hicolor"
  cp /usr/share/icons/hicolor/index.theme "$home/.local/share/icons/hicolor/" 2>/dev/null ||
    printf '[Icon Theme]\nName=Hicolor\nDirectories=\n' >"$home/.local/share/icons/hicolor/index.theme"
  tree_of "$home" >"$work/before-update"
  HOME=$home bash "$root/scripts/install-user.sh" "$tarball" >/dev/null || ok=1
  install_is "$home" "$old_tree" || ok=1
  HOME=$home bash "$root/scripts/install-user.sh" "$work/newer.tar.gz" >/dev/null || ok=1
  install_is "$home" "$newer_tree" || ok=1
  local icon=$home/.local/share/icons/hicolor/24x24/apps/$id.png
  if [ -e "$icon" ] || [ -L "$icon" ]; then
    echo "the dropped icon is still installed: $icon"
    ok=1
  fi
  "$home/.local/lib/pellow-marsk/uninstall.sh" >/dev/null || ok=1
  if ! diff "$work/before-update" <(tree_of "$home"); then
    echo "after an update, the uninstall left the home changed (< before, > after)"
    ok=1
  fi
  return $ok
}
check "the per-user update replaces the whole program and drops what the new one does not ship" user_update
# An update killed while it lays the new version: the old version stays whole and in use (the
# installs started under Xvfb below start it), and the next install clears what was left.
user_update_killed() {
  local ok=0 pid versions=$user_home/.local/lib/pellow-marsk-versions
  local before
  before=$(readlink "$user_home/.local/lib/pellow-marsk")
  HOME=$user_home setsid bash "$root/scripts/install-user.sh" "$work/newer.tar.gz" >/dev/null 2>&1 &
  pid=$!
  for _ in $(seq 1 2000); do
    compgen -G "$versions/.new-*" >/dev/null && break
    sleep 0.005
  done
  kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid"
  wait "$pid" 2>/dev/null
  if ! compgen -G "$versions/.new-*" >/dev/null; then
    echo "the update was not caught while it laid the new version"
    ok=1
  fi
  [ "$(readlink "$user_home/.local/lib/pellow-marsk")" = "$before" ] || { echo "the killed update switched the version"; ok=1; }
  install_is "$user_home" "$old_tree" || ok=1
  # Killed midway, the old version is still the one named; a later install clears the leftovers.
  local copy=$work/home-killed
  cp -a "$user_home" "$copy"
  HOME=$copy bash "$root/scripts/install-user.sh" "$work/newer.tar.gz" >/dev/null || ok=1
  install_is "$copy" "$newer_tree" || ok=1
  if compgen -G "$copy/.local/lib/pellow-marsk-versions/.new-*" >/dev/null; then
    echo "the next install left the killed update's folder"
    ok=1
  fi
  rm -rf "$copy"
  return $ok
}
check "a killed per-user update leaves the old version whole and in use" user_update_killed

# Updates killed at every point of their course, 40 of them, some finished between (each going to
# the version not in use, so that every other one brings an icon the other lacks), then the
# uninstall: the home is as it was before the first install, byte for byte.
user_updates_interrupted() {
  local home=$work/home-kills ok=0 lib target pid kills=0 i=0 start took delay
  mkdir -p "$home/.local/share/icons/hicolor"
  cp /usr/share/icons/hicolor/index.theme "$home/.local/share/icons/hicolor/" 2>/dev/null ||
    printf '[Icon Theme]\nName=Hicolor\nDirectories=\n' >"$home/.local/share/icons/hicolor/index.theme"
  tree_of "$home" >"$work/before-kills"
  lib=$home/.local/lib/pellow-marsk
  start=$(date +%s%N)
  HOME=$home bash "$old_tree/install-user.sh" >/dev/null || ok=1
  took=$((($(date +%s%N) - start) / 1000000))
  while [ $kills -lt 40 ] && [ $i -lt 200 ]; do
    i=$((i + 1))
    target=$old_tree
    grep -q /24x24/ "$lib/.installed-files" && target=$newer_tree
    if [ $((i % 5)) = 0 ]; then
      HOME=$home bash "$target/install-user.sh" >/dev/null || ok=1
      continue
    fi
    HOME=$home setsid bash "$target/install-user.sh" >/dev/null 2>&1 &
    pid=$!
    if [ $((i % 2)) = 0 ]; then
      # Spread over the whole update's course: the copy, the links, the switch, the caches.
      delay=$(((i * 37 % 100) * took / 100))
    else
      # Once the new version is laid (its folder is named after the installer's process): among
      # the links and the switch.
      until compgen -G "$lib-versions/*-$pid" >/dev/null || ! kill -0 "$pid" 2>/dev/null; do :; done
      delay=$((i * 7 % 60))
    fi
    sleep "$((delay / 1000)).$(printf '%03d' $((delay % 1000)))"
    if kill -KILL -- "-$pid" 2>/dev/null; then kills=$((kills + 1)); fi
    wait "$pid" 2>/dev/null
    [ -x "$home/.local/bin/pellow-marsk" ] || { echo "after kill $kills, no program is installed"; ok=1; }
  done
  [ $kills = 40 ] || { echo "only $kills updates were caught before their end"; ok=1; }
  "$lib/uninstall.sh" >/dev/null || ok=1
  if ! diff "$work/before-kills" <(tree_of "$home"); then
    echo "after $kills interrupted updates, the uninstall left the home changed (< before, > after)"
    ok=1
  fi
  return $ok
}
check "40 interrupted per-user updates, then the uninstall, leave the home as it was" user_updates_interrupted

# Its uninstaller, as installed, leaves each home as it found it: once in an empty home, after an
# update too, and once in a home that already had the folders, another program's entry, the
# person's own entry at the program's entry path (which the install leaves as it is), a menu cache
# and an icon cache (which stay, brought up to date).
uninstall_leaves_nothing() {
  local home=$work/home-$1 ok=0
  mkdir -p "$home"
  if [ "$1" = lived-in ]; then
    mkdir -p "$home/.local/bin" "$home/.local/share/applications" "$home/.local/share/icons"
    printf '#!/bin/sh\n' >"$home/.local/bin/other"
    printf '[Desktop Entry]\nType=Application\nName=Other\nExec=other %%f\nMimeType=text/x-other;\n' \
      >"$home/.local/share/applications/other.desktop"
    printf '[Desktop Entry]\nType=Application\nName=My own\nExec=pellow-marsk --mine\n' \
      >"$home/.local/share/applications/$id.desktop"
    # Another program's icon and the icon cache: the install and the uninstall, within the same
    # second, must each bring the cache up to date.
    mkdir -p "$home/.local/share/icons/hicolor/48x48/apps"
    cp /usr/share/icons/hicolor/index.theme "$home/.local/share/icons/hicolor/" 2>/dev/null ||
      printf '[Icon Theme]\nName=Hicolor\nDirectories=48x48/apps\n[48x48/apps]\nSize=48\n' >"$home/.local/share/icons/hicolor/index.theme"
    cp "$work/root/usr/share/icons/hicolor/48x48/apps/$id.png" "$home/.local/share/icons/hicolor/48x48/apps/other.png"
    gtk-update-icon-cache -q -f -t "$home/.local/share/icons/hicolor"
    update-desktop-database -q "$home/.local/share/applications"
  fi
  tree_of "$home" >"$work/before-$1"
  HOME=$home bash "$root/scripts/install-user.sh" "$tarball" >/dev/null || ok=1
  HOME=$home bash "$root/scripts/install-user.sh" "$tarball" >/dev/null || ok=1
  [ -f "$home/.local/share/applications/mimeinfo.cache" ] || { echo "$1: the install made no menu cache"; ok=1; }
  if [ "$1" = lived-in ] && ! grep -qx 'Name=My own' "$home/.local/share/applications/$id.desktop"; then
    echo "$1: the install replaced the person's own entry"
    ok=1
  fi
  "$home/.local/lib/pellow-marsk/uninstall.sh" >/dev/null || ok=1
  tree_of "$home" >"$work/after-$1"
  if ! diff "$work/before-$1" "$work/after-$1"; then
    echo "$1: the uninstall left the home changed (< before, > after)"
    ok=1
  fi
  return $ok
}
check "the per-user uninstall in an empty home" uninstall_leaves_nothing empty
check "the per-user uninstall in a lived-in home" uninstall_leaves_nothing lived-in

# Both installs under Xvfb, driven as in the end-to-end tests.
# (The .deb's /usr/bin link points into /opt itself, so the unpacked program runs from its own folder.)
# Then a per-user install whose old version runs while the newer one is installed and started.
two_home=$work/home-two
mkdir -p "$two_home"
HOME=$two_home bash "$root/scripts/install-user.sh" "$tarball" >/dev/null
PM_INSTALLED_PROGRAMS="deb=$work/root/opt/pellow-marsk/pellow-marsk user=$user_home/.local/bin/pellow-marsk" \
  PM_TWO_VERSIONS="prefix=$two_home/.local newer=$newer_tree" \
  "$root/e2e/run.sh" package/installed.test.mjs package/versions.test.mjs 2>&1 | tee "$work/e2e"
line=$(grep -E '^e2e: [0-9]+ passed, [0-9]+ failed' "$work/e2e" | tail -1)
if [ -n "$line" ]; then
  passed=$((passed + $(sed -E 's/^e2e: ([0-9]+) passed.*/\1/' <<<"$line")))
  failed=$((failed + $(sed -E 's/.*passed, ([0-9]+) failed.*/\1/' <<<"$line")))
else
  failed=$((failed + 1))
fi

echo "package: $passed passed, $failed failed"
[ $failed -eq 0 ]
