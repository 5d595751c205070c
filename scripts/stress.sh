#!/usr/bin/env bash
# Runs the end-to-end folder as an ordinary busy desktop would see it: a CPU load beside it
# (stress-ng --cpu N, 15 by default) and the fonts image and office tools commonly pull in
# (fonts-noto-mono, fonts-urw-base35, fonts-droid-fallback) next to the system's own.
#
#   scripts/stress.sh [--cpu N] [--no-fonts] [--no-load] [--all] [e2e/run.sh arguments...]
#
# --all runs the whole test command (scripts/test.sh) under the same load and fonts instead.
#
# The fonts are not installed: their packages are downloaded once (apt-get download), unpacked
# into a cache folder and handed to the run alone through a private FONTCONFIG_FILE, so the
# machine's other programs keep their fonts. Ends with the e2e summary, the time taken and the
# load average seen before and after.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

cpu=${PM_STRESS_CPU:-15}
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

stressor=
cleanup() {
  if [ -n "$stressor" ]; then
    kill "$stressor" 2>/dev/null || true
    wait "$stressor" 2>/dev/null || true
  fi
}
trap cleanup EXIT

[ "$fonts" = 1 ] && prepare_fonts
if [ "$load" = 1 ] && [ "$cpu" -gt 0 ]; then
  if ! command -v stress-ng >/dev/null; then
    echo "stress: installing stress-ng" >&2
    apt-get install -y stress-ng >/dev/null
  fi
  stress-ng --cpu "$cpu" --quiet &
  stressor=$!
  echo "stress: stress-ng --cpu $cpu beside the run (pid $stressor)"
fi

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
echo "stress: $what took ${took} s with --cpu $([ "$load" = 1 ] && echo "$cpu" || echo 0), fonts $([ "$fonts" = 1 ] && echo added || echo system); load average before $before, after $after ($(nproc) cores)"
exit $status
