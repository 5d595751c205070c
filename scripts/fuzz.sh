#!/usr/bin/env bash
# Builds the libFuzzer drivers of tests/fuzz/ (with clang, in the AddressSanitizer tree,
# build-address/) and runs each for a given time, all at once. The seed corpora of the repository
# are read, never written: what a run finds goes to build-address/corpus/<driver>/, which later
# runs start from, and an input that breaks a driver to build-address/crashes/.
#
#   scripts/fuzz.sh [seconds per driver, default 10] [driver…]
#
# Ends with "fuzz: N passed, N failed"; exits non-zero when a driver failed.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-10}
shift || true
out="$root/build-address"
jobs=${PM_FUZZ_JOBS:-$(nproc)}
# An input slower than this is a finding (PM_FUZZ_TIMEOUT, in seconds).
timeout=${PM_FUZZ_TIMEOUT:-20}

# PM_FUZZ_BUILD_ONLY=1 only builds; PM_FUZZ_SKIP_BUILD=1 runs what an earlier call built.
if [ "${PM_FUZZ_SKIP_BUILD:-0}" != 1 ]; then
  . "$root/scripts/lib/tree.sh"
  configure_tree address "$out" || exit 1
  (cd "$root" && cmake --build --preset address --target pm_fuzz -j"$(nproc)") || exit 1
fi
[ "${PM_FUZZ_BUILD_ONLY:-0}" = 1 ] && exit 0

# PM_FUZZ_SKIP="name …" leaves drivers out of a run that names none.
skipped=" ${PM_FUZZ_SKIP-} "
drivers=("$@")
if [ ${#drivers[@]} -eq 0 ]; then
  for d in "$root"/tests/fuzz/corpus/*/; do
    name=$(basename "$d")
    [[ "$skipped" == *" $name "* ]] || drivers+=("$name")
  done
fi
mkdir -p "$out/crashes" "$out/logs"

run() {
  local name=$1
  mkdir -p "$out/corpus/$name"
  # Leaks are the sanitizer's to report at exit; inside a driver they are not findings.
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$out/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout="$timeout" -rss_limit_mb=3072 -print_final_stats=1 \
    -artifact_prefix="$out/crashes/$name-" "$out/corpus/$name" "$root/tests/fuzz/corpus/$name" \
    >"$out/logs/$name.log" 2>&1
  echo $? >"$out/logs/$name.rc"
}

passed=0
failed=0
names=()
for name in "${drivers[@]}"; do
  if [ ! -x "$out/fuzz/fuzz_$name" ]; then
    echo "fuzz: no driver named $name" >&2
    failed=$((failed + 1))
    continue
  fi
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 0.2; done
  rm -f "$out/logs/$name.rc"
  run "$name" &
  names+=("$name")
done
wait
for name in "${names[@]}"; do
  if [ "$(cat "$out/logs/$name.rc" 2>/dev/null)" = 0 ]; then
    runs=$(grep -oE 'stat::number_of_executed_units: *[0-9]+' "$out/logs/$name.log" | grep -oE '[0-9]+$' || echo "?")
    echo "fuzz $name: ok, $runs runs"
    passed=$((passed + 1))
  else
    echo "fuzz $name: FAILED (log: build-address/logs/$name.log)"
    grep -E 'ERROR|property broken|SUMMARY|Test unit written' "$out/logs/$name.log" | head -5
    failed=$((failed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ $failed -eq 0 ]
