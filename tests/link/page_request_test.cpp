// The page's requests as text: which requests go to the handshake, the answers to what a buffer
// holds when it fills, and the carried files against webtool/ on disk.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "link/page_files.h"
#include "link/page_request.h"

namespace {

TEST(PageRequest, UpgradesAreToldFromPageRequestsByTheirHeadAlone) {
  const struct {
    std::string request;
    bool upgrade;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:47820\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nUpgrade: websocket\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nupgrade:websocket\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nsec-websocket-key: x\r\n\r\n", true},
      // Only headers count: not the request line, a name with a blank before its colon, the body.
      {"GET /Upgrade: HTTP/1.1\r\nHost: 127.0.0.1:47820\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nUpgrade : websocket\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:47820\r\n\r\nUpgrade: websocket\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nX-Upgrade: websocket\r\n\r\n", false},
      // A head that has not ended yet: what has arrived.
      {"GET / HTTP/1.1\r\nSec-WebSocket-Key: x\r\nX: yyyy", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsUpgradeRequest(c.request.data(), c.request.size()), c.upgrade) << c.request;
}

TEST(PageRequest, AFullBufferIsALongPathOrHeadersTooLarge) {
  const std::string path = "GET /" + std::string(8000, 'a');
  const std::string headers = "GET / HTTP/1.1\r\nHost: 127.0.0.1:47820\r\nX: " + std::string(8000, 'x');
  EXPECT_EQ(JudgePageRequest(path.data(), path.size(), false, 47820).status, kStatusUriTooLong);
  EXPECT_EQ(JudgePageRequest(headers.data(), headers.size(), false, 47820).status, kStatusHeadersTooLarge);
  // The same text once ended is judged as any other request.
  const std::string ended = headers + "\r\n\r\n";
  const PageAnswer answer = JudgePageRequest(ended.data(), ended.size(), true, 47820);
  EXPECT_EQ(answer.status, kStatusOk);
  ASSERT_NE(answer.file, nullptr);
  EXPECT_STREQ(answer.file->path, "/index.html");
  EXPECT_TRUE(answer.with_body);
}

TEST(PageRequest, TheHostMustNameTheListeningPort) {
  const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:47821\r\n\r\n";
  EXPECT_EQ(JudgePageRequest(request.data(), request.size(), true, 47821).status, kStatusOk);
  EXPECT_EQ(JudgePageRequest(request.data(), request.size(), true, 47820).status, kStatusForbidden);
  EXPECT_EQ(JudgePageRequest(request.data(), request.size(), true, 4782).status, kStatusForbidden);
}

TEST(PageRequest, TheHeadOfAnAnswerIsWholeOrNothing) {
  const std::string request = "GET /js/ui.js HTTP/1.1\r\nHost: localhost:47820\r\n\r\n";
  const PageAnswer answer = JudgePageRequest(request.data(), request.size(), true, 47820);
  char head[kPageAnswerHeadBytes];
  const size_t n = BuildPageAnswerHead(answer, 47820, head, sizeof head);
  ASSERT_GT(n, 0u);
  const std::string text(head, n);
  EXPECT_NE(text.find("\r\nContent-Type: text/javascript; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(
      text.find(
          "connect-src ws://127.0.0.1:47820 ws://localhost:47820 http://127.0.0.1:47820 http://localhost:47820 data: blob:;"),
      std::string::npos);
  EXPECT_EQ(BuildPageAnswerHead(answer, 47820, head, n), 0u);
  EXPECT_EQ(BuildPageAnswerHead(answer, 47820, head, n + 1), n);
  EXPECT_EQ(BuildPageAnswerHead(PageAnswer{299, nullptr, false}, 47820, head, sizeof head), 0u);
}

#ifdef SABLETINT_WEBTOOL_DIR
// The carried files are webtool/'s as they are now, the page among them.
TEST(PageFiles, AreTheFilesOfTheWebTool) {
  bool index = false;
  for (size_t i = 0; i < kPageFileCount; ++i) {
    const PageFile& file = kPageFiles[i];
    index |= std::strcmp(file.path, "/index.html") == 0;
    std::ifstream in(std::string(SABLETINT_WEBTOOL_DIR) + file.path, std::ios::binary);
    const std::string disk{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(file.bytes), file.size), disk) << file.path;
  }
  EXPECT_TRUE(index);
}
#endif

}  // namespace
