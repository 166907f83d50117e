// The handshake on the socket: receive the request, send the answer.
#include <winsock2.h>

#include <cstdio>
#include <cstring>

#include "common/seams.h"
#include "entry/probe_log.h"
#include "link/frames.h"
#include "link/handshake.h"

namespace {

const char k403[] = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const char k426[] = "HTTP/1.1 426 Upgrade Required\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// The whole request must arrive within this time: a peer that connects and never finishes it, or
// trickles it byte by byte, would otherwise hold the one link thread, and the web tool, for good.
constexpr DWORD kRequestTimeoutMs = 10000;
// A peer that stops reading would otherwise block a reply's send for good, and the target, next
// and restore replies go out with the ActionLock held: F7, F8 and the keep pass would wait on it.
DWORD g_reply_send_timeout_ms = 10000;

// The origin is the peer's text: control characters would let it write lines of its own into the
// log, so they show as "?" there.
void LogOrigin(const char* format, const char* origin) {
  char shown[256];
  size_t n = 0;
  for (; origin[n] && n + 1 < sizeof shown; ++n) {
    unsigned char c = static_cast<unsigned char>(origin[n]);
    shown[n] = c < 0x20 || c == 0x7F ? '?' : origin[n];
  }
  shown[n] = '\0';
  ProbeLog(format, shown);
}

void SetReceiveTimeout(SOCKET s, DWORD ms) {
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}

void SetSendTimeout(SOCKET s, DWORD ms) {
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}

}  // namespace

bool AcceptHandshake(LinkSocket socket) {
  SOCKET s = static_cast<SOCKET>(socket);
  char request[kRequestBufferBytes];
  size_t received = 0;
  request[0] = '\0';
  const uint32_t start = NowTick();
  while (received < kRequestBufferBytes - 1) {
    const uint32_t spent = NowTick() - start;
    if (spent >= kRequestTimeoutMs) return false;
    SetReceiveTimeout(s, kRequestTimeoutMs - spent);
    int r = recv(s, request + received, static_cast<int>(kRequestBufferBytes - 1 - received), 0);
    if (r <= 0) return false;
    received += static_cast<size_t>(r);
    request[received] = '\0';
    if (RequestComplete(request)) break;
  }
  SetReceiveTimeout(s, 0);

  // A NUL among the received bytes ends the text there: the headers behind it are not seen.
  UpgradeRequest parsed;
  ParseUpgradeRequest(request, &parsed);
  switch (JudgeUpgradeRequest(parsed)) {
    case HandshakeVerdict::kRefuseNoOrigin:
      LogOrigin("link: refused a connection from %s", "(no origin)");
      SendAll(socket, k403, sizeof k403 - 1);
      return false;
    case HandshakeVerdict::kRefuseOrigin:
      LogOrigin("link: refused a connection from %s", parsed.origin);
      SendAll(socket, k403, sizeof k403 - 1);
      return false;
    case HandshakeVerdict::kUpgradeRequired:
      SendAll(socket, k426, sizeof k426 - 1);
      return false;
    case HandshakeVerdict::kAccept:
      break;
  }
  char accept[29];
  ComputeAcceptValue(parsed.key, accept);
  char answer[512];
  int n = std::snprintf(answer, sizeof answer,
                        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Accept: %s\r\n\r\n",
                        accept);
  if (n <= 0 || n >= static_cast<int>(sizeof answer)) return false;
  SetSendTimeout(s, g_reply_send_timeout_ms);
  if (!SendAll(socket, answer, static_cast<uint64_t>(n))) return false;
  LogOrigin("link: connected (%s)", parsed.origin);
  return true;
}

void SetReplySendTimeoutForTest(DWORD ms) { g_reply_send_timeout_ms = ms; }
