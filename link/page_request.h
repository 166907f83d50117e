#pragma once
// Plain HTTP requests on the link's port: the module serves the web tool's page, which it carries
// (link/page_files.h), to the browser that opens its address. Nothing in a request names a file on
// disk: a request path is looked up in the carried table, and that is all.
#include <cstddef>

#include "link/page_files.h"

// Status codes of the answers to page requests.
inline constexpr int kStatusOk = 200;
inline constexpr int kStatusBadRequest = 400;
inline constexpr int kStatusForbidden = 403;
inline constexpr int kStatusNotFound = 404;
inline constexpr int kStatusMethodNotAllowed = 405;
inline constexpr int kStatusUriTooLong = 414;
inline constexpr int kStatusHeadersTooLarge = 431;

// An answer's head (status line and headers, the policy with its hashes included) fits in this.
inline constexpr size_t kPageAnswerHeadBytes = 2048;

// Whether the request's head (its text up to the blank line, or all of it when the blank line has
// not arrived) holds an Upgrade header or a Sec-WebSocket-Key: such a request goes to the WebSocket
// handshake, everything else is a page request.
bool IsUpgradeRequest(const char* text, size_t length);

struct PageAnswer {
  int status;
  const PageFile* file;  // the file of a 200 answer; null otherwise
  bool with_body;        // false for HEAD and for every refusal
};

// The answer to a page request of length bytes (not NUL-terminated); complete tells whether its
// blank line arrived before the request buffer filled. Only a Host of 127.0.0.1:port or
// localhost:port is served (another name would be a foreign site rebinding its name to 127.0.0.1).
PageAnswer JudgePageRequest(const char* text, size_t length, bool complete, int port);

// Writes the answer's head into out; returns its length (0 when it did not fit). A 200 answer names
// the file's type and size and the page's policy: its own scripts and styles, and a WebSocket to
// the port that served it, nothing else.
size_t BuildPageAnswerHead(const PageAnswer& answer, int port, char* out, size_t size);
