#!/usr/bin/env bash
# Builds both sides and prints the link's figures beside their floors, round by round: the put and
# target round trips from a native client (floor_bench) into the stand-in under Wine, the same
# bytes over loopback natively and into Wine, the native threaded encode, the GPU copy. Prints,
# never judges.
#   bench/link/link_bench.sh
# Run it inside a network namespace of its own when other stand-ins may be running (the module
# listens on fixed ports).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$root"
"$root/script/build" >/dev/null
ports=$(mktemp)
build/native/bin/link_floor_bench >"$ports" &
floor=$!
trap 'kill "$floor" 2>/dev/null || true; rm -f "$ports"' EXIT
for _ in $(seq 200); do grep -q '^floor port' "$ports" && break; sleep 0.05; done
export SABLETINT_FLOOR_PORT
SABLETINT_FLOOR_PORT=$(sed -n 's/^floor port //p' "$ports")
"$root/script/wine-run" build/windows/bin/link_bench.exe --gtest_brief=1
