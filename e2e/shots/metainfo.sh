#!/usr/bin/env bash
# Takes the metainfo's screenshots (e2e/shots/metainfo.mjs) with the built program, in a mount
# namespace whose /home is an empty memory file system: the projects sit under /home/ada, and
# nothing of the machine's /home is seen or changed. Needs root (unshare, mount).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
export PM_BINARY=${PM_BINARY:-$root/build/pellow-marsk}
exec unshare -m bash -c 'mount --make-rprivate / && mount -t tmpfs none /home && exec "$0" node "$1"' \
  "$root/scripts/lib/with-xvfb.sh" "$here/metainfo.mjs"
