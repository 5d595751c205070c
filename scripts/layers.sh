#!/usr/bin/env bash
# The layer check, run by scripts/style.sh: every `#include "<folder>/…"` of a back-end folder
# names that folder itself or one it declares (its `pm_layer(… DEPENDS …)` line in CMakeLists.txt,
# and what those declare in turn), and the README's table of folders lists, for each folder, the
# folders its line declares. The compile already refuses an undeclared include through each
# library's include view; this says which line and which folder, including in headers no
# translation unit includes. No include climbs out of its folder (`"../x/x.hpp"`, an absolute
# path, a name held in a macro): the compiler looks beside the including file before any view.
# It also checks that only a folder's commands.cpp fills the command table. Prints
# "layers: N passed, N failed".
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
passed=0
failed=0

declare -A depends sees
while read -r layer deps; do
  depends[$layer]="$deps"
done < <(sed -nE 's/^pm_layer\(([a-z]+)( DEPENDS ([a-z ]+))?\).*/\1 \3/p' CMakeLists.txt)
# The shell is not a layer of the list: it sees core and platform only.
depends[shell]="core platform"

# Closures in the list's order: each folder's declared folders come before it.
for layer in $(sed -nE 's/^set\(PM_LAYERS (.*)\)/\1/p' CMakeLists.txt) shell; do
  all=""
  for dep in ${depends[$layer]:-}; do
    all="$all $dep ${sees[$dep]:-}"
  done
  sees[$layer]=$(tr ' ' '\n' <<<"$all" | sed '/^$/d' | sort -u | tr '\n' ' ')
done

bad=0
for layer in "${!depends[@]}"; do
  allowed=" ${sees[$layer]} $layer "
  while IFS=: read -r file line folder; do
    case "$allowed" in
      *" $folder "*) ;;
      *)
        echo "$file:$line: $layer includes $folder/, which it does not declare (DEPENDS: ${depends[$layer]:-none})"
        bad=1
        ;;
    esac
  done < <(grep -rnoE '^\s*#\s*include\s*"[a-z_]+/' "src/$layer" --include='*.cpp' --include='*.hpp' |
    sed -E 's/\s*#\s*include\s*"([a-z_]+)\//\1/')
done
while IFS= read -r found; do
  echo "$found: an include that climbs out of its folder or names no file (write \"<folder>/<file>\")"
  bad=1
done < <(grep -rnE '^\s*#\s*include' src --include='*.cpp' --include='*.hpp' --include='*.c' --include='*.h' |
  grep -vE ':[0-9]+:\s*#\s*include\s*("[^"/][^"]*"|<[^>/][^>]*>)' ; grep -rnE '^\s*#\s*include.*\.\./' src)
if [ $bad = 0 ]; then
  echo "includes: every folder includes only what it declares"
  passed=$((passed + 1))
else
  failed=$((failed + 1))
fi

# The README's "links" column against the declared lists (order does not matter).
bad=0
for layer in "${!depends[@]}"; do
  [ "$layer" = shell ] && continue
  row=$(grep -E "^\| \`src/$layer/\` \|" README.md | head -1)
  if [ -z "$row" ]; then
    echo "README.md: no row for src/$layer/"
    bad=1
    continue
  fi
  listed=$(awk -F'|' '{print $4}' <<<"$row" | tr ',' '\n' | sed -E 's/^ +| +$//g; /^—?$/d' | sort | tr '\n' ' ')
  declared=$(tr ' ' '\n' <<<"${depends[$layer]:-}" | sed '/^$/d' | sort | tr '\n' ' ')
  if [ "$listed" != "$declared" ]; then
    echo "README.md: src/$layer/ lists \"$listed\" where CMakeLists.txt declares \"$declared\""
    bad=1
  fi
done
if [ $bad = 0 ]; then
  echo "README: the table of folders lists what CMakeLists.txt declares"
  passed=$((passed + 1))
else
  failed=$((failed + 1))
fi
# Registration: the table is changed only by a folder's `register_<folder>_commands`, defined in
# its commands.cpp (and declared in its headers), and built by the composition root (src/lib.*);
# anywhere else it is only read (`const CommandTable`), so no folder fills it through a reference
# or pointer handed on from another. The bodies live anywhere.
bad=0
while IFS=: read -r file line text; do
  folder=$(sed -E 's|^src/([a-z_]+)/.*|\1|' <<<"$file")
  rest=$(sed -E 's/const CommandTable\b//g; s/^class CommandTable;$//' <<<"$text")
  case "$file" in
    src/$folder/commands.cpp) signature="^void register_${folder}_commands\(CommandTable& [a-z]+\) \{" ;;
    src/$folder/*.hpp) signature="^void register_${folder}_commands\(CommandTable& [a-z]+\);$" ;;
    *) signature='^$.' ;;
  esac
  grep -qE "$signature" <<<"$rest" && rest=""
  if grep -qE '\bCommandTable\b' <<<"$rest"; then
    echo "$file:$line: only src/<folder>/commands.cpp fills the command table, in register_<folder>_commands"
    bad=1
  fi
done < <(grep -rnE '\bCommandTable\b' src --include='*.cpp' --include='*.hpp' |
  grep -vE '^src/(core/commands|lib)\.(cpp|hpp):')
if [ $bad = 0 ]; then
  echo "commands: every folder fills the command table from its commands.cpp"
  passed=$((passed + 1))
else
  failed=$((failed + 1))
fi
echo "layers: $passed passed, $failed failed"
[ $failed -eq 0 ]
