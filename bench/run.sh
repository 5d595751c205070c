#!/usr/bin/env bash
# Runs the shell's benchmarks under a private Xvfb (build first with scripts/build.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../scripts/lib/xvfb.sh"
start_private_xvfb
trap 'kill $xvfb 2>/dev/null || true' EXIT
node "$here/shell.mjs"
node "$here/stream.mjs"
