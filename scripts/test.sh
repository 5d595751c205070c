#!/usr/bin/env bash
# Builds everything and runs every test: back end (ctest), page (vitest), end to end (Xvfb).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/build.sh"

status=0
(cd "$root/build" && ctest --output-on-failure -j"$(nproc)" --timeout 300) || status=1
if [ -f "$root/ui/package.json" ]; then
  (cd "$root/ui" && npm test --silent) || status=1
fi
if [ -x "$root/e2e/run.sh" ]; then
  "$root/e2e/run.sh" || status=1
fi
exit $status
