#!/usr/bin/env bash
# Builds both sides and prints the link's figures beside their floors: the put and target round
# trips in the stand-in under Wine, the raw loopback into and out of a Wine process, the read-back,
# and the threaded native encode of the same pictures on this machine. Prints, never judges.
#   bench/link/link_bench.sh
# Run it inside a network namespace of its own when other stand-ins may be running (the module
# listens on fixed ports).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$root"
"$root/script/build" >/dev/null
native=$(build/native/bin/link_encode_bench)
echo "native encode (ms, median): $(echo "$native" | tr '\n' ' ')"
export SABLETINT_NATIVE_ENCODE
SABLETINT_NATIVE_ENCODE=$(echo "$native" | sed -n 's/^encode \([0-9x]*\) \([0-9.]*\)$/\1=\2/p' | paste -sd ';')
"$root/script/wine-run" build/windows/bin/link_bench.exe --gtest_brief=1
