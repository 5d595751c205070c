#!/usr/bin/env bash
# Installs and removes a .deb with dpkg in a throwaway root, the way a machine whose /opt is empty
# (Debian's base system makes it so) meets it, and checks that the removal leaves /opt in place and
# nothing of the package behind. The root is a tmpfs in a mount namespace of its own, with the
# machine's /usr seen through an overlay, so nothing of the machine changes. Needs root (unshare).
# Usage: deb-roundtrip.sh <package.deb>   (exits 0 when both hold, 1 with the reason otherwise)
set -euo pipefail
deb=$(realpath "$1")
if [ "${PM_IN_NAMESPACE:-}" != 1 ]; then
  exec unshare -m env PM_IN_NAMESPACE=1 bash "$0" "$deb"
fi
mount --make-rprivate /
top=$(mktemp -d)
trap 'umount -R "$top" 2>/dev/null || true; rm -rf "$top"' EXIT
mount -t tmpfs none "$top"
r=$top/root
mkdir -p "$r/usr" "$top/upper" "$top/work"
mount -t overlay overlay -o "lowerdir=/usr,upperdir=$top/upper,workdir=$top/work" "$r/usr"
for d in bin lib lib64 sbin; do ln -s "usr/$d" "$r/$d"; done
mkdir -p "$r/etc" "$r/tmp" "$r/opt" "$r/var/lib/dpkg/info" "$r/var/lib/dpkg/updates"
touch "$r/var/lib/dpkg/status" "$r/var/lib/dpkg/available"
cp /etc/passwd /etc/group "$r/etc/"
# The root as the package found it, less dpkg's own database.
(cd "$r" && find . \( -path ./usr -o -path ./var/lib/dpkg \) -prune -o -print | sort) >"$top/before"
dpkg --root="$r" --force-depends -i "$deb" >"$top/log" 2>&1 || { cat "$top/log"; exit 1; }
[ -x "$r/opt/pellow-marsk/pellow-marsk" ] || { echo "the package did not install /opt/pellow-marsk"; exit 1; }
dpkg --root="$r" --purge pellow-marsk >"$top/log" 2>&1 || { cat "$top/log"; exit 1; }
[ -d "$r/opt" ] || { echo "removing the package removed /opt"; exit 1; }
(cd "$r" && find . \( -path ./usr -o -path ./var/lib/dpkg \) -prune -o -print | sort) >"$top/after"
diff "$top/before" "$top/after" || { echo "the removal left the root changed (< before, > after)"; exit 1; }
left=$(cd "$top/upper" && find . -name '*pellow-marsk*' | head -5)
[ -z "$left" ] || { echo "the removal left under /usr: $left"; exit 1; }
