#!/usr/bin/env bash
# Installs and removes a .deb with dpkg in a scratch root of its own, the way a machine whose /opt
# is empty (Debian's base system makes it so) meets it, and checks that the removal leaves /opt in
# place and nothing of the package behind. dpkg reads and writes only under the root (its database
# included), and the package's scripts run without a chroot, told the root by DPKG_ROOT: nothing of
# the machine is read or changed, an installed copy of the program included, and two of these can
# run at once. Needs root (dpkg installs files as their owners).
# Usage: deb-roundtrip.sh <package.deb>   (exits 0 when both hold, 1 with the reason otherwise)
set -euo pipefail
deb=$(realpath "$1")
top=$(mktemp -d)
trap 'rm -rf "$top"' EXIT
r=$top/root
mkdir -p "$r/etc" "$r/tmp" "$r/opt" "$r/var/lib/dpkg/info" "$r/var/lib/dpkg/updates"
touch "$r/var/lib/dpkg/status" "$r/var/lib/dpkg/available"
in_root() { dpkg --root="$r" --force-script-chrootless --force-depends --log=/dev/null "$@"; }
tree() { (cd "$r" && find . -path ./var/lib/dpkg -prune -o -printf '%y %m %p %l\n' | LC_ALL=C sort); }
tree >"$top/before"
in_root -i "$deb" >"$top/log" 2>&1 || { cat "$top/log"; exit 1; }
[ -x "$r/opt/pellow-marsk/pellow-marsk" ] || { echo "the package did not install /opt/pellow-marsk"; exit 1; }
[ "$(readlink "$r/usr/bin/pellow-marsk")" = /opt/pellow-marsk/pellow-marsk ] ||
  { echo "the package did not install /usr/bin/pellow-marsk"; exit 1; }
in_root --purge pellow-marsk >"$top/log" 2>&1 || { cat "$top/log"; exit 1; }
[ -d "$r/opt" ] || { echo "removing the package removed /opt"; exit 1; }
tree >"$top/after"
diff "$top/before" "$top/after" || { echo "the removal left the root changed (< before, > after)"; exit 1; }
