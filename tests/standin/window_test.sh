#!/usr/bin/env bash
# The game's window habits with the module, and real keys from the X server:
#   window_test.sh CASE WINE_RUN BIN_DIR [WINEPREFIX]
# splash   the process's first large window is a splash screen that closes before the game's opens
# replace  the game replaces its window with a new one
# wait     no window at first, then a 639-wide launcher, then a hidden loader, then the game's
# nod3d12  a game that never loads d3d12.dll: the module says so and stays passive
set -euo pipefail
case=$1
wine_run=$2
bin=$3
source "$(dirname "${BASH_SOURCE[0]}")/../support/standin_shell.sh"
fail_prefix="$case: "
own_display "${SABLETINT_WINDOW_XVFB:-118}" "${4:-}"
case $case in
  splash) args=(--splash 1500) ;;
  replace) args=() ;;
  wait) args=(--window-wait 3000) ;;
  nod3d12) args=(--no-d3d12) ;;
  *) echo "unknown case $case" >&2; exit 2 ;;
esac

start_standin sabletint_window "${args[@]}"

# Sends one command line and prints its one reply line.
command() {
  local before
  before=$(wc -l <"$dir/stdout")
  echo "$1" >&3
  for _ in $(seq 300); do
    [ "$(wc -l <"$dir/stdout")" -gt "$before" ] && { sed -n "$((before + 1))p" "$dir/stdout" | tr -d '\r'; return; }
    sleep 0.1
  done
  fail "no reply to: $1"
}
seconds_of() { grep -F "$1" "$log" | head -1 | sed 's/^\[ *\([0-9.]*\)\].*/\1/'; }

if [ "$case" = nod3d12 ]; then
  wait_for "d3d12.dll is not loaded - nothing to hook" 30
  wait_for "probe disabled" 5
  [ "$(tail -1 "$log" | tr -d '\r' | sed 's/^\[[^]]*\] //')" = "probe disabled" ] || fail "the log goes on after \"probe disabled\""
  [ "$(command state)" = "ok shown=0 loaded=" ] || fail "the game stopped answering"
  reply=$(command "show 1")
  [ "$reply" = "error: no device (d3d12.dll not loaded (--no-d3d12))" ] || fail "show 1 gave: $reply"
  if grep -qF "link:" "$log"; then fail "the link started although the module is disabled"; fi
  echo "nod3d12: the module logged why and stayed passive"
  exit 0
fi

wait_for "ready. F9 = mark" 60
[ "$(marks)" -eq 0 ] || fail "a mark before any key"
case $case in
  splash)
    # The splash was the first window the module found; it is gone, the game's is in front. The
    # module loads before the game's device, so its hooks may come before the game's window.
    wait_for "game window changed, now" 30
    press_f9_on "$(window_named "Sabletint stand-in")"
    ;;
  replace)
    reply=$(command "window replace")
    [[ $reply =~ ^ok\ ([0-9A-F]{16})$ ]] || fail "window replace gave: $reply"
    handle=${BASH_REMATCH[1]}
    press_f9_on "$(window_named "Sabletint stand-in")"
    wait_for "game window changed, now $handle" 10
    ;;
  wait)
    # Found only once the game's window came, 3 s after start: neither the launcher (from 1 s)
    # nor the hidden loader (from 2 s). (Without a window manager a focused launcher does not
    # become Wine's foreground window, so keys cannot tell the launcher apart here.)
    window_named "Sabletint launcher" >/dev/null
    found=$(seconds_of "game window found")
    awk -v s="$found" 'BEGIN { exit !(s >= 3.0) }' || fail "the game window was found at $found s, before it existed"
    press_f9_on "$(window_named "Sabletint stand-in")"
    ;;
esac
wait_for "==================== MARK 1 ====================" 10
sleep 0.5
[ "$(marks)" -eq 1 ] || fail "one key press gave $(marks) marks"
echo "$case: F9 on the game's window placed MARK 1"
