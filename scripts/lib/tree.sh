# Sourced by the scripts: configures one of the CMakePresets.json trees. A tree left by an older
# checkout with another generator (Unix Makefiles) is configured afresh rather than failing.
configure_tree() {
  local preset=$1 dir=$2
  shift 2
  if [ -f "$dir/CMakeCache.txt" ] && ! grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$dir/CMakeCache.txt"; then
    rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
  fi
  (cd "$root" && cmake --preset "$preset" "$@" >/dev/null)
}
