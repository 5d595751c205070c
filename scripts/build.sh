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
# The same program with the test option: the end-to-end updater tests point its update origin
# and key at a loopback server. Never shipped; a release build ignores those variables.
cmake -S "$root" -B "$root/build-testopt" -DCMAKE_BUILD_TYPE="$build_type" -DPM_TEST_BUILD=ON \
  -DPM_BUILD_TESTS=OFF -DPM_BUILD_BENCH=OFF >/dev/null
cmake --build "$root/build-testopt" -j"$(nproc)" --target pellow-marsk
