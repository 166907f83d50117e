// The parts of the handshake that only look at text: free of platform calls.
#include "link/handshake.h"

#include <cstdio>
#include <cstring>

#include "link/base64.h"
#include "link/link_settings.h"
#include "link/sha1.h"

namespace {

// Turns the text of an upgrade request into a verdict and the pieces of its answer. Once
// RequestComplete has seen the blank line that ends the headers, ParseUpgradeRequest copies the
// origin and the key into an UpgradeRequest, and JudgeUpgradeRequest decides from that copy alone.
// A refusal takes its whole HTTP answer from RefusalAnswer; an accepted key goes through
// ComputeAcceptValue. All request text must end in a NUL, as the searches have no other bound.
bool StartsWithNoCase(const char* text, const char* prefix) {
  for (; *prefix; ++text, ++prefix) {
    char a = *text, b = *prefix;
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// The value after "Name:": blanks (spaces only) skipped, up to a carriage return, cut to size - 1.
void CopyValue(const char* value, char* out, size_t size) {
  while (*value == ' ') ++value;
  size_t n = 0;
  // n + 1 < size keeps one place for the NUL. A longer value is cut without a sign, which is why
  // OriginAllowed judges by length whether the field was filled.
  while (value[n] && value[n] != '\r' && n + 1 < size) {
    out[n] = value[n];
    ++n;
  }
  out[n] = '\0';
}

bool StartsWith(const char* text, size_t length, const char* prefix) {
  size_t n = std::strlen(prefix);
  return length >= n && std::memcmp(text, prefix, n) == 0;
}

// Compares text with a and b joined, without building the joined string. The length is tested
// first, so neither memcmp reads past text.
bool Equals(const char* text, size_t length, const char* a, const char* b = "") {
  size_t na = std::strlen(a), nb = std::strlen(b);
  return length == na + nb && std::memcmp(text, a, na) == 0 && std::memcmp(text + na, b, nb) == 0;
}

}  // namespace

void ParseUpgradeRequest(const char* text, UpgradeRequest* out) {
  out->has_origin = false;
  out->origin[0] = '\0';
  out->has_key = false;
  out->key[0] = '\0';
  static const char kOrigin[] = "Origin";
  static const char kKey[] = "Sec-WebSocket-Key";
  // Starting at the first line break passes over the request line. The has_ flags make the first
  // of repeated headers count.
  for (const char* line = std::strstr(text, "\r\n"); line; line = std::strstr(line, "\r\n")) {
    line += 2;
    // The colon must follow the name at once, so a longer name with the same start is not taken.
    // For "Origin" it stands at index 6, and the value begins at 7, which is sizeof with its NUL.
    if (!out->has_origin && StartsWithNoCase(line, kOrigin) && line[sizeof kOrigin - 1] == ':') {
      out->has_origin = true;
      CopyValue(line + sizeof kOrigin, out->origin, sizeof out->origin);
    } else if (!out->has_key && StartsWithNoCase(line, kKey) && line[sizeof kKey - 1] == ':') {
      out->has_key = true;
      CopyValue(line + sizeof kKey, out->key, sizeof out->key);
    }
  }
}

bool OriginAllowed(const char* origin) {
  size_t length = std::strlen(origin);
  // A value that fills the field may have been cut: what is judged would not be what the browser
  // sent, and a foreign origin whose first characters end in an allowed host would pass.
  if (length >= kOriginValueChars) return false;
  if (length >= 1 && origin[length - 1] == '/') --length;
  const size_t host = std::strlen(WebToolHost);
  if (Equals(origin, length, "https://", WebToolHost)) return true;
  if (Equals(origin, length, "https://", SecondSiteHost)) return true;
  if (Equals(origin, length, "https://www.", SecondSiteHost)) return true;
  // A subdomain of the web tool's host: something, then ".", then the host.
  if (length >= 10 + host && StartsWith(origin, length, "https://") && origin[length - host - 1] == '.' &&
      std::memcmp(origin + length - host, WebToolHost, host) == 0)
    return true;
  if (StartsWith(origin, length, "http://localhost:") || Equals(origin, length, "http://localhost")) return true;
  if (StartsWith(origin, length, "http://127.0.0.1:") || Equals(origin, length, "http://127.0.0.1")) return true;
  return false;
}

void ComputeAcceptValue(const char* key, char (&accept)[29]) {
  char joined[256];
  int n = std::snprintf(joined, sizeof joined, "%s258EAFA5-E914-47DA-95CA-C5AB0DC85B11", key);
  if (n < 0) n = 0;
  // snprintf returns the length it wanted, not what it wrote; without this bound the hash would
  // read past joined.
  if (n >= static_cast<int>(sizeof joined)) n = sizeof joined - 1;
  uint8_t digest[20];
  Sha1(joined, static_cast<size_t>(n), digest);
  // 20 digest bytes become 28 base64 characters, which with the NUL fill accept exactly.
  Base64Encode(digest, sizeof digest, accept, sizeof accept);
}

HandshakeVerdict JudgeUpgradeRequest(const UpgradeRequest& request) {
  // The origin is judged before the key, so a foreign page gets 403 whether or not it sent a key.
  if (!request.has_origin) return HandshakeVerdict::kRefuseNoOrigin;
  if (!OriginAllowed(request.origin)) return HandshakeVerdict::kRefuseOrigin;
  if (!request.has_key) return HandshakeVerdict::kUpgradeRequired;
  return HandshakeVerdict::kAccept;
}

bool RequestComplete(const char* text) { return std::strstr(text, "\r\n\r\n") != nullptr; }

const char* RefusalAnswer(HandshakeVerdict verdict) {
  static const char k403[] = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  static const char k426[] = "HTTP/1.1 426 Upgrade Required\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  switch (verdict) {
    case HandshakeVerdict::kRefuseNoOrigin:
    case HandshakeVerdict::kRefuseOrigin:
      return k403;
    case HandshakeVerdict::kUpgradeRequired:
      return k426;
    case HandshakeVerdict::kAccept:
      break;
  }
  // kAccept has no refusal text, so a caller must look at the verdict before using the result as a
  // string.
  return nullptr;
}
