#!/usr/bin/env bash
# The put benchmark in a network namespace and an Xvfb of its own (the module listens on fixed
# ports, and D3D12 under Wine needs a display):
#   bench/webtool/run.sh [ROUNDS]        after script/build; display as script/lib/xvfb-wine.bash
#                                        chooses one (SABLETINT_TEST_DISPLAY, or the first free)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
bin=$root/build/windows/bin
exec unshare -rn bash -c '
  set -e
  root=$1 bin=$2 rounds=$3
  . "$root/script/lib/xvfb-wine.bash"
  ip link set lo up
  start_xvfb "$(own_display)" || true
  trap "end_wine_server kill; stop_xvfb" EXIT
  export WINEPREFIX=${SABLETINT_WINEPREFIX:-$root/build/wineprefix}
  "$root/script/wine-run" cmd /c exit </dev/null >/dev/null 2>&1 || true
  node "$root/bench/webtool/put_bench.mjs" "$bin/standin.exe" "$bin/Sabletint.dlp" "$rounds"
' run "$root" "$bin" "${1:-3}"
