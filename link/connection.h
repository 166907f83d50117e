#pragma once
// One upgraded connection, message by message, and the requests "hello", "target", "next" and
// "restore". A "put" header is held until the binary message with its pixels arrives, and so is the
// header of a keep file sent in; the requests on kept renders are those of link/keep_requests.h.
#include "link/link_socket.h"

inline constexpr int kPutHeaderBytes = 512;  // 511 characters of the header and a NUL
inline constexpr int kRequestNameBytes = 32;

// Serves the connection until it ends; the caller closes the socket.
void ServeConnection(LinkSocket socket);
// Answers one text message that is not a "put" header.
void DispatchRequest(LinkSocket socket, const char* text);
