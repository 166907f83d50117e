#pragma once
// The WebSocket opening handshake (RFC 6455): read the upgrade request, judge the page's origin,
// answer 101, 403 or 426. This half is free of platform calls; the socket half is
// handshake_socket.h.
#include <cstddef>
#include <cstdint>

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
