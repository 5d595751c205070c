#!/usr/bin/env bash
# The layer check, run by scripts/style.sh: every `#include "<folder>/…"` of a back-end folder
# names that folder itself or one it declares (its `pm_layer(… DEPENDS …)` line in CMakeLists.txt,
# and what those declare in turn), and the README's table of folders lists, for each folder, the
# folders its line declares. The compile already refuses an undeclared include through each
# library's include view; this says which line and which folder, including in headers no
# translation unit includes. It also checks that only a folder's commands.cpp fills the command
# table. Prints "layers: N passed, N failed".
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
  done < <(grep -rnoE '^#include "[a-z_]+/' "src/$layer" --include='*.cpp' --include='*.hpp' |
    sed -E 's/#include "([a-z_]+)\//\1/')
done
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
# Registration: a function that fills the command table (it takes a `CommandTable&` to change) is
# only a folder's `register_<folder>_commands`, in its commands.cpp; the bodies live anywhere.
bad=0
while IFS=: read -r file line text; do
  folder=$(sed -E 's|^src/([a-z_]+)/.*|\1|' <<<"$file")
  if [ "$file" != "src/$folder/commands.cpp" ] ||
    ! grep -qE "^void register_${folder}_commands\(CommandTable& [a-z]+\) \{" <<<"$text"; then
    echo "$file:$line: only src/<folder>/commands.cpp fills the command table, in register_<folder>_commands"
    bad=1
  fi
done < <(grep -rnE '(^|[^a-z_])CommandTable&' src --include='*.cpp' | grep -vE 'const CommandTable&')
if [ $bad = 0 ]; then
  echo "commands: every folder fills the command table from its commands.cpp"
  passed=$((passed + 1))
else
  failed=$((failed + 1))
fi
echo "layers: $passed passed, $failed failed"
[ $failed -eq 0 ]
