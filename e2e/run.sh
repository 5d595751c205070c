#!/usr/bin/env bash
# Runs the end-to-end tests: the real program under a private Xvfb, driven by WebKitWebDriver.
# Build first (scripts/build.sh). PM_BINARY overrides the program; extra arguments go to node --test
# (test files among them, as tests/frame.test.mjs, run alone).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
export PM_BINARY=${PM_BINARY:-$root/build/pellow-marsk}
if [ ! -x "$PM_BINARY" ]; then
  echo "e2e: $PM_BINARY is missing; run scripts/build.sh first" >&2
  exit 1
fi

# A private display: Xvfb picks a free number.
. "$root/scripts/lib/xvfb.sh"
start_private_xvfb
trap 'kill $xvfb 2>/dev/null || true' EXIT

mkdir -p "$here/out"
cd "$here"
log=$(mktemp)
trap 'kill $xvfb 2>/dev/null || true; rm -f "$log"' EXIT
status=0
# Test files given as arguments (tests/frame.test.mjs) run alone; otherwise the whole folder.
files=(tests/)
for a in "$@"; do case $a in *.mjs) files=();; esac; done
node --test --test-concurrency=1 --test-reporter=spec "$@" "${files[@]}" 2>&1 | tee "$log" || status=1
pass=$(sed -nE 's/^ℹ pass ([0-9]+)$/\1/p' "$log" | tail -1)
fail=$(sed -nE 's/^ℹ fail ([0-9]+)$/\1/p' "$log" | tail -1)
echo "e2e: ${pass:-0} passed, ${fail:-1} failed"
exit $status
