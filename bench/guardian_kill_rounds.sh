#!/usr/bin/env bash
# Kill storm without a cgroup: N rounds (100 by default) of the test host program started as an
# ordinary user with the services' shapes (short-lived grandchildren, an `env -i` + setsid
# daemon, one that renames itself and detaches, one that ignores SIGTERM), SIGKILLed once they
# run. Counts, per shape and in all, the rounds where anything below the guardian, or the
# guardian itself, outlived the program by 3 s (killed then, so that rounds do not add up), and
# the most zombies seen below the guardian while the shapes run.
# Run: bash bench/guardian_kill_rounds.sh [rounds]   (after scripts/build.sh)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
host="$here/../build/tests/pm_proc_host"
rounds=${1:-100}
[ -x "$host" ] || { echo "build first: $host is missing" >&2; exit 1; }
# A copy of its own, so that a build meanwhile does not pull the program away.
copy=$(mktemp -d)
trap 'rm -rf "$copy"' EXIT
cp "$host" "$copy/pm_proc_host"
chmod 755 "$copy" "$copy/pm_proc_host"
host="$copy/pm_proc_host"
as_user=()
if [ "$(id -u)" = 0 ]; then as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups --); fi

below() {  # every process whose chain of parents reaches $1
  local root=$1
  ps -e -o pid=,ppid= | awk -v r="$root" '{p[$1]=$2} END {for (x in p) {y=x; while (y in p && y>1) {if (p[y]==r) {print x; break}; y=p[y]}}}'
}

survived_rounds=0; survivors_total=0; max_zombies=0
declare -A by_shape=([envi]=0 [ren]=0 [term]=0 [other]=0)
for ((i = 1; i <= rounds; i++)); do
  dir=$(mktemp -d)
  mkdir -p "$dir/proj" "$dir/home"
  [ "$(id -u)" = 0 ] && chown -R 65534:65534 "$dir"
  coproc HOST { HOME="$dir/home" XDG_CONFIG_HOME="$dir/home/.config" XDG_DATA_HOME="$dir/home/.local/share" \
      XDG_CACHE_HOME="$dir/home/.cache" PELLOW_MARSK_NO_CGROUP=1 exec "${as_user[@]}" "$host" "$dir/proj" shapes; }
  read -r word cg guardian <&"${HOST[0]}"
  for f in envi ren term; do for _ in $(seq 100); do [ -s "$dir/proj/$f.pid" ] && break; sleep 0.02; done; done
  sleep 0.3
  z=$(for p in $(below "$guardian"); do awk '{print $3}' "/proc/$p/stat" 2>/dev/null; done | grep -c Z || true)
  ((z > max_zombies)) && max_zombies=$z
  held=$(below "$guardian")
  declare -A shape_of=()
  for f in envi ren term; do shape_of[$(cat "$dir/proj/$f.pid")]=$f; done
  kill -9 "$HOST_PID"; wait "$HOST_PID" 2>/dev/null || true
  sleep 3
  left=0
  for p in $held $guardian; do
    if [ -e "/proc/$p" ] && [ "$(awk '{print $3}' "/proc/$p/stat" 2>/dev/null)" != Z ]; then
      left=$((left + 1)); s=${shape_of[$p]:-other}; by_shape[$s]=$((by_shape[$s] + 1)); kill -9 "$p" 2>/dev/null || true
    fi
  done
  unset shape_of
  ((left > 0)) && survived_rounds=$((survived_rounds + 1))
  survivors_total=$((survivors_total + left))
  rm -rf "$dir"
done
echo "rounds: $rounds; rounds with a survivor: $survived_rounds; survivors: $survivors_total" \
  "(env -i+setsid: ${by_shape[envi]}, renamed: ${by_shape[ren]}, SIGTERM-ignoring: ${by_shape[term]}," \
  "others: ${by_shape[other]}); most zombies below the guardian at one look: $max_zombies"
