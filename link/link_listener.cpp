// WinSock's header must come before windows.h, which the listener's own header brings in.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "link/link_listener.h"

#include "common/probe_log.h"
#include "link/connection.h"
#include "link/handshake.h"
#include "link/link_settings.h"

std::atomic<int32_t> LinkPort{0};

// Loopback only, and exclusively: another program may not bind the same port over the link.
uintptr_t ListenOnLoopback(int port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return INVALID_SOCKET;
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(0x7F000001);
  address.sin_port = htons(static_cast<u_short>(port));
  if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(s, 4) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

DWORD WINAPI LinkThread(void*) {
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
    ProbeLog("link: WSAStartup failed");
    return 0;
  }
  SOCKET listener = INVALID_SOCKET;
  for (int port = kFirstLinkPort; port <= kLastLinkPort && listener == INVALID_SOCKET; ++port) {
    listener = ListenOnLoopback(port);
    if (listener != INVALID_SOCKET) {
      LinkPort = port;
      ProbeLog("link: waiting for %s on 127.0.0.1:%d", WebToolHost, port);
    }
  }
  if (listener == INVALID_SOCKET) {
    ProbeLog("link: no free port in %d-%d", kFirstLinkPort, kLastLinkPort);
    return 0;
  }
  ServeListener(listener);
  return 0;
}

void ServeListener(uintptr_t listener) {
  for (;;) {
    SOCKET client = accept(listener, nullptr, nullptr);
    if (client == INVALID_SOCKET) {
      Sleep(200);
      continue;
    }
    ServeAcceptedSocket(client);
  }
}

void ServeAcceptedSocket(uintptr_t client) {
  int one = 1;
  setsockopt(static_cast<SOCKET>(client), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  if (AcceptHandshake(client)) ServeConnection(client);
  CloseLinkSocket(client);
}
