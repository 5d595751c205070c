# Sourced by scripts that need a private X display: starts Xvfb on a free display number,
# exports DISPLAY and leaves the server's pid in $xvfb for the caller's trap.
start_private_xvfb() {
  local fifo display
  fifo=$(mktemp -u)
  mkfifo "$fifo"
  Xvfb -displayfd 4 -screen 0 1920x1080x24 -nolisten tcp 4>"$fifo" >/dev/null 2>&1 &
  xvfb=$!
  read -r display <"$fifo"
  rm -f "$fifo"
  export DISPLAY=":$display"
  unset WAYLAND_DISPLAY
}
