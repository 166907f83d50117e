// The page the link serves, on a real socket: every carried file with its headers, hostile
// requests refused while the link goes on serving, page requests answered while a WebSocket holds
// the link, and a second WebSocket waiting for the first.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/page_files.h"
#include "tests/link/link_server.h"
#include "tests/support/link_client.h"
#include "tests/support/log_capture.h"
#include "tests/support/transfer_support.h"

namespace link_test {
namespace {

struct Answer {
  std::string head;  // up to and with the blank line
  std::string body;
};

class PageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = TestServerPort();
    ASSERT_NE(port_, 0);
  }
  // Every WebSocket a case opened has been served to its end, so none runs into the next case.
  void TearDown() override {
    for (int i = 0; i < 300 && Count("link: disconnected") < Count("link: connected (http://localhost:8000)"); ++i)
      Sleep(10);
  }

  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Get(const std::string& target, const std::string& host) const {
    return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nAccept: */*\r\n\r\n";
  }
  // Sends the bytes on a connection of its own and reads the answer to the server's close.
  Answer Fetch(const std::string& request) {
    LinkClient client;
    EXPECT_TRUE(client.Connect(port_));
    client.SendRaw(request);
    const std::string all = client.ReadToEnd();
    const size_t end = all.find("\r\n\r\n");
    if (end == std::string::npos) return {all, ""};
    return {all.substr(0, end + 4), all.substr(end + 4)};
  }
  std::string Expected200(const PageFile& file) const {
    return "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(file.content_type) +
           "\r\nContent-Length: " + std::to_string(file.size) +
           "\r\nCache-Control: no-cache\r\nX-Content-Type-Options: nosniff\r\n"
           "Content-Security-Policy: default-src 'none'; script-src 'self'" +
           kPageInlineScriptSources + "; style-src 'self'" + kPageInlineStyleSources +
           "; img-src 'self' data: blob:; connect-src ws://127.0.0.1:" + std::to_string(port_) +
           " ws://localhost:" + std::to_string(port_) + " http://127.0.0.1:" + std::to_string(port_) +
           " http://localhost:" + std::to_string(port_) +
           " data: blob:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'\r\nConnection: close\r\n\r\n";
  }
  int Count(const std::string& line) const { return transfer_test::CountLines(log_.Lines(), line); }

  int port_ = 0;
  LogCapture log_;
};

const PageFile& FileAt(const char* path) {
  for (size_t i = 0; i < kPageFileCount; ++i)
    if (std::string(kPageFiles[i].path) == path) return kPageFiles[i];
  ADD_FAILURE() << path << " is not carried";
  return kPageFiles[0];
}

TEST_F(PageTest, EveryCarriedFileIsServedWithItsHeaders) {
  for (size_t i = 0; i < kPageFileCount; ++i) {
    const PageFile& file = kPageFiles[i];
    const Answer answer = Fetch(Get(file.path, Host()));
    EXPECT_EQ(answer.head, Expected200(file)) << file.path;
    EXPECT_EQ(answer.body, std::string(reinterpret_cast<const char*>(file.bytes), file.size)) << file.path;
  }
  const PageFile& index = FileAt("/index.html");
  const std::string page(reinterpret_cast<const char*>(index.bytes), index.size);
  for (const std::string& host : {Host(), "localhost:" + std::to_string(port_), "LocalHost:" + std::to_string(port_)}) {
    for (const char* target : {"/", "/?ports=47822", "/index.html?x=%2e%2e"}) {
      const Answer answer = Fetch(Get(target, host));
      EXPECT_EQ(answer.head, Expected200(index)) << host << target;
      EXPECT_EQ(answer.body, page) << host << target;
    }
  }
  // HEAD: the same head, no body; HTTP/1.0 is answered too.
  const Answer head = Fetch("HEAD /js/ui.js HTTP/1.0\r\nHost: " + Host() + "\r\n\r\n");
  EXPECT_EQ(head.head, Expected200(FileAt("/js/ui.js")));
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(Count("link: page served"), 10);
}

TEST_F(PageTest, HostileRequestsAreRefusedAndTheLinkGoesOn) {
  const std::string port = std::to_string(port_);
  const std::string other_port = std::to_string(port_ == 47820 ? 47821 : 47820);
  const std::string k400 = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  const std::string k403 = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  const std::string k404 = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  const std::string k405 =
      "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET, HEAD\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  const std::string k414 = "HTTP/1.1 414 URI Too Long\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  const std::string k431 =
      "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  const struct {
    std::string request;
    std::string answer;
  } cases[] = {
      // A foreign site that rebinds its name to 127.0.0.1, another port, no host, two hosts.
      {Get("/", "evil.example:" + port), k403},
      {Get("/", "evil.example"), k403},
      {Get("/", "127.0.0.1:" + other_port), k403},
      {Get("/", "127.0.0.1"), k403},
      {Get("/", "127.0.0.1:" + port + ".evil.example"), k403},
      {"GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", k403},
      {"GET / HTTP/1.1\r\nHost: " + Host() + "\r\nHost: evil.example\r\n\r\n", k403},
      // Paths that leave the page, or name what it does not carry.
      {Get("/../index.html", Host()), k404},
      {Get("/js/../index.html", Host()), k404},
      {Get("/%2e%2e/%2e%2e/windows/win.ini", Host()), k404},
      {Get("/js/%2E%2E/index.html", Host()), k404},
      {Get("/..\\..\\Sabletint_probe.log", Host()), k404},
      {Get("/Sabletint_probe.log", Host()), k404},
      {Get("/serve.mjs", Host()), k404},
      {Get("/test/real.mjs", Host()), k404},
      {Get("/js/", Host()), k404},
      {Get("//index.html", Host()), k404},
      {Get("/index.html/", Host()), k404},
      {Get("http://" + Host() + "/", Host()), k400},
      {Get("*", Host()), k400},
      // Other methods, malformed request lines.
      {"POST / HTTP/1.1\r\nHost: " + Host() + "\r\nContent-Length: 5\r\n\r\nhello", k405},
      {"DELETE /index.html HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n", k405},
      {"get / HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n", k405},
      {"GET / HTTP/2.0\r\nHost: " + Host() + "\r\n\r\n", k400},
      {"GET /  HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n", k400},
      {"GET /\x01 HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n", k400},
      {"GET / HTTP/1.1\r\nHost: " + Host() + std::string("\r\nX: a\0b\r\n\r\n", 12), k400},
      {"\r\n\r\n", k400},
      // A 64 KB path; headers that fill the request buffer.
      {"GET /" + std::string(65536, 'a') + " HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n", k414},
      {"GET / HTTP/1.1\r\nHost: " + Host() + "\r\nX: " + std::string(9000, 'x') + "\r\n\r\n", k431},
  };
  for (const auto& c : cases) {
    const Answer answer = Fetch(c.request);
    EXPECT_EQ(answer.head, c.answer) << c.request.substr(0, 80);
    EXPECT_EQ(answer.body, "") << c.request.substr(0, 80);
  }
  EXPECT_EQ(Count("link: refused a page request (403)"), 7);

  // Pipelined: the first request is answered, then the connection ends.
  const Answer pipelined = Fetch(Get("/js/link.js", Host()) + Get("/", Host()) + Get("/js/ui.js", Host()));
  EXPECT_EQ(pipelined.head, Expected200(FileAt("/js/link.js")));
  EXPECT_EQ(pipelined.body.size(), FileAt("/js/link.js").size);

  // A request line that never ends holds none of the others up, and the link still serves.
  LinkClient slow;
  ASSERT_TRUE(slow.Connect(port_, 30000));
  slow.SendRaw("GET /index.ht");
  EXPECT_EQ(Fetch(Get("/", Host())).head, Expected200(FileAt("/index.html")));
  EXPECT_TRUE(slow.Quiet()) << "the page waited for the slow request";
  LinkClient socket;
  ASSERT_TRUE(socket.Upgrade(port_));
  socket.SendText(R"({"op":"hello"})");
  EXPECT_EQ(socket.ReadText().substr(0, 13), R"({"op":"hello")");
}

TEST_F(PageTest, APageIsServedWhileAWebSocketHoldsTheLinkAndTheNextOneWaits) {
  LinkClient first;
  ASSERT_TRUE(first.Upgrade(port_));
  first.SendText(R"({"op":"hello"})");
  ASSERT_NE(first.ReadText(), "");
  // The reload: its page and scripts while the old page is still connected.
  for (const char* path : {"/", "/js/ui.js", "/css/style.css"})
    EXPECT_EQ(Fetch(Get(path, Host())).head.substr(0, 15), "HTTP/1.1 200 OK") << path;

  // The new page's WebSocket waits for the old one; so does one more, whose page then goes away.
  LinkClient second, gone;
  ASSERT_TRUE(second.Connect(port_));
  second.SendRaw(LinkClient::UpgradeRequest("Origin: http://localhost:8000\r\n"));
  ASSERT_TRUE(gone.Connect(port_));
  gone.SendRaw(LinkClient::UpgradeRequest("Origin: http://127.0.0.1:9999\r\n"));
  gone.Close();
  EXPECT_EQ(Fetch(Get("/", Host())).head.substr(0, 15), "HTTP/1.1 200 OK");
  first.SendText(R"({"op":"hello"})");
  EXPECT_NE(first.ReadText(), "");
  EXPECT_TRUE(second.Quiet()) << "a second WebSocket was let in beside the first";

  // The old page goes: the new one is connected, and the one that went away never was.
  first.Close();
  EXPECT_EQ(second.ReadAnswer(),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
  second.SendText(R"({"op":"hello"})");
  EXPECT_EQ(second.ReadText().substr(0, 13), R"({"op":"hello")");
  EXPECT_EQ(Count("link: connected (http://127.0.0.1:9999)"), 0);

  // Four may wait; one more is told the link is busy.
  std::vector<LinkClient> waiting(4);
  for (LinkClient& client : waiting) {
    ASSERT_TRUE(client.Connect(port_));
    client.SendRaw(LinkClient::UpgradeRequest("Origin: http://localhost:8000\r\n"));
  }
  EXPECT_EQ(Fetch(LinkClient::UpgradeRequest("Origin: http://localhost:8000\r\n")).head,
            "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // Each is served in turn as the one before it ends.
  second.Close();
  for (LinkClient& client : waiting) {
    EXPECT_EQ(client.ReadAnswer().substr(0, 12), "HTTP/1.1 101");
    client.Close();
  }
}

}  // namespace
}  // namespace link_test
