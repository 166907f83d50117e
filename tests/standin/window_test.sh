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
# Keys reach the window that has the focus: without a display of the caller's own, the test runs
# on an Xvfb and a prefix of its own (see tests/observe/f9_mark_test.sh).
if [ -z "${DISPLAY:-}" ]; then
  export SABLETINT_XVFB=${SABLETINT_WINDOW_XVFB:-118}
  [ -n "${4:-}" ] && export SABLETINT_WINEPREFIX=$4
fi
xdisplay=${DISPLAY:-:${SABLETINT_XVFB:-97}}
case $case in
  splash) args=(--splash 1500) ;;
  replace) args=() ;;
  wait) args=(--window-wait 3000) ;;
  nod3d12) args=(--no-d3d12) ;;
  *) echo "unknown case $case" >&2; exit 2 ;;
esac

dir=$(mktemp -d "${TMPDIR:-/tmp}/sabletint_window.XXXXXX")
log=$dir/Sabletint_probe.log
cp "$bin/standin.exe" "$bin/Sabletint.dlp" "$dir/"
mkfifo "$dir/stdin"
game=
finish() {
  status=$?
  if [ -n "$game" ]; then
    echo quit >&3 || true
    for _ in $(seq 100); do kill -0 "$game" 2>/dev/null || break; sleep 0.1; done
    kill "$game" 2>/dev/null || true
  fi
  if [ $status -ne 0 ]; then
    echo "--- log" >&2
    cat "$log" >&2 2>/dev/null || true
    echo "--- stand-in output" >&2
    cat "$dir/stdout" "$dir/stderr" >&2 2>/dev/null || true
  fi
  rm -rf "$dir"
  exit $status
}
trap finish EXIT
"$wine_run" "$dir/standin.exe" "${args[@]}" <"$dir/stdin" >"$dir/stdout" 2>"$dir/stderr" &
game=$!
exec 3>"$dir/stdin"

fail() { echo "$case: $*" >&2; exit 1; }
wait_for() {  # text, seconds
  for _ in $(seq $(($2 * 10))); do
    grep -qF "$1" "$log" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "not in the log after $2 s: $1"
}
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
# The visible window of this stand-in with that exact title.
window_named() {
  local found=
  for _ in $(seq 50); do
    found=$(DISPLAY=$xdisplay xdotool search --onlyvisible --pid "$game" --name "^$1\$" 2>/dev/null | head -1 || true)
    [ -n "$found" ] && break
    sleep 0.1
  done
  [ -n "$found" ] || fail "no visible window \"$1\" on $xdisplay"
  echo "$found"
}
# Focuses the window and holds F9 across at least one of the module's 50 ms polling turns.
press_f9_on() {
  DISPLAY=$xdisplay xdotool windowfocus --sync "$1"
  DISPLAY=$xdisplay xdotool keydown F9
  sleep 0.3
  DISPLAY=$xdisplay xdotool keyup F9
}
marks() { grep -c "==================== MARK" "$log" || true; }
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
    # The splash was the first window the module found; it is gone, the game's is in front.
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
