#!/usr/bin/env bash
# The layer check, run by scripts/style.sh: every `#include "<folder>/…"` of a back-end folder
# names that folder itself or one it declares (its `pm_layer(… DEPENDS …)` line in CMakeLists.txt,
# and what those declare in turn), and the README's table of folders lists, for each folder, the
# folders its line declares. The compile already refuses an undeclared include through each
# library's include view; this says which line and which folder, including in headers no
# translation unit includes. No include climbs out of its folder (`"../x/x.hpp"`, an absolute
# path, a name held in a macro): the compiler looks beside the including file before any view.
# It also checks that only a folder's commands.cpp fills the command table, each command with a
# named body. Prints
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

# Every include of the C and C++ files of the three trees (the peers' installed packages aside),
# read once: "file line kind value", where kind is
#   F  an include of a folder of the program: `"<folder>/…"`, or `<folder/…>` naming a file of
#      src/<folder>/ or tests/<folder>/ (`<net/if.h>` is the system's); value: the folder
#   H  a header of tests/ it reaches (by name alone, beside the file or in tests/, which is on
#      every test target's include path; or as `<folder>/…` under tests/); value: its path
#   X  one that climbs out of its folder or names no header: a quoted include is first looked
#      for beside its file, and a file that is not a header is one this check never reads
mapfile -t cxx < <(find src tests bench -name node_modules -prune -o -type f \( -name '*.cpp' -o -name '*.hpp' \
  -o -name '*.c' -o -name '*.h' \) -print | sort)
declare -A folders_of headers_of
bad=0
while IFS=$'\t' read -r file line kind value; do
  case $kind in
    F) folders_of[$file]+=" $line:$value" ;;
    H) headers_of[$file]+=" $value" ;;
    X)
      echo "$file:$line: an include that climbs out of its folder or names no header (write \"<folder>/<file>.hpp\")"
      bad=1
      ;;
  esac
done < <(grep -nHE '^\s*#\s*include' "${cxx[@]}" | awk '
  function exists(path, l, r) { r = (getline l < path); if (r >= 0) close(path); return r >= 0 }
  {
    file = $0; sub(/:.*/, "", file)
    rest = substr($0, length(file) + 2); line = rest; sub(/:.*/, "", line)
    text = substr(rest, length(line) + 2)
    dir = file; sub(/\/[^\/]*$/, "", dir)
    if (text !~ /^[ \t]*#[ \t]*include[ \t]*("[^"\/][^"]*\.(hpp|h)"|<[^>\/][^>]*>)[ \t]*(\/\/.*)?$/ || text ~ /\.\.\//) {
      print file "\t" line "\tX\t"; next
    }
    name = text; sub(/^[^"<]*["<]/, "", name); sub(/[">].*$/, "", name)
    quoted = text ~ /"/
    if (name ~ /^[a-z_]+\//) {
      folder = name; sub(/\/.*/, "", folder)
      if (quoted || exists("src/" name) || exists("tests/" name)) print file "\t" line "\tF\t" folder
      if (file ~ /^tests\// && exists("tests/" name)) print file "\t" line "\tH\ttests/" name
    } else if (file ~ /^tests\//) {
      if (exists(dir "/" name)) print file "\t" line "\tH\t" dir "/" name
      else if (exists("tests/" name)) print file "\t" line "\tH\ttests/" name
    }
  }')
while IFS= read -r link; do
  echo "$link: a link among the sources (the compiler follows it past every view)"
  bad=1
done < <(find src tests bench -name node_modules -prune -o -type l -print)

# FILE WHO ALLOWED SAYS: names each include of a folder not in ALLOWED (" a b ").
check_folders() {
  local entry
  for entry in ${folders_of[$1]:-}; do
    case "$3" in
      *" ${entry#*:} "*) ;;
      *)
        echo "$1:${entry%%:*}: $2 includes ${entry#*:}/, $4"
        bad=1
        ;;
    esac
  done
}
# WHO ALLOWED SAYS FILE…: check_folders on the files and on every header of tests/ they reach.
check_reached() {
  local who=$1 allowed=$2 says=$3 file
  shift 3
  local -a queue=("$@")
  local -A reached=()
  while [ ${#queue[@]} -gt 0 ]; do
    file=${queue[0]}
    queue=("${queue[@]:1}")
    [ -n "${reached[$file]+set}" ] && continue
    reached[$file]=1
    check_folders "$file" "$who" "$allowed" "$says"
    queue+=(${headers_of[$file]:-})
  done
}

for layer in "${!depends[@]}"; do
  for file in "${cxx[@]}"; do
    [ "${file%/*}" = "src/$layer" ] || continue
    check_folders "$file" "$layer" " ${sees[$layer]} $layer " \
      "which it does not declare (DEPENDS: ${depends[$layer]:-none})"
  done
done
# A test executable sees what its library sees and what its helper libraries see (its
# `pm_tests(<folder> HELPERS …)` line in tests/CMakeLists.txt), in its own files and in the
# headers of tests/ they include; a helper library, what its folder sees. The program's own
# tests, the shell's, the fuzz drivers, the helper programs and the benchmarks link the whole
# program.
whole=" program shell fuzz helpers "
declare -A helpers
while read -r folder rest; do
  helpers[$folder]="$rest"
done < <(sed -nE 's/^pm_tests\(([a-z]+)( HELPERS ([a-z ]+))?\).*/\1 \3/p' tests/CMakeLists.txt)
for dir in tests/*/; do
  folder=$(basename "$dir")
  mapfile -t own < <(find "$dir" -maxdepth 1 -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.c' -o -name '*.h' \) | sort)
  [ ${#own[@]} = 0 ] && continue
  case "$whole" in *" $folder "*) continue ;; esac
  if [ -z "${helpers[$folder]+set}" ] || [ -z "${depends[$folder]+set}" ]; then
    echo "$dir: C++ files no test target declares (a pm_tests(<folder> …) line of tests/CMakeLists.txt for a folder of src/)"
    bad=1
    continue
  fi
  view="${sees[$folder]} $folder"
  for helper in ${helpers[$folder]}; do view="$view ${sees[$helper]:-} $helper"; done
  view=$(tr ' ' '\n' <<<"$view" | sed '/^$/d' | sort -u | paste -sd' ')
  check_reached "pm_tests_$folder" " $view " \
    "which its libraries do not declare (pm_tests($folder${helpers[$folder]:+ HELPERS ${helpers[$folder]}}) sees: $view)" \
    "${own[@]}"
done
while read -r target folder sources; do
  files=()
  for source in $sources; do
    for file in "tests/$source" "tests/${source%.cpp}.hpp"; do
      [ -f "$file" ] && files+=("$file")
    done
  done
  check_reached "$target" " ${sees[$folder]} $folder " \
    "which its folder does not declare (pm_test_library($target $folder …) sees: ${sees[$folder]}$folder)" "${files[@]}"
done < <(sed -nE 's/^pm_test_library\((pm_test_[a-z]+) ([a-z]+) ([^)]*)\).*/\1 \2 \3/p' tests/CMakeLists.txt)
if [ $bad = 0 ]; then
  echo "includes: every folder and test target includes only what it declares"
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
# Bodies: each registration names its body, a function of the folder (`t.sync("name",
# name_command);`), so one form holds everywhere and a body is found by its name. A lambda, a
# call or an expression in its place is refused, and so is a `…_command` held in a variable.
bad=0
for file in src/*/commands.cpp; do
  [ "$file" = src/core/commands.cpp ] && continue
  perl -0777 -ne '
    my $text = $_;
    while ($text =~ /\.\s*a?sync\s*\(/g) {
      my ($from, $depth, $i) = (pos($text), 1, pos($text));
      while ($i < length($text) && $depth) {
        my $c = substr($text, $i++, 1);
        $depth++ if $c eq "(";
        $depth-- if $c eq ")";
      }
      my $args = substr($text, $from, $i - $from - 1);
      next if $args =~ /^\s*"[^"]+"\s*,\s*[a-z_][a-z0-9_]*_command\s*$/;
      printf "%s:%d\n", $ARGV, 1 + (substr($text, 0, $from) =~ tr/\n//);
    }
    while ($text =~ /\b[a-z0-9_]+_command\s*(=|\{)/g) {
      printf "%s:%d\n", $ARGV, 1 + (substr($text, 0, pos($text)) =~ tr/\n//);
    }' "$file" | while read -r where; do
    echo "$where: a command body is a named function, registered as t.sync(\"name\", name_command)"
  done | grep . && bad=1
done
if [ $bad = 0 ]; then
  echo "bodies: every command is registered with a named body"
  passed=$((passed + 1))
else
  failed=$((failed + 1))
fi
echo "layers: $passed passed, $failed failed"
[ $failed -eq 0 ]
