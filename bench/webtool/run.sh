#!/usr/bin/env bash
# The put benchmark in a network namespace and an Xvfb of its own (the module listens on fixed
# ports, and D3D12 under Wine needs a display):
#   bench/webtool/run.sh [ROUNDS]        after script/build; display :${SABLETINT_TEST_DISPLAY:-103}
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
bin=$root/build/windows/bin
n=${SABLETINT_TEST_DISPLAY:-103}
exec unshare -rn bash -c '
  set -e
  ip link set lo up
  Xvfb ":'"$n"'" -screen 0 1280x1024x24 -nolisten tcp </dev/null >/dev/null 2>&1 &
  xvfb=$!
  trap "/usr/lib/wine/wineserver -k >/dev/null 2>&1 || true; kill $xvfb" EXIT
  for _ in $(seq 100); do [ -e /tmp/.X11-unix/X'"$n"' ] && break; sleep 0.05; done
  export DISPLAY=:'"$n"' WINEPREFIX=${SABLETINT_WINEPREFIX:-'"$root"'/build/wineprefix}
  "'"$root"'/script/wine-run" cmd /c exit </dev/null >/dev/null 2>&1 || true
  node "'"$root"'/bench/webtool/put_bench.mjs" "'"$bin"'/standin.exe" "'"$bin"'/Sabletint.dlp" '"${1:-3}"'
'
