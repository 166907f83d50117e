#pragma once
// The link thread's accept loop on a port of the system's choosing, for in-process tests: the
// fixed ports may be held by other test programs at the same moment.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <thread>

#include "common/module_state.h"
#include "link/connection.h"
#include "link/frames.h"
#include "link/handshake.h"
#include "link/link_listener.h"

namespace link_test {

// Started once for the process, like the real listener, and never stopped.
inline int TestServerPort() {
  static int port = [] {
    // The module's entry makes the lock; in a test program nobody else does.
    InitializeCriticalSection(&ActionLock);
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(0x7F000001);
    address.sin_port = 0;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 4) != 0)
      return 0;
    int size = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    std::thread([listener] {
      for (;;) {
        SOCKET client = accept(listener, nullptr, nullptr);
        if (client == INVALID_SOCKET) continue;
        ServeAcceptedSocket(client);
      }
    }).detach();
    return static_cast<int>(ntohs(address.sin_port));
  }();
  LinkPort = port;
  return port;
}

}  // namespace link_test
