// libFuzzer target: a request as the link reads it (at most the request buffer). An upgrade is
// parsed as the handshake does (the text up to its first NUL), judged and, when accepted, answered
// with an accept value; any other request is judged as a page request and its answer's head built.
#include <cstdint>
#include <cstring>

#include "link/handshake.h"
#include "link/page_request.h"

namespace {

constexpr int kPort = 47820;

// What the page's answer must be, whatever the request: one head, ending the head once; a file
// only on a 200, and then the one its path names.
void CheckPageAnswer(const char* request, size_t length) {
  const bool complete = [&] {
    for (size_t i = 0; i + 4 <= length; ++i)
      if (std::memcmp(request + i, "\r\n\r\n", 4) == 0) return true;
    return false;
  }();
  const PageAnswer answer = JudgePageRequest(request, length, complete, kPort);
  if ((answer.status == kStatusOk) != (answer.file != nullptr)) __builtin_trap();
  if (answer.with_body && !answer.file) __builtin_trap();
  if (answer.file) {
    const size_t path = std::strlen(answer.file->path);
    const char* target = static_cast<const char*>(std::memchr(request, ' ', length)) + 1;
    const bool index = std::strcmp(answer.file->path, "/index.html") == 0 && target[0] == '/' &&
                       (target[1] == ' ' || target[1] == '?');
    if (!index && std::memcmp(target, answer.file->path, path) != 0) __builtin_trap();
  }
  char head[kPageAnswerHeadBytes];
  const size_t n = BuildPageAnswerHead(answer, kPort, head, sizeof head);
  if (n < 4 || std::memcmp(head + n - 4, "\r\n\r\n", 4) != 0) __builtin_trap();
  for (size_t i = 0; i + 4 < n; ++i)
    if (std::memcmp(head + i, "\r\n\r\n", 4) == 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char request[kRequestBufferBytes];
  const size_t n = size < kRequestBufferBytes - 1 ? size : kRequestBufferBytes - 1;
  std::memcpy(request, data, n);
  request[n] = '\0';
  if (!IsUpgradeRequest(request, n)) {
    CheckPageAnswer(request, n);
    return 0;
  }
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
