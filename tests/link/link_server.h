#pragma once
// The link's own listener and accept loop on a port of the system's choosing, for in-process
// tests: the fixed ports may be held by other test programs at the same moment.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <thread>

#include "common/module_state.h"
#include "link/link_listener.h"

namespace link_test {

// Started once for the process, like the real listener, and never stopped.
inline int TestServerPort() {
  static int port = [] {
    // The module's entry makes the lock; in a test program nobody else does.
    InitializeCriticalSection(&ActionLock);
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    const SOCKET listener = ListenOnLoopback(0);
    if (listener == INVALID_SOCKET) return 0;
    sockaddr_in address = {};
    int size = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    std::thread([listener] { ServeListener(listener); }).detach();
    return static_cast<int>(ntohs(address.sin_port));
  }();
  LinkPort = port;
  return port;
}

}  // namespace link_test
