#pragma once
// The opening handshake on the link socket: the request's time limits, the review that logs a
// refusal, the 101 answer, and the close that lets the peer read everything sent.
#include "link/handshake.h"
#include "link/link_socket.h"

// A whole request must arrive within this time: a peer that connects and never finishes it, or
// trickles it byte by byte, is dropped without an answer.
inline constexpr unsigned kRequestTimeoutMs = 10000;
// How long a closing connection waits for the peer to finish: a browser closes at once on an answer
// or the close frame; a peer that keeps sending is cut off after it.
inline constexpr unsigned kDrainTimeoutMs = 1000;

// Parses and judges a received upgrade request (the text up to its first NUL) and logs a refusal
// by its origin ("link: refused a connection from ..."); the verdict says what to answer.
HandshakeVerdict ReviewUpgradeRequest(const char* request, UpgradeRequest* parsed);

// Sends the 101 answer to an accepted request on a blocking socket and logs the connection. True when
// it went out and the socket carries frames now; false when it is to be closed.
bool CompleteHandshake(LinkSocket socket, const UpgradeRequest& request);

// Ends a connection so that the peer sees everything sent on it: the sending side is shut down and
// what the peer still sends is read and dropped for kDrainTimeoutMs at most before the socket is
// closed (closing with unread bytes resets the connection, and the peer may lose the answer).
void CloseLinkSocket(LinkSocket socket);
