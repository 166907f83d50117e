// The parts of the page's requests that only look at text: free of platform calls.
#include "link/page_request.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

// A view into the request buffer: not owned and not NUL-terminated, so it is read by length alone
// and holds only while that buffer stands.
struct Span {
  const char* text;
  size_t length;
};

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The lengths are compared first, so a mere prefix never matches. Used for header names and host
// names; methods, versions and paths go through Equals, where case counts.
bool EqualsNoCase(Span span, const char* word) {
  const size_t n = std::strlen(word);
  if (span.length != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (Lower(span.text[i]) != Lower(word[i])) return false;
  return true;
}

bool Equals(Span span, const char* word) {
  return span.length == std::strlen(word) && std::memcmp(span.text, word, span.length) == 0;
}

const char* Find(const char* text, size_t length, const char* what) {
  const size_t n = std::strlen(what);
  // Written as i + n <= length because length - n would wrap around for a text shorter than what:
  // with length 2 and n 4 the loop does not run.
  for (size_t i = 0; i + n <= length; ++i)
    if (std::memcmp(text + i, what, n) == 0) return text + i;
  return nullptr;
}

// The head: up to and with the blank line, or everything when it has not arrived.
size_t HeadLength(const char* text, size_t length) {
  const char* end = Find(text, length, "\r\n\r\n");
  return end ? static_cast<size_t>(end - text) + 4 : length;
}

// Calls visit(name, value) for each header line of the head ("Name: value", the value without the
// blanks around it); lines without a colon are passed over.
template <typename Visit>
void ForEachHeader(const char* head, size_t length, Visit visit) {
  // The first line end closes the request line, which is therefore never visited; a text without
  // any line end has no headers.
  const char* line_end = Find(head, length, "\r\n");
  while (line_end) {
    const char* line = line_end + 2;
    const size_t left = length - static_cast<size_t>(line - head);
    line_end = Find(line, left, "\r\n");
    // A last line without its line end still counts, up to the end of the text, so a head cut off
    // by a full buffer is searched as far as it goes.
    const size_t line_length = line_end ? static_cast<size_t>(line_end - line) : left;
    const char* colon = static_cast<const char*>(std::memchr(line, ':', line_length));
    // line_end has already moved on, so skipping here cannot loop forever. The blank line passes
    // this way too.
    if (!colon) continue;
    const char* value = colon + 1;
    const char* value_end = line + line_length;
    while (value < value_end && (*value == ' ' || *value == '\t')) ++value;
    while (value_end > value && (value_end[-1] == ' ' || value_end[-1] == '\t')) --value_end;
    // The name is not trimmed: "Host : x" yields "Host " with its blank, which matches no name
    // looked for.
    visit(Span{line, static_cast<size_t>(colon - line)}, Span{value, static_cast<size_t>(value_end - value)});
  }
}

bool IsTokenChar(char c) {
  // strchr also finds the terminating NUL, so '\0' counts as a token character; JudgePageRequest
  // turns away a head with a NUL before it gets here.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// "METHOD SP TARGET SP HTTP/1.x", with nothing else on the line.
bool SplitRequestLine(Span line, Span* method, Span* target) {
  const char* space = static_cast<const char*>(std::memchr(line.text, ' ', line.length));
  if (!space || space == line.text) return false;
  *method = {line.text, static_cast<size_t>(space - line.text)};
  for (size_t i = 0; i < method->length; ++i)
    if (!IsTokenChar(method->text[i])) return false;
  const char* rest = space + 1;
  const size_t rest_length = line.length - method->length - 1;
  const char* second = static_cast<const char*>(std::memchr(rest, ' ', rest_length));
  if (!second || second == rest) return false;
  *target = {rest, static_cast<size_t>(second - rest)};
  // Everything after the second space, so a further space or word makes the comparison fail. For
  // "GET / HTTP/1.1" the line has 14 bytes, rest_length is 10 and the version takes 10 - 1 - 1 =
  // 8.
  const Span version{second + 1, rest_length - target->length - 1};
  if (!Equals(version, "HTTP/1.1") && !Equals(version, "HTTP/1.0")) return false;
  // The target is the visible part of ASCII: no control character, no blank, nothing above 0x7E.
  for (size_t i = 0; i < target->length; ++i) {
    const unsigned char c = static_cast<unsigned char>(target->text[i]);
    if (c <= 0x20 || c >= 0x7F) return false;
  }
  return true;
}

// The port must be spelled out and be the listener's own: for 47820, "LocalHost:47820" passes
// while "localhost" alone does not.
bool HostIsOurs(Span host, int port) {
  char name[32];
  for (const char* loopback : {"127.0.0.1", "localhost"}) {
    const int n = std::snprintf(name, sizeof name, "%s:%d", loopback, port);
    if (n > 0 && static_cast<size_t>(n) < sizeof name && EqualsNoCase(host, name)) return true;
  }
  return false;
}

// Paths match byte for byte with no percent-decoding or resolving of dots, so a request can only
// name an entry of the table.
const PageFile* FindPageFile(Span path) {
  if (Equals(path, "/")) path = {"/index.html", 11};
  for (size_t i = 0; i < kPageFileCount; ++i)
    if (Equals(path, kPageFiles[i].path)) return &kPageFiles[i];
  return nullptr;
}

const char* ReasonOf(int status) {
  switch (status) {
    case kStatusOk:
      return "OK";
    case kStatusBadRequest:
      return "Bad Request";
    case kStatusForbidden:
      return "Forbidden";
    case kStatusNotFound:
      return "Not Found";
    case kStatusMethodNotAllowed:
      return "Method Not Allowed";
    case kStatusUriTooLong:
      return "URI Too Long";
    case kStatusHeadersTooLarge:
      return "Request Header Fields Too Large";
  }
  return nullptr;
}

}  // namespace

// Either header is enough and its value is not looked at, so a faulty upgrade is refused by the
// handshake's rules and not answered as a page request. Works on an incomplete head too.
bool IsUpgradeRequest(const char* text, size_t length) {
  bool upgrade = false;
  ForEachHeader(text, HeadLength(text, length), [&](Span name, Span) {
    upgrade |= EqualsNoCase(name, "Upgrade") || EqualsNoCase(name, "Sec-WebSocket-Key");
  });
  return upgrade;
}

PageAnswer JudgePageRequest(const char* text, size_t length, bool complete, int port) {
  // Bad Request stands until a later check replaces it; the plain returns below rely on that.
  PageAnswer answer = {kStatusBadRequest, nullptr, false};
  const char* line_end = Find(text, length, "\r\n");
  if (!complete) {
    // The buffer filled first: a request line that long is a path no carried file has.
    answer.status = line_end ? kStatusHeadersTooLarge : kStatusUriTooLong;
    return answer;
  }
  const size_t head_length = HeadLength(text, length);
  if (!line_end || std::memchr(text, '\0', head_length)) return answer;
  Span method, target;
  if (!SplitRequestLine({text, static_cast<size_t>(line_end - text)}, &method, &target)) return answer;

  int hosts = 0;
  bool ours = false;
  ForEachHeader(text, head_length, [&](Span name, Span value) {
    if (!EqualsNoCase(name, "Host")) return;
    ++hosts;
    ours = HostIsOurs(value, port);
  });
  // Exactly one Host header: two are refused even when both are right, since ours keeps only the
  // last one's result. Checked before method and path, so a foreign host gets 403 whatever it asks
  // for.
  if (hosts != 1 || !ours) {
    answer.status = kStatusForbidden;
    return answer;
  }
  const bool head = Equals(method, "HEAD");
  if (!head && !Equals(method, "GET")) {
    answer.status = kStatusMethodNotAllowed;
    return answer;
  }
  if (target.text[0] != '/') return answer;
  const char* query = static_cast<const char*>(std::memchr(target.text, '?', target.length));
  // "/index.html?v=2" is looked up as "/index.html".
  const Span path{target.text, query ? static_cast<size_t>(query - target.text) : target.length};
  answer.file = FindPageFile(path);
  answer.status = answer.file ? kStatusOk : kStatusNotFound;
  // For HEAD the file stays set without a body, so the head still announces the file's type and
  // size.
  answer.with_body = answer.file && !head;
  return answer;
}

size_t BuildPageAnswerHead(const PageAnswer& answer, int port, char* out, size_t size) {
  const char* reason = ReasonOf(answer.status);
  if (!reason || size == 0) return 0;
  int n;
  if (answer.status == kStatusOk && answer.file) {
    // The inline hash sources bring their own leading space, hence no blank before their %s; empty
    // ones leave just 'self'.
    n = std::snprintf(out, size,
                      "HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %zu\r\nCache-Control: no-cache\r\n"
                      "X-Content-Type-Options: nosniff\r\nContent-Security-Policy: default-src 'none'; "
                      "script-src 'self'%s; style-src 'self'%s; img-src 'self' data: blob:; "
                      "connect-src ws://127.0.0.1:%d ws://localhost:%d http://127.0.0.1:%d http://localhost:%d "
                      "data: blob:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'\r\n"
                      "Connection: close\r\n\r\n",
                      answer.file->content_type, answer.file->size, kPageInlineScriptSources, kPageInlineStyleSources,
                      port, port, port, port);
  } else {
    n = std::snprintf(out, size, "HTTP/1.1 %d %s\r\n%sContent-Length: 0\r\nConnection: close\r\n\r\n", answer.status,
                      reason, answer.status == kStatusMethodNotAllowed ? "Allow: GET, HEAD\r\n" : "");
  }
  // snprintf returns the length the whole text needs: with size 100, 99 fits beside the NUL and
  // 100 does not. A cut head gives 0, and the caller then closes without an answer.
  return n > 0 && static_cast<size_t>(n) < size ? static_cast<size_t>(n) : 0;
}
