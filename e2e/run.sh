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

mkdir -p "$here/out"
cd "$here"
. "$root/scripts/lib/xvfb.sh"

# Test files given as arguments (tests/frame.test.mjs) run alone, on one display. The whole folder
# runs in PM_E2E_SHARDS shards side by side (3 by default), each on a private Xvfb of its own, its
# files one after the other: the tests drive real windows, so two of them never share a display.
explicit=0
for a in "$@"; do case $a in *.mjs) explicit=1;; esac; done
shards=${PM_E2E_SHARDS:-3}
[ "$explicit" = 1 ] && shards=1

# Each test ends with a failure of its own past PM_E2E_TEST_MS (5 minutes by default; lib/limits.mjs),
# so that a hung one names itself and the run goes on.
limit=(--import "$here/lib/limits.mjs")

logs=$(mktemp -d)
servers=()
trap 'kill "${servers[@]}" 2>/dev/null || true; rm -rf "$logs"' EXIT
status=0
pids=()
for ((i = 1; i <= shards; i++)); do
  start_private_xvfb
  servers+=("$xvfb")
  files=(tests/)
  shard=(--test-shard="$i/$shards")
  [ "$explicit" = 1 ] && files=() && shard=()
  # A failing run is read from its log and its status file, never from `set -e`: a shard that
  # fails must still have its log printed and counted.
  if [ "$shards" = 1 ]; then
    rc=0
    node --test --test-concurrency=1 --test-reporter=spec "${limit[@]}" "${shard[@]}" "$@" "${files[@]}" 2>&1 | tee "$logs/$i" || rc=$?
    echo "$rc" >"$logs/$i.rc"
  else
    (rc=0
     node --test --test-concurrency=1 --test-reporter=spec "${limit[@]}" "${shard[@]}" "$@" "${files[@]}" >"$logs/$i" 2>&1 || rc=$?
     echo "$rc" >"$logs/$i.rc") &
    pids+=($!)
  fi
done
[ ${#pids[@]} -eq 0 ] || wait "${pids[@]}" || true

pass=0
fail=0
for ((i = 1; i <= shards; i++)); do
  if [ "$shards" != 1 ]; then
    echo "--- e2e shard $i of $shards"
    cat "$logs/$i"
  fi
  p=$(sed -nE 's/^ℹ pass ([0-9]+)$/\1/p' "$logs/$i" | tail -1)
  f=$(sed -nE 's/^ℹ fail ([0-9]+)$/\1/p' "$logs/$i" | tail -1)
  pass=$((pass + ${p:-0}))
  fail=$((fail + ${f:-1}))
  [ "$(cat "$logs/$i.rc" 2>/dev/null)" = 0 ] || status=1
done
echo "e2e: $pass passed, $fail failed"
exit $status
