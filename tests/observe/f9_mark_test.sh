#!/usr/bin/env bash
# A real F9: the stand-in runs with the module under Wine, the test focuses its window and holds
# F9 down long enough for the module's 50 ms key polling, then looks for the mark in the log.
#   f9_mark_test.sh WINE_RUN BIN_DIR [WINEPREFIX]
set -euo pipefail
wine_run=$1
bin=$2
source "$(dirname "${BASH_SOURCE[0]}")/../support/standin_shell.sh"
own_display "${SABLETINT_F9_XVFB:-117}" "${3:-}"

start_standin sabletint_f9
wait_for "ready. F9 = mark" 60
window=$(window_named "Sabletint stand-in")
if grep -qF "MARK 1" "$log"; then fail "a mark before any key"; fi
echo "window $window of $game on $xdisplay"
press_f9_on "$window"

wait_for "==================== MARK 1 ====================" 10
sleep 0.5
if grep -qF "MARK 2" "$log"; then fail "one key press gave two marks"; fi
echo "F9 placed MARK 1"
