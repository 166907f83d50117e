// The handshake on the socket: receive the request, send the answer.
#include <winsock2.h>

#include <cstdio>
#include <cstring>

#include "common/probe_log.h"
#include "common/seams.h"
#include "link/frames.h"
#include "link/handshake.h"

namespace {

const char k403[] = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const char k426[] = "HTTP/1.1 426 Upgrade Required\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// The whole request must arrive within this time: a peer that connects and never finishes it, or
// trickles it byte by byte, would otherwise hold the one link thread, and the web tool, for good.
constexpr DWORD kRequestTimeoutMs = 10000;
// How long a closing connection waits for the peer to finish: a browser closes at once on the
// refusal or the close frame; a peer that keeps sending cannot hold the link thread longer.
constexpr DWORD kDrainTimeoutMs = 1000;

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

}  // namespace

bool AcceptHandshake(LinkSocket socket) {
  SOCKET s = static_cast<SOCKET>(socket);
  StartConnectionSends();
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
  if (!SendAll(socket, answer, static_cast<uint64_t>(n))) return false;
  LogOrigin("link: connected (%s)", parsed.origin);
  return true;
}

void CloseLinkSocket(LinkSocket socket) {
  SOCKET s = static_cast<SOCKET>(socket);
  shutdown(s, SD_SEND);
  char scratch[4096];
  const uint32_t start = GetTickCount();
  for (;;) {
    const uint32_t spent = GetTickCount() - start;
    if (spent >= kDrainTimeoutMs) break;
    if (!ReadableWithin(socket, kDrainTimeoutMs - spent) || recv(s, scratch, sizeof scratch, 0) <= 0) break;
  }
  closesocket(s);
}
