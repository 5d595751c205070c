#!/usr/bin/env bash
# Builds everything and runs every test: back end (ctest), page (vitest), end to end (Xvfb).
# Ends with one line "tests: N passed, N failed" over all three.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/build.sh" || exit 1

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
status=0
passed=0
failed=0

(cd "$root/build" && ctest --output-on-failure -j"$(nproc)" --timeout 300) 2>&1 | tee "$logs/ctest" || status=1
if line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$logs/ctest" | tail -1); then
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
  bad=$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$line")
  passed=$((passed + total - bad)); failed=$((failed + bad))
else
  status=1
fi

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

if [ -x "$root/e2e/run.sh" ]; then
  "$root/e2e/run.sh" 2>&1 | tee "$logs/e2e" || status=1
  if line=$(grep -E '^e2e: [0-9]+ passed, [0-9]+ failed' "$logs/e2e" | tail -1); then
    p=$(sed -E 's/^e2e: ([0-9]+) passed.*/\1/' <<<"$line")
    f=$(sed -E 's/.*passed, ([0-9]+) failed.*/\1/' <<<"$line")
    passed=$((passed + p)); failed=$((failed + f))
  else
    status=1
  fi
fi

[ $failed -eq 0 ] || status=1
echo "tests: $passed passed, $failed failed"
exit $status
