#!/usr/bin/env bash
# Builds pellow-marsk and starts it (needs an X11 display).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/build.sh"
exec "$root/build/pellow-marsk" "$@"
