// The handshake's logging and its 101 answer on the socket.
#include <winsock2.h>

#include <cstdio>
#include <cstring>

#include "common/probe_log.h"
#include "link/frames.h"
#include "link/handshake.h"

namespace {

// The origin is the peer's text: control characters would let it write lines of its own into the
// log, so they show as "?" there.
void LogOrigin(const char* format, const char* origin) {
  char shown[256];
  size_t n = 0;
  // Stops at 255 characters so that the closing NUL still fits, which holds a parsed origin at its
  // full kOriginValueChars length.
  for (; origin[n] && n + 1 < sizeof shown; ++n) {
    // As a signed char, a byte from 0x80 up would be negative and pass for a control character;
    // unsigned, 0xC3 is 195 and is logged as it came.
    unsigned char c = static_cast<unsigned char>(origin[n]);
    shown[n] = c < 0x20 || c == 0x7F ? '?' : origin[n];
  }
  shown[n] = '\0';
  ProbeLog(format, shown);
}

}  // namespace

HandshakeVerdict ReviewUpgradeRequest(const char* request, UpgradeRequest* parsed) {
  ParseUpgradeRequest(request, parsed);
  const HandshakeVerdict verdict = JudgeUpgradeRequest(*parsed);
  if (verdict == HandshakeVerdict::kRefuseNoOrigin) LogOrigin("link: refused a connection from %s", "(no origin)");
  if (verdict == HandshakeVerdict::kRefuseOrigin) LogOrigin("link: refused a connection from %s", parsed->origin);
  return verdict;
}

bool CompleteHandshake(LinkSocket socket, const UpgradeRequest& request) {
  StartConnectionSends();
  char accept[29];
  ComputeAcceptValue(request.key, accept);
  char answer[512];
  int n = std::snprintf(answer, sizeof answer,
                        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Accept: %s\r\n\r\n",
                        accept);
  // snprintf returns the length the whole text needs, so 512 or more means the answer was cut, and
  // a cut answer is not sent.
  if (n <= 0 || n >= static_cast<int>(sizeof answer)) return false;
  if (!SendAll(socket, answer, static_cast<uint64_t>(n))) return false;
  LogOrigin("link: connected (%s)", request.origin);
  return true;
}

void CloseLinkSocket(LinkSocket socket) {
  SOCKET s = static_cast<SOCKET>(socket);
  shutdown(s, SD_SEND);
  char scratch[4096];
  const uint32_t start = GetTickCount();
  for (;;) {
    // The unsigned difference stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 is 32
    // ms. The start is not renewed after a read, so a peer that keeps sending gains no time.
    const uint32_t spent = GetTickCount() - start;
    if (spent >= kDrainTimeoutMs) break;
    if (!ReadableWithin(socket, kDrainTimeoutMs - spent) || recv(s, scratch, sizeof scratch, 0) <= 0) break;
  }
  closesocket(s);
}
