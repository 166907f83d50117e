#pragma once
// The WebSocket opening handshake (RFC 6455): read the upgrade request, judge the page's origin,
// answer 101, 403 or 426.
#include <cstddef>
#include <cstdint>

#include "link/link_socket.h"

inline constexpr size_t kRequestBufferBytes = 8192;  // 8191 received bytes and a NUL
inline constexpr size_t kOriginValueChars = 255;     // the most of an Origin value that is held
inline constexpr size_t kKeyValueChars = 127;        // the most of a key value that is held

// The two headers the handshake looks at; nothing else of the request counts.
struct UpgradeRequest {
  bool has_origin;
  char origin[kOriginValueChars + 1];  // as received, cut at kOriginValueChars characters
  bool has_key;
  char key[kKeyValueChars + 1];  // as received, cut at kKeyValueChars characters
};

// Finds the first Origin and Sec-WebSocket-Key lines after any "\r\n" of the NUL-terminated text.
void ParseUpgradeRequest(const char* text, UpgradeRequest* out);

// The origin value as received; one trailing "/" is dropped before it is compared. A value of
// kOriginValueChars characters or more is refused: it reached the cut.
bool OriginAllowed(const char* origin);

// base64(SHA-1(key + the RFC 6455 GUID)): 28 characters and a NUL.
void ComputeAcceptValue(const char* key, char (&accept)[29]);

enum class HandshakeVerdict { kRefuseNoOrigin, kRefuseOrigin, kUpgradeRequired, kAccept };
HandshakeVerdict JudgeUpgradeRequest(const UpgradeRequest& request);

// Whether the received text holds the blank line that ends the request headers.
bool RequestComplete(const char* text);

// The answer to a refused upgrade (403 or 426, each with Connection: close); null for kAccept.
const char* RefusalAnswer(HandshakeVerdict verdict);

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
