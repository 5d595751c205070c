#!/usr/bin/env bash
# The .deb's round trip (deb-roundtrip.sh) on a machine where the program is installed from its
# .deb: in a mount namespace of its own, /usr, /opt, /var and /etc are seen through overlays whose
# changes stay in memory, the package is installed there with dpkg as a person installs it, then two
# round trips run at once beside it. Both must pass, and the installed copy must be left installed
# and whole (dpkg's status, dpkg --verify and every file of it). Nothing of the machine changes.
# Needs root (unshare, mount, dpkg).
# Usage: deb-beside-installed.sh <package.deb>   (exits 0 when all holds, 1 with the reason otherwise)
set -euo pipefail
deb=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
if [ "${PM_OUTER_NAMESPACE:-}" = "" ]; then
  PM_OUTER_NAMESPACE=$(readlink /proc/self/ns/mnt) exec unshare -m bash "$0" "$deb"
fi
# Every mount below stays in this namespace: refuse to go on in the machine's own.
[ "$(readlink /proc/self/ns/mnt)" != "$PM_OUTER_NAMESPACE" ] || { echo "no mount namespace of its own"; exit 1; }
mount --make-rprivate /
top=$(mktemp -d)
trap 'umount -l "$top"; rmdir "$top"' EXIT
mount -t tmpfs none "$top"
for d in usr opt var etc; do
  mkdir -p "$top/$d/upper" "$top/$d/work"
  mount -t overlay overlay -o "lowerdir=/$d,upperdir=$top/$d/upper,workdir=$top/$d/work" "/$d"
done
dpkg --force-depends -i "$deb" >"$top/log" 2>&1 || { cat "$top/log"; exit 1; }
installed() {
  dpkg-query -W -f '${db:Status-Abbrev}${Version}\n' pellow-marsk
  dpkg --verify pellow-marsk
  dpkg-query -L pellow-marsk | while IFS= read -r f; do
    [ -d "$f" ] && [ ! -L "$f" ] && continue
    printf '%s %s\n' "$f" "$(if [ -L "$f" ]; then readlink "$f"; else md5sum <"$f"; fi)"
  done
}
installed >"$top/before"
grep -q '^ii ' "$top/before" || { echo "the package did not install here:"; head -3 "$top/before"; exit 1; }
bash "$here/deb-roundtrip.sh" "$deb" >"$top/one" 2>&1 &
one=$!
bash "$here/deb-roundtrip.sh" "$deb" >"$top/two" 2>&1 &
two=$!
ok=0
wait "$one" || { echo "the first round trip failed beside the installed copy:"; cat "$top/one"; ok=1; }
wait "$two" || { echo "the second round trip failed beside the installed copy:"; cat "$top/two"; ok=1; }
installed >"$top/after" 2>&1 || true
diff "$top/before" "$top/after" || { echo "the round trips changed the installed copy (< before, > after)"; ok=1; }
exit $ok
