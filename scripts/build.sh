#!/usr/bin/env bash
# Builds the page (when present) and the back end into build/ (the "release" preset: the program,
# its test-option twin, the tests and the benchmarks). Installs what is missing first. PM_JOBS
# caps the compile jobs (all cores by default).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install.sh"
if [ -f "$root/ui/package.json" ]; then
  (cd "$root/ui" && npm run --silent build)
fi
. "$root/scripts/lib/tree.sh"
build_type=${PM_BUILD_TYPE:-RelWithDebInfo}
configure_tree release "$root/build" -DCMAKE_BUILD_TYPE="$build_type"
cmake --build --preset release -j"${PM_JOBS:-$(nproc)}"
