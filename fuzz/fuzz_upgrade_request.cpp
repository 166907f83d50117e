// libFuzzer target: the upgrade request as the handshake reads it (the text up to its first NUL,
// at most the request buffer), parsed, judged and, when accepted, answered with an accept value.
#include <cstdint>
#include <cstring>

#include "link/handshake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char request[kRequestBufferBytes];
  const size_t n = size < kRequestBufferBytes - 1 ? size : kRequestBufferBytes - 1;
  std::memcpy(request, data, n);
  request[n] = '\0';
  UpgradeRequest parsed;
  ParseUpgradeRequest(request, &parsed);
  const size_t origin = std::strlen(parsed.origin), key = std::strlen(parsed.key);
  if (origin > kOriginValueChars || key > kKeyValueChars) __builtin_trap();
  if ((!parsed.has_origin && origin) || (!parsed.has_key && key)) __builtin_trap();
  // A value is a copy of received text: no line end inside it.
  if (std::strchr(parsed.origin, '\r') || std::strchr(parsed.key, '\r')) __builtin_trap();
  const HandshakeVerdict verdict = JudgeUpgradeRequest(parsed);
  if (verdict == HandshakeVerdict::kAccept && origin >= kOriginValueChars) __builtin_trap();
  if (verdict == HandshakeVerdict::kAccept) {
    char accept[29];
    ComputeAcceptValue(parsed.key, accept);
    if (std::strlen(accept) != 28 || accept[27] != '=') __builtin_trap();
  }
  RequestComplete(request);
  return 0;
}
