#!/usr/bin/env bash
# The handshake's refusals as a Linux client sees them: the answer, then an orderly end, although
# the client's bytes were not all read. A close with unread bytes resets the connection; Wine's own
# client hides the reset, so the client here is bash on the Linux side.
#   refusal_reset_test.sh WINE_RUN LINK_SOCKET_TESTS.exe
set -uo pipefail
wine_run=$1
tests_exe=$2
log=$(mktemp /tmp/link-refusal.XXXXXX)
SABLETINT_LINK_SERVE_SECONDS=10 "$wine_run" "$tests_exe" --gtest_filter=LinkTest.ServesAClientOutsideWine >"$log" 2>&1 &
server=$!
trap 'kill $server 2>/dev/null; rm -f "$log"' EXIT
port=""
for _ in $(seq 300); do
  port=$(sed -n 's/^serving on port \([0-9]*\).*/\1/p' "$log")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "the test server did not start"; cat "$log"; exit 1; }

body=$(head -c 65536 /dev/zero | tr '\0' b)
status=0
check() {  # request, expected status line
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  printf '%s' "$1" >&3
  sleep 0.3  # the server has answered and ended its side by now
  local answer
  answer=$(cat <&3)
  local read_status=$?
  exec 3<&-
  if [ "${answer%%$'\r'*}" != "$2" ]; then
    echo "FAIL: expected '$2', got '${answer:0:60}'"
    status=1
  elif [ $read_status -ne 0 ]; then
    echo "FAIL: '$2' arrived, then the connection was reset"
    status=1
  else
    echo "ok: $2, then an orderly end"
  fi
}
crlf=$'\r\n'
check "GET / HTTP/1.1${crlf}Origin: http://evil.example${crlf}Sec-WebSocket-Key: x${crlf}${crlf}$body" \
  "HTTP/1.1 403 Forbidden"
check "GET / HTTP/1.1${crlf}Upgrade: websocket${crlf}Origin: http://localhost:8000${crlf}${crlf}$body" \
  "HTTP/1.1 426 Upgrade Required"
# Longer than the request buffer, with no blank line: an upgrade's first bytes are judged as they
# are; a page request's headers are too large.
check "GET / HTTP/1.1${crlf}Sec-WebSocket-Key: x${crlf}X: $body" "HTTP/1.1 403 Forbidden"
check "GET / HTTP/1.1${crlf}X: $body" "HTTP/1.1 431 Request Header Fields Too Large"
# A page request of a foreign host, with a body nobody reads.
check "POST / HTTP/1.1${crlf}Host: evil.example:47820${crlf}Content-Length: 65536${crlf}${crlf}$body" \
  "HTTP/1.1 403 Forbidden"
exit $status
