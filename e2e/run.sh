#!/usr/bin/env bash
# Runs the end-to-end tests: the real program under a private Xvfb, driven by WebKitWebDriver.
# Build first (scripts/build.sh). PM_BINARY overrides the program; extra arguments go to node --test.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
export PM_BINARY=${PM_BINARY:-$root/build/pellow-marsk}
if [ ! -x "$PM_BINARY" ]; then
  echo "e2e: $PM_BINARY is missing; run scripts/build.sh first" >&2
  exit 1
fi

# A private display: Xvfb picks a free number and writes it to the pipe.
fifo=$(mktemp -u)
mkfifo "$fifo"
Xvfb -displayfd 4 -screen 0 1920x1080x24 -nolisten tcp 4>"$fifo" >/dev/null 2>&1 &
xvfb=$!
read -r display <"$fifo"
rm -f "$fifo"
trap 'kill $xvfb 2>/dev/null || true' EXIT
export DISPLAY=":$display"
unset WAYLAND_DISPLAY

mkdir -p "$here/out"
cd "$here"
node --test --test-concurrency=1 --test-reporter=spec "$@" tests/
