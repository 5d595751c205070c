#!/usr/bin/env bash
# Runs a command on a private Xvfb unless DISPLAY is set. The server picks its own free display
# (-displayfd), so that runs side by side never race for one, as `xvfb-run -a` can.
set -u
if [ -n "${DISPLAY:-}" ]; then exec "$@"; fi
. "$(dirname "$0")/xvfb.sh"
start_private_xvfb
"$@"
rc=$?
kill "$xvfb" 2>/dev/null
wait "$xvfb" 2>/dev/null
exit $rc
