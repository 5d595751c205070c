#!/usr/bin/env bash
# Builds everything and runs every test: back end (ctest), page (vitest), the style checks
# (scripts/style.sh), end to end (Xvfb), the packages as installed (scripts/package-check.sh),
# then the back-end tests again under AddressSanitizer + UndefinedBehaviorSanitizer and under
# ThreadSanitizer, and a short run of every fuzz driver. Ends with one line
# "tests: N passed, N failed" over all of them. PM_SKIP_SANITIZERS=1 or PM_SKIP_FUZZ=1 leave
# those steps out (for a quick local run; CI runs everything).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
step_start=$SECONDS
bash "$root/scripts/build.sh" || exit 1
timings=("build: $((SECONDS - step_start)) s")

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
status=0
passed=0
failed=0

# Adds the counts of a step's last "<name>: N passed, N failed" line (in $logs/<name>) to the
# totals; fails when the step printed none.
tally() {
  local line p f
  line=$(grep -E "^$1: [0-9]+ passed, [0-9]+ failed" "$logs/$1" | tail -1) || return 1
  p=$(sed -E "s/^$1: ([0-9]+) passed.*/\1/" <<<"$line")
  f=$(sed -E 's/.*passed, ([0-9]+) failed.*/\1/' <<<"$line")
  passed=$((passed + p)); failed=$((failed + f))
}

# The sanitizer builds run behind the tests, at low priority, so that their compile time
# overlaps ctest, vitest and the end-to-end run instead of adding to them. The AddressSanitizer
# tree (clang) also holds the fuzz drivers: one build serves both.
. "$root/scripts/lib/tree.sh"
sanitizer_build() {
  local kind=$1
  configure_tree "$kind" "$root/build-$kind" &&
    (cd "$root" && cmake --build --preset "$kind" -j"$(nproc)") >"$logs/build-$kind" 2>&1
  echo $? >"$logs/build-$kind.rc"
}
prebuild=
if [ "${PM_SKIP_SANITIZERS:-0}" != 1 ] || [ "${PM_SKIP_FUZZ:-0}" != 1 ]; then
  (
    renice -n 15 -p "$BASHPID" >/dev/null 2>&1 || true
    sanitizer_build address
    if [ "${PM_SKIP_SANITIZERS:-0}" != 1 ]; then
      sanitizer_build thread
    fi
  ) </dev/null &
  prebuild=$!
fi

step_start=$SECONDS
(cd "$root/build" && ctest --output-on-failure -j"$(nproc)" --timeout 300) 2>&1 | tee "$logs/ctest" || status=1
if line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$logs/ctest" | tail -1); then
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
  bad=$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$line")
  passed=$((passed + total - bad)); failed=$((failed + bad))
else
  status=1
fi

timings+=("ctest: $((SECONDS - step_start)) s")

step_start=$SECONDS
if [ -f "$root/ui/package.json" ]; then
  (cd "$root/ui" && NO_COLOR=1 npm test --silent) 2>&1 | tee "$logs/vitest" || status=1
  if line=$(grep -E '^ *Tests +' "$logs/vitest" | tail -1); then
    p=$(grep -oE '[0-9]+ passed' <<<"$line" | grep -oE '[0-9]+' || echo 0)
    f=$(grep -oE '[0-9]+ failed' <<<"$line" | grep -oE '[0-9]+' || echo 0)
    passed=$((passed + p)); failed=$((failed + f))
  else
    status=1
  fi
fi

timings+=("vitest: $((SECONDS - step_start)) s")

# The style checks: the C++ sources as .clang-format writes them, and the page's linter (the
# TypeScript and React hooks rules, .oxlintrc.json). Each is one test.
step_start=$SECONDS
bash "$root/scripts/style.sh" 2>&1 | tee "$logs/style" || status=1
tally style || status=1
timings+=("style: $((SECONDS - step_start)) s")

# Runs a step, keeping how long it took in $logs/<name>.time (for the steps run side by side).
timed() {
  local name=$1 t0=$SECONDS
  shift
  "$@"
  local rc=$?
  echo "$((SECONDS - t0))" >"$logs/$name.time"
  return $rc
}

# The packages, checked as installed: the .deb unpacked into a temporary root and the per-user
# install, each started under Xvfb. They run beside the end-to-end tests (each on a display of
# its own) and are shown after them: neither waits on the other, and both need only a core or two.
step_start=$SECONDS
timed package bash "$root/scripts/package-check.sh" >"$logs/package" 2>&1 </dev/null &
package_job=$!

if [ -x "$root/e2e/run.sh" ]; then
  "$root/e2e/run.sh" 2>&1 | tee "$logs/e2e" || status=1
  tally e2e || status=1
fi
timings+=("e2e: $((SECONDS - step_start)) s")

wait "$package_job" || status=1
cat "$logs/package"
tally package || status=1
timings+=("package (beside e2e): $(cat "$logs/package.time" 2>/dev/null || echo '?') s")

# The back-end tests (every executable of tests/CMakeLists.txt, one per folder and the whole
# program's) in shuffled order, each in two shards, four processes at a time, so that tests also
# meet each other's threads. Only the back-end tests are built: the shell's own tests stay out.
# Under TSan they could not run at all: GLib, GTK and WebKit are not instrumented, so their
# threads' synchronisation is invisible to it and every signal handed to the main loop would read
# as a race. Lighter optimisation and line tables only keep these builds short; the sanitizers'
# own reports need no more. Ends with "<kind>: N passed, N failed".
sanitized() {
  local kind=$1 dir="$root/build-$1" shards=2 exe i run runs=()
  if [ "$(cat "$logs/build-$kind.rc" 2>/dev/null)" != 0 ]; then
    tail -50 "$logs/build-$kind"
    echo "$kind: build failed"
    echo "$kind: 0 passed, 1 failed"
    return 1
  fi
  while read -r exe; do
    for ((i = 0; i < shards; i++)); do
      while [ "$(jobs -rp | wc -l)" -ge 4 ]; do sleep 0.2; done
      GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$i "$dir/tests/$exe" --gtest_shuffle --gtest_brief=1 \
        >"$logs/$kind-$exe-$i" 2>&1 &
      runs+=("$exe-$i")
    done
  done <"$dir/tests/test-executables.txt"
  wait
  local p=0 f=0 n
  if [ ${#runs[@]} -eq 0 ]; then
    echo "$kind: no test executable listed in $dir/tests/test-executables.txt"
    f=1
  fi
  for run in "${runs[@]}"; do
    # The shard's own summary is its last one: a test that runs the program again prints another.
    n=$(grep -oE '^\[  PASSED  \] [0-9]+' "$logs/$kind-$run" | tail -1 | grep -oE '[0-9]+$' || echo 0)
    p=$((p + n))
    if grep -qE '^\[  FAILED  \]|Sanitizer|runtime error' "$logs/$kind-$run" || ! grep -q '^\[  PASSED  \]' "$logs/$kind-$run"; then
      n=$(grep -oE '^\[  FAILED  \] [0-9]+ tests?, listed below' "$logs/$kind-$run" | tail -1 | grep -oE '[0-9]+' | head -1)
      f=$((f + ${n:-1}))
      echo "--- $kind $run"
      grep -E -B15 -A40 'FAILED|ERROR: .*Sanitizer|WARNING: ThreadSanitizer|runtime error' "$logs/$kind-$run" | head -120
    fi
  done
  echo "$kind: $p passed, $f failed"
  [ $f -eq 0 ]
}

# A short run of every fuzz driver; ends with "fuzz: N passed, N failed".
fuzzed() {
  if [ "$(cat "$logs/build-address.rc" 2>/dev/null)" != 0 ]; then
    tail -50 "$logs/build-address"
    echo "fuzz: build failed"
  fi
  # The drivers share the machine with both sanitizer runs here, and with a busy machine's other
  # work besides: an input counts as slow past a minute, not twenty seconds.
  PM_FUZZ_TIMEOUT=${PM_FUZZ_TIMEOUT:-60} PM_FUZZ_SKIP_BUILD=1 bash "$root/scripts/fuzz.sh" "${PM_FUZZ_SECONDS:-10}"
}

# Once the tests are done the background builds are all that is left: they stop yielding, so
# that on a busy machine they are not starved by its other work (renicing down needs root;
# without it they stay as they were).
descendants() {
  local pid kids
  for pid in "$@"; do
    echo "$pid"
    kids=$(ps -o pid= --ppid "$pid" 2>/dev/null | tr -d ' ' | tr '\n' ' ')
    if [ -n "$kids" ]; then descendants $kids; fi
  done
}
if [ -n "$prebuild" ]; then
  step_start=$SECONDS
  for pid in $(descendants "$prebuild"); do renice -n 0 -p "$pid" >/dev/null 2>&1 || true; done
  wait "$prebuild"
  timings+=("waiting for the sanitizer and fuzz builds: $((SECONDS - step_start)) s")
fi

# The two sanitizer runs and the fuzz drivers go side by side: the runs take four cores each,
# and the drivers share the rest. Each step is shown whole once all three are done.
step_start=$SECONDS
steps=()
if [ "${PM_SKIP_SANITIZERS:-0}" != 1 ]; then
  (ASAN_OPTIONS=abort_on_error=1:detect_stack_use_after_return=1 UBSAN_OPTIONS=print_stacktrace=1 \
    timed address sanitized address) >"$logs/address" 2>&1 </dev/null &
  steps+=("address:$!")
  (TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/tsan.supp" \
    timed thread sanitized thread) >"$logs/thread" 2>&1 </dev/null &
  steps+=("thread:$!")
fi
if [ "${PM_SKIP_FUZZ:-0}" != 1 ]; then
  cores=$(nproc)
  if [ ${#steps[@]} -gt 0 ] && [ -z "${PM_FUZZ_JOBS:-}" ]; then export PM_FUZZ_JOBS=$((cores > 10 ? cores - 8 : 2)); fi
  (timed fuzz fuzzed) >"$logs/fuzz" 2>&1 </dev/null &
  steps+=("fuzz:$!")
fi
for step in "${steps[@]}"; do
  name=${step%%:*}
  wait "${step#*:}" || status=1
  cat "$logs/$name"
  tally "$name" || status=1
  if [ "$name" = fuzz ] && [ "$(cat "$logs/build-address.rc" 2>/dev/null)" != 0 ]; then
    failed=$((failed + 1))
    status=1
  fi
  label=$name
  [ "$name" = address ] && label=address+undefined
  timings+=("$label: $(cat "$logs/$name.time" 2>/dev/null || echo '?') s")
done
[ ${#steps[@]} -gt 0 ] && timings+=("sanitizers and fuzz side by side: $((SECONDS - step_start)) s")

echo "times: $(IFS=,; echo "${timings[*]}" | sed 's/,/, /g')"
[ $failed -eq 0 ] || status=1
echo "tests: $passed passed, $failed failed"
exit $status
