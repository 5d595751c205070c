#!/usr/bin/env bash
# The style checks, also run by scripts/test.sh: every C++ source of src/, tests/ and bench/ as
# .clang-format writes it (`--fix` rewrites them), the page's scripts as oxfmt writes them, the
# page's linter over ui/, and the folders' layering (scripts/layers.sh). Ends with
# "style: N passed, N failed".
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
passed=0
failed=0
# The formatter is pinned: each clang-format version lays the same code out differently.
clang_format=clang-format-14

mapfile -t sources < <(git ls-files 'src/*.cpp' 'src/*.hpp' 'src/*.c' 'src/*.h' 'tests/*.cpp' 'tests/*.hpp' \
  'tests/*.c' 'tests/*.h' 'bench/*.cpp' 'bench/*.hpp' 'bench/*.c' 'bench/*.h')
if [ "${1:-}" = --fix ]; then
  "$clang_format" -i "${sources[@]}"
  (cd ui && npx oxlint -c .oxlintrc.json --fix src harness bench >/dev/null && npm run --silent format >/dev/null)
fi
if "$clang_format" --dry-run -Werror "${sources[@]}"; then
  echo "clang-format: ${#sources[@]} files as .clang-format writes them"
  passed=$((passed + 1))
else
  echo "clang-format: the files above differ from .clang-format (scripts/style.sh --fix rewrites them)"
  failed=$((failed + 1))
fi

# The page's scripts as oxfmt writes them (ui/.oxfmtrc.json; style sheets keep their own layout).
if (cd ui && npm run --silent format:check >/dev/null); then
  echo "oxfmt: the page's scripts as ui/.oxfmtrc.json writes them"
  passed=$((passed + 1))
else
  (cd ui && npx oxfmt --list-different src harness bench)
  echo "oxfmt: the files above differ from ui/.oxfmtrc.json (scripts/style.sh --fix rewrites them)"
  failed=$((failed + 1))
fi

if (cd ui && npm run --silent lint); then
  passed=$((passed + 1))
else
  echo "oxlint: the page's linter found the faults above"
  failed=$((failed + 1))
fi
# The folders' layering: includes against each folder's declared list, and the README's table.
if bash "$root/scripts/layers.sh"; then
  passed=$((passed + 1))
else
  echo "layers: the includes or the README's table above disagree with CMakeLists.txt"
  failed=$((failed + 1))
fi
echo "style: $passed passed, $failed failed"
[ $failed -eq 0 ]
