#!/usr/bin/env bash
# Runs the shell's benchmarks under a private Xvfb (build first with scripts/build.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../scripts/lib/xvfb.sh"
start_private_xvfb
trap 'kill $xvfb 2>/dev/null || true' EXIT
# Each benchmark named (board.mjs, bottom_bar.mjs) runs alone; by default the shell's.
for b in "${@:-shell.mjs}"; do node "$here/$b"; done
