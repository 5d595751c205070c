#!/usr/bin/env bash
# Runs the end-to-end folder as an ordinary busy desktop would see it: a CPU load beside it
# (N busy loops of its own, twice the core count by default) and the fonts image and office tools
# commonly pull in (fonts-noto-mono, fonts-urw-base35, fonts-droid-fallback) next to the system's own.
#
#   scripts/stress.sh [--cpu N] [--no-fonts] [--no-load] [--all] [e2e/run.sh arguments...]
#
# --all runs the whole test command (scripts/test.sh) under the same load and fonts instead.
#
# The load is N processes spinning at normal priority. They are ended by their process ids when
# the run ends, however it ends (a failure, Ctrl+C, SIGTERM); each also carries a parent-death
# signal, so that even a SIGKILL of this script takes them with it.
#
# The fonts are not installed: their packages are downloaded once (apt-get download), unpacked
# into a cache folder and handed to the run alone through a private FONTCONFIG_FILE, so the
# machine's other programs keep their fonts. Ends with the e2e summary, the time taken and the
# load average seen before, during (lowest, mean, highest of the 1-minute figure) and after.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

cpu=${PM_STRESS_CPU:-$((2 * $(nproc)))}
fonts=1
load=1
all=0
args=()
while [ $# -gt 0 ]; do
  case $1 in
    --cpu) cpu=$2; shift 2 ;;
    --cpu=*) cpu=${1#--cpu=}; shift ;;
    --no-fonts) fonts=0; shift ;;
    --no-load) load=0; shift ;;
    --all) all=1; shift ;;
    *) args+=("$1"); shift ;;
  esac
done
case $cpu in '' | *[!0-9]*) echo "stress: --cpu takes a number of workers, not '$cpu'" >&2; exit 2 ;; esac

packages=(fonts-noto-mono fonts-urw-base35 fonts-droid-fallback)
cache=${PM_STRESS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/pellow-marsk/stress-fonts}

# Unpacks the font packages into $cache/root (once) and writes $cache/fonts.conf: the system's
# configuration, then the unpacked fonts and the rules their packages ship.
prepare_fonts() {
  if [ ! -f "$cache/root/.done" ]; then
    local debs
    debs=$(mktemp -d)
    (cd "$debs" && apt-get download "${packages[@]}" >/dev/null 2>&1) || {
      echo "stress: could not download ${packages[*]} (apt-get download)" >&2
      rm -rf "$debs"
      exit 1
    }
    rm -rf "$cache/root"
    mkdir -p "$cache/root"
    for deb in "$debs"/*.deb; do dpkg-deb -x "$deb" "$cache/root"; done
    rm -rf "$debs"
    touch "$cache/root/.done"
  fi
  {
    echo '<?xml version="1.0"?>'
    echo '<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">'
    echo '<fontconfig>'
    echo "  <cachedir>$cache/fontconfig</cachedir>"
    echo '  <include ignore_missing="yes">/etc/fonts/fonts.conf</include>'
    echo "  <dir>$cache/root/usr/share/fonts</dir>"
    # The packages' rules are links in etc/fonts/conf.d to files of conf.avail; the links point
    # at the system's folders, so the files are named where they were unpacked.
    local link name
    for link in "$cache"/root/etc/fonts/conf.d/*.conf; do
      [ -e "$link" ] || [ -L "$link" ] || continue
      name=$(basename "$(readlink "$link" || echo "$link")")
      for f in "$cache/root/usr/share/fontconfig/conf.avail/$name" "$cache/root/etc/fonts/conf.avail/$name" "$link"; do
        if [ -f "$f" ] && [ ! -L "$f" ]; then
          echo "  <include ignore_missing=\"yes\">$f</include>"
          break
        fi
      done
    done
    echo '</fontconfig>'
  } >"$cache/fonts.conf"
  export FONTCONFIG_FILE="$cache/fonts.conf"
  fc-cache >/dev/null 2>&1 || true
  local extra
  extra=$(fc-list : file | grep -c "^$cache/" || true)
  echo "stress: $extra extra font files from ${packages[*]} (FONTCONFIG_FILE=$FONTCONFIG_FILE)"
}

burners=()
sampler=
loadlog=$(mktemp)
cleanup() {
  local pid left=0
  [ -z "$sampler" ] || kill "$sampler" 2>/dev/null || true
  for pid in "${burners[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  for pid in "${burners[@]}"; do wait "$pid" 2>/dev/null || true; done
  for pid in "${burners[@]}"; do kill -0 "$pid" 2>/dev/null && left=$((left + 1)); done
  if [ ${#burners[@]} -gt 0 ]; then
    if [ "$left" = 0 ]; then echo "stress: the ${#burners[@]} busy loops are ended"; else echo "stress: $left busy loops outlived their end" >&2; fi
  fi
  rm -f "$loadlog"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

[ "$fonts" = 1 ] && prepare_fonts
if [ "$load" = 1 ] && [ "$cpu" -gt 0 ]; then
  for ((i = 0; i < cpu; i++)); do
    setpriv --pdeathsig KILL -- sh -c 'while :; do :; done' </dev/null >/dev/null 2>&1 &
    burners+=($!)
  done
  echo "stress: $cpu busy loops beside the run ($(nproc) cores)"
fi
# The 1-minute load average every 15 s, for the summary (and no longer than this script).
(while kill -0 $$ 2>/dev/null; do cut -d' ' -f1 /proc/loadavg >>"$loadlog"; sleep 15; done) </dev/null >/dev/null 2>&1 &
sampler=$!

before=$(cut -d' ' -f1-3 /proc/loadavg)
start=$(date +%s)
status=0
what=e2e
if [ "$all" = 1 ]; then
  what="the test command"
  bash "$root/scripts/test.sh" || status=$?
else
  bash "$root/e2e/run.sh" "${args[@]}" || status=$?
fi
took=$(($(date +%s) - start))
after=$(cut -d' ' -f1-3 /proc/loadavg)
during=$(sort -n "$loadlog" | awk '{ v[NR] = $1; s += $1 } END { if (NR) printf "%s / %.1f / %s", v[1], s / NR, v[NR]; else print "?" }')
echo "stress: $what took ${took} s with --cpu $([ "$load" = 1 ] && echo "$cpu" || echo 0), fonts $([ "$fonts" = 1 ] && echo added || echo system); load average before $before, during $during (lowest / mean / highest), after $after ($(nproc) cores)"
exit $status
