#pragma once
// One upgraded connection, message by message, and the requests "hello", "target", "next" and
// "restore". A "put" header is held until the binary message with its pixels arrives, and so is the
// header of a keep file sent in; the requests on kept renders are those of link/keep_requests.h.
#include "link/link_socket.h"

// Serves the connection until it ends; the caller closes the socket. The hello names the port,
// the listener's.
void ServeConnection(LinkSocket socket, int port);
