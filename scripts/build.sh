#!/usr/bin/env bash
# Builds the page (when present) and the back end into build/. Installs what is missing first.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install.sh"
if [ -f "$root/ui/package.json" ]; then
  (cd "$root/ui" && npm run --silent build)
fi
build_type=${PM_BUILD_TYPE:-RelWithDebInfo}
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE="$build_type" >/dev/null
cmake --build "$root/build" -j"$(nproc)"
