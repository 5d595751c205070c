#!/usr/bin/env bash
# Builds the packages (scripts/package.sh) and checks them as a user would meet them: the desktop
# entry and the metainfo validate; the .deb holds the tree and depends on the libraries the
# program links; the program unpacked from the .deb (dpkg -x, into a temporary root) and the
# per-user install (scripts/install-user.sh, into a temporary home) both start under Xvfb with
# their icon and run the adapter of their own vendor/. Ends with "package: N passed, N failed".
# PM_PACKAGE_BUILD and PM_DIST as for scripts/package.sh: another build folder, another output folder.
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

if ! bash "$root/scripts/package.sh"; then
  echo "package: 0 passed, 1 failed"
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dist=${PM_DIST:-$root/dist}
deb=$(ls "$dist"/pellow-marsk_*.deb)
tarball=$(ls "$dist"/pellow-marsk-*.tar.gz)
id=$(sed -nE 's/.*kIdentifier = "(.*)";/\1/p' "${PM_PACKAGE_BUILD:-$root/build}/generated/identity.hpp")

# The entry and the metainfo, as packaged.
dpkg-deb -x "$deb" "$work/root"
check "desktop-file-validate" desktop-file-validate "$work/root/usr/share/applications/$id.desktop"
check "appstreamcli validate" appstreamcli validate --no-net "$work/root/usr/share/metainfo/$id.metainfo.xml"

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
  for s in 16 24 32 48 64 128 256 512; do holds "./usr/share/icons/hicolor/${s}x$s/apps/$id.png" || ok=1; done
  if grep -q 'claude-agent-sdk-linux' "$work/list"; then
    echo "the .deb carries the adapter's optional platform binaries"
    ok=1
  fi
  # Nothing outside the tree.
  local outside='^\./((opt|usr|usr/bin|usr/share)/)?$|^\./opt/pellow-marsk/|^\./usr/bin/pellow-marsk |^\./usr/share/(applications|icons|metainfo)/'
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

# The per-user install, from the tarball, into a temporary home.
user_home=$work/home
mkdir -p "$user_home"
user_install() {
  HOME=$user_home bash "$root/scripts/install-user.sh" "$tarball" >/dev/null &&
    [ -x "$user_home/.local/lib/pellow-marsk/pellow-marsk" ] &&
    [ "$(readlink -f "$user_home/.local/bin/pellow-marsk")" = "$user_home/.local/lib/pellow-marsk/pellow-marsk" ] &&
    [ -f "$user_home/.local/share/icons/hicolor/256x256/apps/$id.png" ] &&
    grep -qxF "Exec=$user_home/.local/bin/pellow-marsk" "$user_home/.local/share/applications/$id.desktop" &&
    desktop-file-validate "$user_home/.local/share/applications/$id.desktop"
}
check "the per-user install" user_install

# Both installs under Xvfb, driven as in the end-to-end tests.
# (The .deb's /usr/bin link points into /opt itself, so the unpacked program runs from its own folder.)
PM_INSTALLED_PROGRAMS="deb=$work/root/opt/pellow-marsk/pellow-marsk user=$user_home/.local/bin/pellow-marsk" \
  "$root/e2e/run.sh" package/installed.test.mjs 2>&1 | tee "$work/e2e"
line=$(grep -E '^e2e: [0-9]+ passed, [0-9]+ failed' "$work/e2e" | tail -1)
if [ -n "$line" ]; then
  passed=$((passed + $(sed -E 's/^e2e: ([0-9]+) passed.*/\1/' <<<"$line")))
  failed=$((failed + $(sed -E 's/.*passed, ([0-9]+) failed.*/\1/' <<<"$line")))
else
  failed=$((failed + 1))
fi

echo "package: $passed passed, $failed failed"
[ $failed -eq 0 ]
