# What the shell tests that drive a stand-in under Wine share; sourced after `set -euo pipefail`,
# with wine_run and bin (the folder of standin.exe and Sabletint.dlp) set.

# fail TEXT: the test's verdict; fail_prefix (e.g. the case's name) goes before the text.
fail() { echo "${fail_prefix:-}$*" >&2; exit 1; }

# own_display XVFB [WINEPREFIX]: keys reach the window that has the focus, and a window that
# another Wine program maps on the same display or wineserver takes it. So without a display of
# the caller's own, the test runs on an Xvfb (:XVFB) and a prefix of its own, away from the
# stand-ins of other tests. wine-run keeps to $DISPLAY, or starts its own Xvfb on :$SABLETINT_XVFB
# when there is none; xdotool must talk to that same display, $xdisplay.
own_display() {
  if [ -z "${DISPLAY:-}" ]; then
    export SABLETINT_XVFB=$1
    if [ -n "${2:-}" ]; then export SABLETINT_WINEPREFIX=$2; fi
  fi
  xdisplay=${DISPLAY:-:${SABLETINT_XVFB:-97}}
}

# start_standin NAME [ARGS...]: the stand-in and the module copied into a fresh folder ($dir, log
# in $log) and started there with the arguments ($game); its command input is descriptor 3. At
# the end it is asked to quit, and on a failure its log and output are shown.
start_standin() {
  dir=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
  shift
  log=$dir/Sabletint_probe.log
  cp "$bin/standin.exe" "$bin/Sabletint.dlp" "$dir/"
  mkfifo "$dir/stdin"
  game=
  trap finish_standin EXIT
  "$wine_run" "$dir/standin.exe" "$@" <"$dir/stdin" >"$dir/stdout" 2>"$dir/stderr" &
  game=$!
  # Held open for the whole run: the stand-in reads commands until its input ends.
  exec 3>"$dir/stdin"
}
finish_standin() {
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

wait_for() {  # text, seconds
  for _ in $(seq $(($2 * 10))); do
    grep -qF "$1" "$log" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "not in the log after $2 s: $1"
}

# The visible window of this stand-in (the display may show several) with that exact title.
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

# Focuses the window and holds F9 across at least one of the module's 50 ms polling turns (a
# plain `xdotool key` is shorter than one turn).
press_f9_on() {
  DISPLAY=$xdisplay xdotool windowfocus --sync "$1"
  DISPLAY=$xdisplay xdotool keydown F9
  sleep 0.3
  DISPLAY=$xdisplay xdotool keyup F9
}

marks() { grep -c "==================== MARK" "$log" || true; }
