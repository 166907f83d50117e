#pragma once
#include <windows.h>

#include <atomic>
#include <cstdint>

#include "link/link_socket.h"

// The port the listener is bound to, one of 47820-47823; 0 until listening succeeded. Written once
// by the link thread before it accepts anything.
extern std::atomic<int32_t> LinkPort;

// Thread entry of the link: serves the web tool's page and, over a WebSocket on 127.0.0.1, one
// connection at a time, until the process ends. Returns only when WinSock cannot start or no port
// is free.
DWORD WINAPI LinkThread(void* unused);

// A socket listening on 127.0.0.1 at the port (0: one the system chooses), exclusively; ~0 (the
// invalid socket) when the port is taken. WinSock must have started.
LinkSocket ListenOnLoopback(int port);

// Serves the listening socket until the process ends. The calling thread accepts every connection,
// reads its request and answers page requests and refusals itself, a few at once, each within its
// own time; an accepted WebSocket goes to a connection thread of the listener's own, which serves
// one at a time while later ones wait, so a page reload is answered while the old page still
// holds the link.
void ServeListener(LinkSocket listener);
