# Sourced by the scripts that run Windows programs under Wine: D3D12 there needs an X display, and
# keys sent to a stand-in must not reach a user's desktop, so they start an Xvfb of their own.
#   . "$root/script/lib/xvfb-wine.bash"

# The display of a run's own: SABLETINT_TEST_DISPLAY when set, otherwise the first number from 90
# on that neither an X server's socket nor its lock holds.
own_display() {
  local n=${SABLETINT_TEST_DISPLAY:-}
  if [ -z "$n" ]; then
    n=90
    while [ -e /tmp/.X11-unix/X$n ] || [ -e /tmp/.X$n-lock ]; do n=$((n + 1)); done
  fi
  echo "$n"
}

# Starts Xvfb on display $1 and exports DISPLAY; XVFB_PID is its process. "detached" as $2 starts
# it in a session of its own, to outlive the caller. Waits up to 5 s for the display's socket;
# false when Xvfb is not running with its socket then.
start_xvfb() {
  local n=$1
  if [ "${2:-}" = detached ]; then
    setsid Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp </dev/null >/dev/null 2>&1 &
  else
    Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp </dev/null >/dev/null 2>&1 &
  fi
  XVFB_PID=$!
  export DISPLAY=:$n
  for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.05; done
  kill -0 "$XVFB_PID" 2>/dev/null && [ -e "/tmp/.X11-unix/X$n" ]
}

# Ends the Xvfb that start_xvfb started, if any.
stop_xvfb() {
  [ -z "${XVFB_PID:-}" ] || kill "$XVFB_PID" 2>/dev/null || true
  XVFB_PID=""
}

# The Wine server that goes with the loader (SABLETINT_WINE, Debian's wine64 by default).
wine_server() { echo "$(dirname "${SABLETINT_WINE:-/usr/lib/wine/wine64}")/wineserver"; }

# Ends the Wine server of WINEPREFIX, never another prefix's:
#   wait      lets its programs leave, for 10 s at the most (Wine's own leave a few seconds after
#             the program that started them), and leaves the rest be
#   kill      ends it and its programs now
#   wait-kill waits as "wait" does, then ends whatever is still there
end_wine_server() {
  local server
  server=$(wine_server)
  case $1 in
    wait) timeout 10 "$server" -w 2>/dev/null || true ;;
    kill) "$server" -k >/dev/null 2>&1 || true ;;
    wait-kill) timeout 10 "$server" -w 2>/dev/null || "$server" -k 2>/dev/null || true ;;
  esac
}
