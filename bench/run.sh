#!/usr/bin/env bash
# Runs the shell's benchmarks under a private Xvfb (build first with scripts/build.sh).
# `bench/run.sh usage`, `usage_read`, `board`, `bottom_bar`, `tabs`, `composer`, `annotation`, `preview`,
# `real_turn`, `push_dialog`, `commit_dialog`, `hostile` (a previewed page's floods) or `stall`
# (the stream's main-thread stalls), `stream` (every shape of answer at two rates, beside the idle
# and static-page floors), `giant` (one chunk of 2, 20 and 100 MB with no line break) runs that
# benchmark instead;
# `soak` runs the 10-minute flood of the bottom bar.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../scripts/lib/xvfb.sh"
start_private_xvfb
trap 'kill $xvfb 2>/dev/null || true' EXIT
case "${1:-shell}" in
  usage) node "$here/usage_dialog.mjs" ;;
  usage_read) node "$here/usage_read.mjs" ;;
  board) node "$here/board.mjs" ;;
  bottom_bar) node "$here/bottom_bar.mjs" ;;
  tabs) node "$here/tabs.mjs" ;;
  stall) node "$here/stream.mjs" stall ;;
  stream) node "$here/stream.mjs" stream ;;
  giant) node "$here/stream.mjs" giant ;;
  composer) node "$here/composer.mjs" ;;
  annotation) node "$here/annotation.mjs" ;;
  preview) node "$here/preview_open.mjs" ;;
  hostile) node "$here/hostile_page.mjs" ;;
  real_turn) node "$here/real_turn.mjs" ;;
  push_dialog) node "$here/push_dialog.mjs" ;;
  commit_dialog) node "$here/commit_dialog.mjs" ;;
  soak) node "$here/soak.mjs" ;;
  *)
    node "$here/shell.mjs"
    node "$here/stream.mjs"
    ;;
esac
