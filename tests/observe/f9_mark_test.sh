#!/usr/bin/env bash
# A real F9: the stand-in runs with the module under Wine, the test focuses its window and holds
# F9 down long enough for the module's 50 ms key polling, then looks for the mark in the log.
#   f9_mark_test.sh WINE_RUN BIN_DIR [WINEPREFIX]
set -euo pipefail
wine_run=$1
bin=$2
# Keys reach the window that has the focus, and a window that another Wine program maps on the
# same display or wineserver takes it. So without a display of the caller's own, the test runs on
# an Xvfb and a prefix of its own, away from the stand-ins of other tests.
if [ -z "${DISPLAY:-}" ]; then
  export SABLETINT_XVFB=${SABLETINT_F9_XVFB:-117}
  [ -n "${3:-}" ] && export SABLETINT_WINEPREFIX=$3
fi
# wine-run keeps to $DISPLAY, or starts its own Xvfb on :$SABLETINT_XVFB when there is none;
# xdotool must talk to that same display.
xdisplay=${DISPLAY:-:${SABLETINT_XVFB:-97}}

dir=$(mktemp -d "${TMPDIR:-/tmp}/sabletint_f9.XXXXXX")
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

"$wine_run" "$dir/standin.exe" <"$dir/stdin" >"$dir/stdout" 2>"$dir/stderr" &
game=$!
# Held open for the whole run: the stand-in reads commands until its input ends.
exec 3>"$dir/stdin"

wait_for() {  # text, seconds
  for _ in $(seq $(($2 * 10))); do
    grep -qF "$1" "$log" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "not in the log after $2 s: $1" >&2
  return 1
}

wait_for "ready. F9 = mark" 60

window=
for _ in $(seq 50); do
  # Our own window first, when the display shows several stand-ins.
  window=$(DISPLAY=$xdisplay xdotool search --onlyvisible --pid "$game" --name "Sabletint stand-in" 2>/dev/null | head -1 || true)
  [ -n "$window" ] && break
  sleep 0.1
done
[ -n "$window" ] || { echo "no stand-in window on $xdisplay" >&2; exit 1; }

if grep -qF "MARK 1" "$log"; then echo "a mark before any key" >&2; exit 1; fi
echo "window $window of $game on $xdisplay"
DISPLAY=$xdisplay xdotool windowfocus --sync "$window"
# A plain `xdotool key` is shorter than one polling turn.
DISPLAY=$xdisplay xdotool keydown F9
sleep 0.3
DISPLAY=$xdisplay xdotool keyup F9

wait_for "==================== MARK 1 ====================" 10
sleep 0.5
if grep -qF "MARK 2" "$log"; then echo "one key press gave two marks" >&2; exit 1; fi
echo "F9 placed MARK 1"
