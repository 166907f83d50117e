// The link in-process on a real socket: the handshake's answers, frames as a browser sends them,
// and the requests against renders on the real runtime.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "common/version.h"
#include "image/image_fit.h"
#include "keep/keep_store.h"
#include "link/frame_io.h"
#include "link/link_settings.h"
#include "tests/link/link_server.h"
#include "tests/support/link_client.h"
#include "tests/support/transfer_support.h"

namespace link_test {
namespace {

const char k403[] = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const char k426[] = "HTTP/1.1 426 Upgrade Required\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const std::string kNoDevice =
    R"({"op":"error","msg":"The game has not loaded any render yet. Open the roster first."})";
const std::string kUnknown = R"({"op":"error","msg":"unknown request"})";
const std::string kNoHeader = R"({"op":"put","ok":false,"msg":"pixels without a put header"})";
const std::string kHello = R"({"op":"hello","plugin":")" SABLETINT_VERSION R"(","game":"WWE 2K26","port":)";
// The hello reply without its scene number, which these tests do not follow.
std::string WithoutScene(std::string reply) {
  const size_t at = reply.find(",\"scene\":");
  if (at == std::string::npos) return reply;
  const size_t end = reply.find_first_not_of("0123456789", at + 9);
  return reply.erase(at, end - at);
}
// Whether this runtime takes a whole image of kImageBytes into its socket buffers at once, with
// the peer's receive buffer as small as LinkClient::SetReceiveBuffer(4096) makes it and nothing
// read: a non-blocking send on a connection of the test's own that never says it would block.
// Wine 10 does (whatever the receive buffer), Wine 8 does not; where it does, no target's send is
// left in progress for a test to act beside.
bool RuntimeTakesWholeImages() {
  constexpr int kImageBytes = 4 << 20;
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(0x7F000001);
  int length = sizeof address;
  bool whole = false;
  SOCKET client = INVALID_SOCKET, server = INVALID_SOCKET;
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(listener, 1) == 0 &&
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const int small = 4096;
    setsockopt(client, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&small), sizeof small);
    if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
      server = accept(listener, nullptr, nullptr);
  }
  if (server != INVALID_SOCKET) {
    u_long on = 1;
    ioctlsocket(server, FIONBIO, &on);
    const std::vector<char> image(kImageBytes, 'x');
    int sent = 0;
    for (int r; sent < kImageBytes && (r = send(server, image.data() + sent, kImageBytes - sent, 0)) > 0;) sent += r;
    whole = sent == kImageBytes;
  }
  for (SOCKET s : {server, client, listener})
    if (s != INVALID_SOCKET) closesocket(s);
  return whole;
}

// https:// and a 253-character host whose first 247 characters end in ".<tool host>".
const std::string kCutOrigin =
    "https://" + std::string(255 - 9 - std::string(WebToolHost).size(), 'a') + "." + WebToolHost + ".xy.io";

class LinkTest : public transfer_test::TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    ResetKeepStoreForTest();
    port_ = TestServerPort();
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    EndConnection();
    ResetKeepStoreForTest();
    TransferTest::TearDown();
  }
  // Closes the client and waits until the server has seen it, so that no link work runs into the
  // next case's tables.
  void EndConnection() {
    if (!open_) return;
    client_.Close();
    open_ = false;
    WaitForDisconnect(2000);
    ++disconnects_;
  }
  // Whether the server logged the disconnect of the connection after the last one seen, within
  // deadline_ms (a bound only: the wait ends on the line).
  bool WaitForDisconnect(DWORD deadline_ms) const {
    for (const DWORD start = GetTickCount(); Count("link: disconnected") < disconnects_ + 1; Sleep(10))
      if (GetTickCount() - start >= deadline_ms) return false;
    return true;
  }
  bool Open() {
    EndConnection();
    open_ = client_.Upgrade(port_);
    return open_;
  }
  int Count(const std::string& line) const { return transfer_test::CountLines(LogLines(), line); }
  int CountStarting(const std::string& start) const {
    int n = 0;
    for (const std::string& line : LogLines()) n += line.rfind(start, 0) == 0;
    return n;
  }
  std::string Hello() const { return kHello + std::to_string(port_) + ",\"kept\":0}"; }
  // A request answered: the next message the server sends is its reply.
  std::string Ask(const std::string& text) {
    client_.SendText(text);
    return client_.ReadText();
  }
  // Waits until the server has dropped the connection; the disconnect line counts as seen.
  bool ServerClosed() {
    bool closed = client_.Closed();
    client_.Close();
    open_ = false;
    WaitForDisconnect(2000);
    ++disconnects_;
    return closed;
  }

  int port_ = 0;
  LinkClient client_;
  bool open_ = false;
  int disconnects_ = 0;
};

TEST_F(LinkTest, HandshakeAnswersAndLogsByOrigin) {
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const std::string kFullHead = "GET / HTTP/1.1\r\nOrigin: http://localhost:3000\r\n" + key + "X: ";
  const struct {
    std::string request;
    std::string answer;
    std::string log;  // "" = no line
  } cases[] = {
      {LinkClient::UpgradeRequest("Origin: http://evil.example\r\n"), k403,
       "link: refused a connection from http://evil.example"},
      {LinkClient::UpgradeRequest("Origin : http://localhost:8000\r\n"), k403,
       "link: refused a connection from (no origin)"},
      // An upgrade without a key; a request with neither an Upgrade header nor a key is a page request.
      {"GET / HTTP/1.1\r\nUpgrade: websocket\r\nOrigin: http://127.0.0.1:8000\r\n\r\n", k426, ""},
      {"GET / HTTP/1.1\r\n" + key + "\r\n", k403, "link: refused a connection from (no origin)"},
      {"GET / HTTP/1.1\r\nOrigin: http://bad\x01\nforged\r\n" + key + "\r\n", k403,
       "link: refused a connection from http://bad??forged"},
      // A foreign host whose first 255 characters end in ".<tool host>": refused, not cut and let in.
      {"GET / HTTP/1.1\r\nOrigin: " + kCutOrigin + "\r\n" + key + "\r\n", k403,
       "link: refused a connection from " + kCutOrigin.substr(0, 255)},
      // More than the buffer holds and no blank line: the first 8191 bytes are judged as they are,
      // and the link reads what follows them as frames (here a close).
      {kFullHead + std::string(8191 - kFullHead.size(), 'x') + LinkClient::FrameBytes(8, ""),
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
       "link: connected (http://localhost:3000)"},
  };
  for (const auto& c : cases) {
    const int lines_before = static_cast<int>(LogLines().size());
    LinkClient client;
    ASSERT_TRUE(client.Connect(port_));
    client.SendRaw(c.request);
    EXPECT_EQ(client.ReadAnswer(), c.answer) << c.request.substr(0, 80);
    client.Close();
    for (int i = 0; i < 100 && static_cast<int>(LogLines().size()) == lines_before && !c.log.empty(); ++i) Sleep(10);
    if (c.answer[9] == '1') {
      WaitForDisconnect(2000);
      ++disconnects_;
    }
    std::vector<std::string> lines = LogLines();
    std::vector<std::string> added(lines.begin() + lines_before, lines.end());
    added.erase(std::remove(added.begin(), added.end(), "link: disconnected"), added.end());
    EXPECT_EQ(added, c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log});
  }
}

// The in-process server for a client on the Linux side, which sees resets that Wine's own client
// hides (tests/link/refusal_reset_test.sh): runs only when that script asks, printing the port
// and serving for the seconds it names.
TEST_F(LinkTest, ServesAClientOutsideWine) {
  char seconds[16];
  if (!GetEnvironmentVariableA("SABLETINT_LINK_SERVE_SECONDS", seconds, sizeof seconds)) GTEST_SKIP();
  std::printf("serving on port %d\n", port_);
  std::fflush(stdout);
  Sleep(static_cast<DWORD>(std::atoi(seconds)) * 1000);
}

TEST_F(LinkTest, ARequestThatNeverEndsIsDroppedAndTheNextPageServed) {
  LinkClient stalled;
  ASSERT_TRUE(stalled.Connect(port_, 30000));
  stalled.SendRaw("GET / HTTP/1.1\r\nOrigin: http://localhost:8000\r\n");
  const DWORD start = GetTickCount();
  EXPECT_TRUE(stalled.Closed());
  EXPECT_LT(GetTickCount() - start, 20000u);
  EXPECT_EQ(stalled.ReadAnswer(), "");
  ASSERT_TRUE(Open());
  EXPECT_EQ(WithoutScene(Ask(R"({"op":"hello"})")), Hello());
}

TEST_F(LinkTest, HelloWorksBeforeAnyRenderAndOtherRequestsAskForTheRoster) {
  ASSERT_TRUE(Open());
  EXPECT_EQ(Count("link: connected (http://localhost:8000)"), 1);
  EXPECT_EQ(WithoutScene(Ask(R"({"op":"hello"})")), Hello());
  EXPECT_EQ(Ask(R"({"op":"target"})"), kNoDevice);
  EXPECT_EQ(Ask("not json at all"), kNoDevice);
  EXPECT_EQ(Ask(R"({"op":"restore"})"), kNoDevice);
}

TEST_F(LinkTest, FramesAreAssembledAroundControlFrames) {
  ASSERT_TRUE(Open());
  // Three fragments with a ping, a pong and a reserved control frame between them.
  client_.SendFrame(1, R"({"op":)", false);
  client_.SendFrame(9, "are you there");
  Frame pong = client_.ReadFrame();
  EXPECT_EQ(pong.opcode, 10);
  EXPECT_TRUE(pong.fin);
  EXPECT_EQ(pong.payload, "are you there");
  client_.SendFrame(10, "unasked");
  client_.SendFrame(0, R"("hel)", false);
  client_.SendFrame(9, std::string(125, 'p'));  // the longest ping
  EXPECT_EQ(client_.ReadFrame().payload, std::string(125, 'p'));
  client_.SendFrame(0, R"(lo"})", true);
  EXPECT_EQ(WithoutScene(client_.ReadText()), Hello());
  // Binaries without a put header are answered, so that the page never waits for ever.
  client_.SendFrame(2, "pixels without a header");
  EXPECT_EQ(client_.ReadText(), kNoHeader);
  EXPECT_EQ(WithoutScene(Ask(R"({"op":"hello"})")), Hello());
}

// Frames a client may not send end the connection with a close frame of code 1002.
TEST_F(LinkTest, FramesAgainstTheProtocolCloseWith1002) {
  const auto with_first_byte = [](std::string frame, uint8_t first) {
    frame[0] = static_cast<char>(first);
    return frame;
  };
  const std::string hello = R"({"op":"hello"})";
  const struct {
    std::string bytes;
    std::string fault;
  } cases[] = {
      {LinkClient::FrameBytes(1, hello, true, false), "an unmasked frame"},
      {LinkClient::FrameBytes(9, "ping", true, false), "an unmasked frame"},
      {with_first_byte(LinkClient::FrameBytes(1, hello), 0xC1), "reserved bits set"},
      {with_first_byte(LinkClient::FrameBytes(1, hello), 0xA1), "reserved bits set"},
      {with_first_byte(LinkClient::FrameBytes(9, "x"), 0x99), "reserved bits set"},
      {LinkClient::FrameBytes(3, "reserved data"), "a reserved opcode"},
      {LinkClient::FrameBytes(7, "reserved data"), "a reserved opcode"},
      {LinkClient::FrameBytes(11, "reserved control"), "a reserved opcode"},
      {LinkClient::FrameBytes(15, "reserved control"), "a reserved opcode"},
      {LinkClient::FrameBytes(9, std::string(126, 'p')), "a fragmented or long control frame"},
      {LinkClient::FrameBytes(9, std::string(1 << 20, 'p')), "a fragmented or long control frame"},
      {LinkClient::FrameBytes(8, std::string(126, 'c')), "a fragmented or long control frame"},
      {LinkClient::FrameBytes(9, "half a ping", false), "a fragmented or long control frame"},
      // Inside a message as well.
      {LinkClient::FrameBytes(1, R"({"op":)", false) + LinkClient::FrameBytes(10, "pong", false),
       "a fragmented or long control frame"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(Open());
    client_.SendRaw(c.bytes);
    Frame close = client_.ReadFrame();
    EXPECT_EQ(close.opcode, 8) << c.fault;
    EXPECT_EQ(close.payload, std::string("\x03\xEA", 2)) << c.fault;
    EXPECT_TRUE(ServerClosed()) << c.fault;
  }
  EXPECT_EQ(Count("link: closing a connection that sent an unmasked frame"), 2);
  EXPECT_EQ(Count("link: closing a connection that sent reserved bits set"), 3);
  EXPECT_EQ(Count("link: closing a connection that sent a reserved opcode"), 4);
  EXPECT_EQ(Count("link: closing a connection that sent a fragmented or long control frame"), 5);
}

TEST_F(LinkTest, CloseFramesAreEchoedAndEndTheConnection) {
  const struct {
    std::string payload;
    std::string echoed;
  } cases[] = {{std::string("\x03\xE8", 2) + "going away", std::string("\x03\xE8", 2)}, {"", ""}, {"x", ""}};
  for (const auto& c : cases) {
    ASSERT_TRUE(Open());
    client_.SendFrame(8, c.payload);
    Frame close = client_.ReadFrame();
    EXPECT_EQ(close.opcode, 8);
    EXPECT_EQ(close.payload, c.echoed);
    EXPECT_TRUE(ServerClosed());
  }
}

TEST_F(LinkTest, MessagesEndTheConnectionWhenMalformedOrTooLarge) {
  ASSERT_TRUE(Open());
  client_.SendFrame(0, "orphan");
  EXPECT_TRUE(ServerClosed());
  EXPECT_EQ(Count("link: message too large"), 0);

  // A head that claims one byte more than a message may hold: refused before any payload is read.
  ASSERT_TRUE(Open());
  client_.SendRaw(std::string("\x82\xFF\0\0\0\0\x04\0\0\x01mask", 14));
  EXPECT_TRUE(ServerClosed());
  EXPECT_EQ(Count("link: message too large"), 1);

  // A frame of exactly 64 MiB passes, and so does a message of 64 MiB with control frames among its
  // fragments; two fragments of 40 MiB do not.
  ASSERT_TRUE(Open());
  const std::string half(size_t{32} << 20, 'p');
  client_.SendFrame(2, half + half);
  EXPECT_EQ(client_.ReadText(), kNoHeader);
  client_.SendRaw(LinkClient::FrameBytes(2, half, false) + LinkClient::FrameBytes(9, std::string(125, 'q')) +
                  LinkClient::FrameBytes(0, half, false) + LinkClient::FrameBytes(9, "r") +
                  LinkClient::FrameBytes(0, "", true));
  EXPECT_EQ(client_.ReadFrame().payload, std::string(125, 'q'));
  EXPECT_EQ(client_.ReadFrame().payload, "r");
  EXPECT_EQ(client_.ReadText(), kNoHeader);
  EXPECT_EQ(WithoutScene(Ask(R"({"op":"hello"})")), Hello());
  client_.SendFrame(2, std::string(size_t{40} << 20, 'p'), false);
  client_.SendRaw(std::string("\x80\xFF\0\0\0\0\x02\x80\0\0mask", 14));  // a final 40 MiB fragment
  EXPECT_TRUE(ServerClosed());
  EXPECT_EQ(Count("link: message too large"), 2);
}

// The link serves one page at a time: a peer that goes silent, or leaves a message unfinished, is
// closed once its bound runs out, and the page behind it is served. The bounds are shortened here.
TEST_F(LinkTest, ASilentOrStalledPeerIsClosedAndTheNextPageServed) {
  SetReceiveTimeoutsForTest(1000, 1000, 3000);
  const std::string put_head = std::string("\x82\xFF\0\0\0\0\x04\0\0\0mask", 14);  // 64 MiB promised
  const struct {
    const char* what;
    std::string sent;  // then silence
    int trickle;       // bytes of a 64 MiB frame sent one by one after that, 0 = none
    const char* log;
  } cases[] = {
      {"silent", "", 0, "link: closing a connection that sent nothing for "},
      {"silent after a ping", LinkClient::FrameBytes(9, "x"), 0, "link: closing a connection that sent nothing for "},
      {"half a head", put_head.substr(0, 5), 0, "link: closing a connection that stalled inside a message for "},
      {"a 64 MiB head and a byte", put_head + "p", 0, "link: closing a connection that stalled inside a message for "},
      {"half a message", LinkClient::FrameBytes(1, R"({"op":)", false), 0,
       "link: closing a connection that stalled inside a message for "},
      {"a trickle", put_head, 200, "link: closing a connection whose message took over "},
  };
  for (const auto& c : cases) {
    const int lines_before = CountStarting(c.log);
    ASSERT_TRUE(Open()) << c.what;
    client_.SendRaw(c.sent);
    if (!c.sent.empty() && c.sent[0] == '\x89') {
      EXPECT_EQ(client_.ReadFrame().opcode, 10) << c.what;
    }
    std::thread trickle([&] {
      for (int i = 0; i < c.trickle && client_.SendRaw("p"); ++i) Sleep(20);
    });
    LinkClient next;
    const DWORD start = GetTickCount();
    EXPECT_TRUE(next.Upgrade(port_)) << c.what;
    const DWORD waited = GetTickCount() - start;
    std::printf("[ link ] %s: the next page waited %lu ms\n", c.what, static_cast<unsigned long>(waited));
    next.SendText(R"({"op":"hello"})");
    EXPECT_EQ(WithoutScene(next.ReadText()), Hello()) << c.what;
    trickle.join();
    EXPECT_EQ(CountStarting(c.log), lines_before + 1) << c.what;
    EXPECT_TRUE(ServerClosed()) << c.what;
    next.Close();
    WaitForDisconnect(2000);
    ++disconnects_;
  }
  SetReceiveTimeoutsForTest(kIdleTimeoutMs, kStallTimeoutMs, kMessageTimeoutMs);
}

TEST_F(LinkTest, RequestNamesMatchExactly) {
  Render();
  ASSERT_TRUE(Open());
  for (const char* text :
       {R"({"op":"Hello"})", R"({"op":"hello "})", R"({"op":"targets"})", R"({"op":"RESTORE"})", R"({"name":"hello"})",
        "not json", R"({"op":"target012345678901234567890123456789"})", "{\"op\":\t\"hello\"}"})
    EXPECT_EQ(Ask(text), kUnknown) << text;
  EXPECT_EQ(WithoutScene(Ask(R"({"op" :   "hello"})")), Hello());
  // The request's own "op", the first of them, never one inside a value.
  for (const char* text : {R"({"a":{"op":"restore"},"op":"hello"})", R"({"a":"\"op\":\"restore\"","op":"hello"})",
                           R"({"op":"hello","op":"restore"})", R"({"a":[{"op":"target"}], "op":"hello"})"})
    EXPECT_EQ(WithoutScene(Ask(text)), Hello()) << text;
  EXPECT_EQ(Ask(R"({"a":{"op":"restore"}})"), kUnknown);
  EXPECT_EQ(Count("link: restored"), 0);
}

uint32_t Word(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(bytes[at + i]);
  return v;
}

// A picture with a gradient and some transparency, w x h RGBA.
std::string Picture(int w, int h) {
  std::string pixels(static_cast<size_t>(w) * h * 4, '\0');
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      char* p = &pixels[(static_cast<size_t>(y) * w + x) * 4];
      p[0] = static_cast<char>(x * 255 / w);
      p[1] = static_cast<char>(y * 255 / h);
      p[2] = static_cast<char>((x + y) & 0xFF);
      p[3] = static_cast<char>(x < w / 8 ? 0 : 255);
    }
  return pixels;
}

// Many small frames cost one receive for many: a message in 1-byte fragments, and pings between a
// put's fragments, each answered, go through at the pace of the bytes.
TEST_F(LinkTest, ManySmallFramesAreReadThroughTheBuffer) {
  RenderId id = 0;
  Render(&id);
  ASSERT_TRUE(Open());
  const size_t kFragmentedBytes = size_t{1} << 20;
  std::string fragments = LinkClient::FrameBytes(2, "p", false);
  fragments.reserve(kFragmentedBytes * 7);
  for (size_t i = 1; i < kFragmentedBytes; ++i) fragments += LinkClient::FrameBytes(0, "p", i + 1 == kFragmentedBytes);
  DWORD start = GetTickCount();
  client_.SendRaw(fragments);
  EXPECT_EQ(client_.ReadText(), kNoHeader);
  std::printf("[ link ] %zu bytes in 1-byte fragments: %lu ms\n", kFragmentedBytes,
              static_cast<unsigned long>(GetTickCount() - start));

  const int kPings = 1000;
  const std::string picture = Picture(256, 256);
  std::string put = LinkClient::FrameBytes(1, R"({"op":"put","id":)" + std::to_string(id) + R"(,"w":256,"h":256})");
  const size_t piece = picture.size() / kPings;
  for (int i = 0; i < kPings; ++i) {
    put += LinkClient::FrameBytes(i == 0 ? 2 : 0, picture.substr(i * piece, piece), false);
    put += LinkClient::FrameBytes(9, std::string(100, static_cast<char>('a' + i % 26)));
  }
  put += LinkClient::FrameBytes(0, picture.substr(kPings * piece), true);
  start = GetTickCount();
  // Sent while the pongs are read: neither side's buffers need hold them all.
  std::thread sender([&] { client_.SendRaw(put); });
  for (int i = 0; i < kPings; ++i) {
    Frame pong = client_.ReadFrame();
    if (pong.opcode != 10 || pong.payload != std::string(100, static_cast<char>('a' + i % 26))) {
      ADD_FAILURE() << "pong " << i << ": " << pong.opcode;
      break;
    }
  }
  sender.join();
  EXPECT_NE(client_.ReadText().find(R"("ok":true)"), std::string::npos);
  std::printf("[ link ] a put with %d pings among its fragments: %lu ms\n", kPings,
              static_cast<unsigned long>(GetTickCount() - start));
}

TEST_F(LinkTest, TargetSendsTheReplyAndTheTopMipAsDds) {
  RenderId id = 0;
  ID3D12Resource* render = Render(&id);
  const transfer_test::Bytes packed = FilledRender(render, 7);
  ASSERT_TRUE(Open());
  for (const char* op : {"target", "next"}) {
    client_.SendText(std::string(R"({"op":")") + op + "\"}");
    EXPECT_EQ(client_.ReadText(),
              "{\"op\":\"target\",\"id\":" + std::to_string(id) +
                  ",\"w\":1536,\"h\":1536,\"mips\":11,\"changed\":false,\"drawnMsAgo\":null,\"onScreen\":false}");
    size_t head_size = 0;
    Frame dds = client_.ReadFrame(&head_size);
    EXPECT_EQ(dds.opcode, 2);
    EXPECT_EQ(head_size, 10u);
    ASSERT_EQ(dds.payload.size(), 148u + 384u * 6144u);
    EXPECT_EQ(dds.payload.substr(0, 4), "DDS ");
    EXPECT_EQ(Word(dds.payload, 12), 1536u);
    EXPECT_EQ(Word(dds.payload, 28), 1u);
    EXPECT_EQ(Word(dds.payload, 128), 77u);
    EXPECT_EQ(std::memcmp(packed.data(), dds.payload.data() + 148, 384 * 6144), 0);
    EXPECT_EQ(Count("link: " + std::string(op) + " -> render #" + std::to_string(id)), 1);
  }
}

// Rows with slack behind them in the read-back (1000 / 4 or 2040 / 4 blocks of 16 bytes is no
// multiple of the 256-byte row pitch) go out packed, whether their last call of rows is full (510
// rows) or not (250).
TEST_F(LinkTest, TargetPacksTheRowsOfANarrowRender) {
  for (const UINT64 side : {1000, 2040}) {
    RenderId id = 0;
    ID3D12Resource* render = Render(&id, 1, side);
    const transfer_test::Bytes packed = FilledRender(render, 12);
    const TextureLayout layout = Layout(render);
    ASSERT_NE(layout.footprints[0].row_pitch, layout.row_sizes[0]);
    ASSERT_TRUE(Open());
    client_.SendText(R"({"op":"target"})");
    const std::string w = std::to_string(side);
    EXPECT_EQ(client_.ReadText(), "{\"op\":\"target\",\"id\":" + std::to_string(id) + ",\"w\":" + w + ",\"h\":" + w +
                                      ",\"mips\":1,\"changed\":false,\"drawnMsAgo\":null,\"onScreen\":false}");
    size_t head_size = 0;
    Frame dds = client_.ReadFrame(&head_size);
    EXPECT_EQ(head_size, 10u);
    EXPECT_TRUE(dds.fin);
    ASSERT_EQ(dds.payload.size(), 148u + packed.size());
    EXPECT_EQ(Word(dds.payload, 12), side);
    EXPECT_TRUE(std::memcmp(packed.data(), dds.payload.data() + 148, packed.size()) == 0) << side;
    // Nothing follows the image.
    EXPECT_EQ(WithoutScene(Ask(R"({"op":"hello"})")), Hello());
    GameReleases(render);
  }
}

// The image goes out of the copy channel's read-back buffer with the ActionLock let go: the lock
// can be had while the page has read nothing, and a read-back that runs meanwhile (as the worker's
// keep pass or F7 would) gets a buffer of its own and leaves the rows being sent alone.
TEST_F(LinkTest, ACopyWhileATargetIsSentLeavesItsRowsAlone) {
  if (RuntimeTakesWholeImages()) GTEST_SKIP() << "the runtime takes a whole image at once: no send left to copy beside";
  RenderId ids[2] = {};
  ID3D12Resource* renders[2] = {Render(&ids[0], 1, 2048), Render(&ids[1], 1, 2048)};
  const transfer_test::Bytes packed[2] = {FilledRender(renders[0], 31), FilledRender(renders[1], 32)};
  // A small window: most of the 4 MiB image is still to go out while nothing is read.
  client_.SetReceiveBuffer(4096);
  ASSERT_TRUE(Open());
  client_.SendText(R"({"op":"target"})");
  // The pick's line is written under the lock, before the read-back.
  for (int i = 0; i < 3000 && CountStarting("link: target -> render #") == 0; ++i) Sleep(10);
  ASSERT_EQ(CountStarting("link: target -> render #"), 1);
  const int picked = Count("link: target -> render #" + std::to_string(ids[0])) == 1 ? 0 : 1;
  bool taken = false;
  for (int i = 0; i < 3000 && !(taken = TryEnterCriticalSection(&ActionLock)); ++i) Sleep(10);
  ASSERT_TRUE(taken) << "the lock was held while the page read nothing";
  const bool sending = ReadBackLentForTest();
  if (!sending) LeaveCriticalSection(&ActionLock);
  ASSERT_TRUE(sending) << "the image went out before the page read any of it";
  const uint32_t made = TransferBuffersMadeForTest();
  uint64_t size = 0;
  uint8_t* other = ReadBackTopLevel(renders[1 - picked], Layout(renders[1 - picked]), &size);
  EXPECT_NE(other, nullptr);
  std::free(other);
  EXPECT_EQ(TransferBuffersMadeForTest(), made + 1) << "the read-back was handed the buffer being sent";
  // Read with the lock still held: the sends need none of it.
  const std::string reply = client_.ReadText();
  Frame dds = client_.ReadFrame();
  LeaveCriticalSection(&ActionLock);
  const std::string named = R"({"op":"target","id":)" + std::to_string(ids[picked]) + ",";
  EXPECT_EQ(reply.substr(0, named.size()), named);
  ASSERT_EQ(dds.payload.size(), 148u + packed[picked].size());
  EXPECT_TRUE(std::memcmp(packed[picked].data(), dds.payload.data() + 148, packed[picked].size()) == 0);
}

// A page that leaves inside the image costs the connection only: the read-back buffer comes back
// to the channel (the next target makes no new one) and the next page gets every byte.
TEST_F(LinkTest, APageThatLeavesInsideTheImageLosesNothing) {
  if (RuntimeTakesWholeImages())
    GTEST_SKIP() << "the runtime takes a whole image at once: the page cannot leave inside it";
  RenderId id = 0;
  ID3D12Resource* render = Render(&id, 1, 2048);
  const transfer_test::Bytes packed = FilledRender(render, 33);
  // The send ends on the reset of the connection, or at the latest on this deadline (a loaded Wine
  // was seen to notice the reset only then).
  SetReplySendTimeoutForTest(2000);
  client_.SetReceiveBuffer(4096);
  ASSERT_TRUE(Open());
  client_.SendText(R"({"op":"target"})");
  ASSERT_EQ(client_.ReadText().substr(0, 15), R"({"op":"target",)");
  char some[4096];
  ASSERT_TRUE(client_.ReceiveExactly(some, sizeof some));
  client_.Close();
  open_ = false;
  WaitForDisconnect(30000);
  SetReplySendTimeoutForTest(10000);
  ASSERT_EQ(Count("link: disconnected"), ++disconnects_);
  EXPECT_EQ(Count("link: a reply could not be sent"), 1);

  EnterCriticalSection(&ActionLock);
  const uint32_t made = TransferBuffersMadeForTest();
  LeaveCriticalSection(&ActionLock);
  client_.SetReceiveBuffer(0);
  ASSERT_TRUE(Open());
  client_.SendText(R"({"op":"target"})");
  EXPECT_EQ(client_.ReadText().substr(0, 15), R"({"op":"target",)");
  Frame dds = client_.ReadFrame();
  ASSERT_EQ(dds.payload.size(), 148u + packed.size());
  EXPECT_TRUE(std::memcmp(packed.data(), dds.payload.data() + 148, packed.size()) == 0);
  EnterCriticalSection(&ActionLock);
  EXPECT_EQ(TransferBuffersMadeForTest(), made) << "the buffer of the cut send never came back";
  LeaveCriticalSection(&ActionLock);
}

TEST_F(LinkTest, APageThatStopsReadingDoesNotKeepTheActionLock) {
  ID3D12Resource* render = Render();
  FilledRender(render, 8);
  SetReplySendTimeoutForTest(500);
  ASSERT_TRUE(Open());
  // Far more image bytes than the socket buffers hold, and none of them read.
  for (int i = 0; i < 6; ++i) client_.SendText(R"({"op":"target"})");
  bool taken = false;
  for (int i = 0; i < 300 && !taken; ++i) {
    Sleep(100);
    taken = TryEnterCriticalSection(&ActionLock);
  }
  if (taken) LeaveCriticalSection(&ActionLock);
  SetReplySendTimeoutForTest(10000);
  EXPECT_TRUE(taken) << "a blocked reply kept the ActionLock";
  // The page goes away; the server notices and serves the next one.
  client_.Close();
  open_ = false;
  WaitForDisconnect(30000);
  EXPECT_EQ(Count("link: disconnected"), ++disconnects_);
}

// A reply that cannot go out in time ends the connection: the page holds part of a frame, and
// anything sent after it would land inside that frame.
TEST_F(LinkTest, AReplyThatCannotGoOutEndsTheConnection) {
  ID3D12Resource* render = Render();
  FilledRender(render, 9);
  SetReplySendTimeoutForTest(500);
  ASSERT_TRUE(Open());
  for (int i = 0; i < 6; ++i) client_.SendText(R"({"op":"target"})");
  client_.SendText(R"({"op":"hello"})");
  const DWORD start = GetTickCount();
  WaitForDisconnect(15000);
  const DWORD waited = GetTickCount() - start;
  SetReplySendTimeoutForTest(10000);
  EXPECT_EQ(Count("link: disconnected"), disconnects_ + 1) << "the server kept the connection";
  EXPECT_EQ(Count("link: a reply could not be sent"), 1);
  EXPECT_LT(waited, 5000u);
  // Whole replies, then a cut one and the end; the hello is never answered.
  int texts = 0, images = 0;
  for (;;) {
    Frame frame = client_.ReadFrame();
    if (frame.opcode == -1) break;
    EXPECT_EQ(frame.opcode, texts == images ? 1 : 2);
    if (frame.opcode == 1) {
      EXPECT_EQ(frame.payload.substr(0, 15), R"({"op":"target",)");
      ++texts;
    } else {
      ++images;
    }
  }
  EXPECT_LT(images, 6);
  EXPECT_TRUE(client_.Closed());
  client_.Close();
  open_ = false;
  ++disconnects_;
}

TEST_F(LinkTest, TargetWithNothingToPick) {
  ID3D12Resource* render = Render();
  GameReleases(render);  // the registry's own reference is all that is left
  ASSERT_TRUE(Open());
  EXPECT_EQ(Ask(R"({"op":"target"})"),
            R"({"op":"error","msg":"No render on screen. Highlight a wrestler in the game first."})");
}

TEST_F(LinkTest, PutRefusesBadSizesAndRendersThatAreGone) {
  RenderId id = 0;
  Render(&id);
  ASSERT_TRUE(Open());
  const std::string bad = R"({"op":"put","ok":false,"msg":"bad image size"})";
  const std::string gone =
      R"({"op":"put","ok":false,"msg":"That render is no longer loaded. Pick the wrestler again."})";
  const std::string ids = std::to_string(id);
  const struct {
    std::string header;
    size_t bytes;
    std::string reply;
  } cases[] = {
      {R"({"op":"put","id":)" + ids + R"(,"w":0,"h":4})", 0, bad},
      {R"({"op":"put","id":)" + ids + R"(,"h":4})", 16, bad},
      {R"({"op":"put","id":)" + ids + R"(,"w":-4,"h":-4})", 64, bad},
      {R"({"op":"put","id":)" + ids + R"(,"w":8193,"h":1})", 8193 * 4, bad},
      {R"({"op":"put","id":)" + ids + R"(,"w":4,"h":4})", 65, bad},
      {R"({"op":"put","id":)" + ids + R"(,"w":4,"h":4})", 63, bad},
      {R"({"op":"put","w":4,"h":4})", 64, gone},
      {R"({"op":"put","id":0,"w":4,"h":4})", 64, gone},
      {R"({"op":"put","id":999,"w":4,"h":4})", 64, gone},
      // Only the first 511 characters are held: the size behind them reads as missing.
      {R"({"op":"put","id":)" + ids + ",\"pad\":\"" + std::string(520, ' ') + R"(","w":4,"h":4})", 64, bad},
  };
  for (const auto& c : cases) {
    client_.SendText(c.header);
    client_.SendFrame(2, std::string(c.bytes, 'x'));
    EXPECT_EQ(client_.ReadText(), c.reply) << c.header.substr(0, 60);
  }
  EXPECT_EQ(Count("link: put"), 0);
  EXPECT_TRUE(ChangedCount() == 0);
}

TEST_F(LinkTest, PutWritesThePictureAndRestoreUndoesIt) {
  RenderId id = 0;
  ID3D12Resource* render = Render(&id);
  const transfer_test::Bytes original = FilledRender(render, 11);
  ASSERT_TRUE(Open());
  const std::string ids = std::to_string(id);
  const std::string picture = Picture(300, 200);

  // A header, then a hello, then another header: the hello is answered and the last header used.
  client_.SendText(R"({"op":"put","id":)" + ids + R"(,"w":1,"h":1})");
  EXPECT_EQ(WithoutScene(Ask(R"({"op":"hello"})")), Hello());
  client_.SendText(R"({"op":"put","id":)" + ids + R"(,"w":300,"h":200,"keep":true})");
  client_.SendFrame(2, picture);
  const std::string reply = client_.ReadText();
  const std::string prefix = R"({"op":"put","ok":true,"id":)" + ids + R"(,"ms":)";
  ASSERT_EQ(reply.substr(0, prefix.size()), prefix) << reply;
  EXPECT_EQ(reply.substr(reply.find(",\"kept\"")), R"(,"kept":false,"keptTotal":0})");
  const std::string ms = reply.substr(prefix.size(), reply.find(",\"kept\"") - prefix.size());
  EXPECT_EQ(Count("link: put 300x200 into render #" + ids + ": ok (" + ms + "ms)"), 1);

  // The render holds the picture fitted and encoded for every level.
  const TextureLayout layout = Layout(render);
  uint8_t* expected = EncodeMipChain(reinterpret_cast<const uint8_t*>(picture.data()), 300, 200, layout);
  ASSERT_NE(expected, nullptr);
  EXPECT_TRUE(Contents(render) == Packed(expected, layout));
  std::free(expected);
  EXPECT_EQ(ChangedCount(), 1);

  // A second binary without a header is refused: the header went with the first.
  client_.SendFrame(2, picture);
  EXPECT_EQ(client_.ReadText(), kNoHeader);
  EXPECT_EQ(CountStarting("link: put "), 1);
  client_.SendText(R"({"op":"target"})");
  EXPECT_NE(client_.ReadText().find("\"changed\":true,"), std::string::npos);
  EXPECT_EQ(client_.ReadFrame().opcode, 2);

  EXPECT_EQ(Ask(R"({"op":"restore"})"), R"({"op":"restore","count":1,"forgot":0})");
  EXPECT_EQ(Count("link: restored 1 render(s), forgot 0 kept render(s)"), 1);
  EXPECT_TRUE(Contents(render) == original);
  EXPECT_EQ(ChangedCount(), 0);
  client_.SendText(R"({"op":"target"})");
  EXPECT_NE(client_.ReadText().find("\"changed\":false,"), std::string::npos);
  EXPECT_EQ(client_.ReadFrame().opcode, 2);
  EXPECT_EQ(Ask(R"({"op":"restore"})"), R"({"op":"restore","count":0,"forgot":0})");
  EXPECT_EQ(Count("link: restored 0 render(s), forgot 0 kept render(s)"), 1);
}

// A page that gives up on a put (Cancel, a closed tab) closes its socket, and the browser still
// sends what it had queued first: the module then finds the close behind the pixels and writes
// nothing. One send of it all lands in one read, as it would behind a game that was not answering.
TEST_F(LinkTest, APutWhosePageLeftBehindItsPixelsWritesNothing) {
  RenderId id = 0;
  ID3D12Resource* render = Render(&id);
  const transfer_test::Bytes original = FilledRender(render, 12);
  ASSERT_TRUE(Open());
  const std::string ids = std::to_string(id);
  client_.SendRaw(LinkClient::FrameBytes(1, R"({"op":"put","id":)" + ids + R"(,"w":16,"h":16,"keep":1})") +
                  LinkClient::FrameBytes(2, Picture(16, 16)) + LinkClient::FrameBytes(8, std::string("\x03\xE8", 2)));
  // The next frame from the module is the echo of the close, no put reply before it.
  EXPECT_EQ(client_.ReadFrame().opcode, 8);
  EXPECT_TRUE(ServerClosed());
  EXPECT_EQ(Count("link: the page left before its put into render #" + ids + " was written: nothing written"), 1);
  EXPECT_EQ(CountStarting("link: put "), 0);
  EXPECT_TRUE(Contents(render) == original);
  EXPECT_EQ(ChangedCount(), 0);
  EXPECT_EQ(KeepIndexCount(), 0);
}

// Pixels of a put arrive in pieces: one frame in bursts, frames of many sizes with a ping between,
// and frames that end up longer or shorter than the header said. The render gets exactly the
// contents encoded from the whole picture (the pixels are fitted while they arrive), and a size
// that turns out wrong is refused with the render untouched.
TEST_F(LinkTest, PixelsArrivingInPiecesGiveTheContentsOfTheWholePicture) {
  RenderId id = 0;
  ID3D12Resource* render = Render(&id);
  const transfer_test::Bytes original = FilledRender(render, 13);
  ASSERT_TRUE(Open());
  const std::string ids = std::to_string(id);
  const TextureLayout layout = Layout(render);
  const int w = 700, h = 500;
  const std::string header = R"({"op":"put","id":)" + ids + R"(,"w":700,"h":500})";
  const std::string ok = R"({"op":"put","ok":true,"id":)" + ids + R"(,"ms":)";
  const std::string bad = R"({"op":"put","ok":false,"msg":"bad image size"})";
  enum Shape { kBursts, kFrames, kLonger, kShorter };
  const Shape shapes[] = {kBursts, kFrames, kLonger, kFrames, kShorter, kBursts};
  transfer_test::Bytes written = original;
  int seed = 0;
  for (const Shape shape : shapes) {
    std::string picture = Picture(w, h);
    for (size_t k = 0; k < picture.size(); k += 4093) picture[k] = static_cast<char>(picture[k] + 17 * ++seed);
    client_.SendText(header);
    if (shape == kBursts) {
      // One frame whose bytes come in a few bursts: rows arrive while the first ones are encoded.
      const std::string frame = LinkClient::FrameBytes(2, picture);
      const size_t cuts[] = {0, 7, frame.size() / 5, frame.size() / 2, frame.size() - 3, frame.size()};
      for (size_t c = 0; c + 1 < std::size(cuts); ++c) {
        ASSERT_TRUE(client_.SendRaw(frame.substr(cuts[c], cuts[c + 1] - cuts[c])));
        Sleep(5);
      }
    } else {
      // Frames of many sizes, a ping among them; one byte more or less than the header's size.
      std::string bytes = picture;
      if (shape == kLonger) bytes += 'x';
      if (shape == kShorter) bytes.pop_back();
      size_t at = 0;
      for (size_t piece = 1; at < bytes.size(); piece = piece * 7 + 3) {
        const size_t n = std::min(piece, bytes.size() - at);
        ASSERT_TRUE(client_.SendFrame(at == 0 ? 2 : 0, bytes.substr(at, n), at + n == bytes.size()));
        if (at == 0) {
          client_.SendFrame(9, "ping");
          EXPECT_EQ(client_.ReadFrame().payload, "ping");
        }
        at += n;
      }
    }
    const std::string reply = client_.ReadText();
    if (shape == kLonger || shape == kShorter) {
      EXPECT_EQ(reply, bad);
    } else {
      EXPECT_EQ(reply.substr(0, ok.size()), ok) << reply;
      uint8_t* expected = EncodeMipChain(reinterpret_cast<const uint8_t*>(picture.data()), w, h, layout);
      ASSERT_NE(expected, nullptr);
      written = Packed(expected, layout);
      std::free(expected);
    }
    EXPECT_TRUE(Contents(render) == written) << "after shape " << shape;
  }
  EXPECT_EQ(CountStarting("link: put 700x500 into render #" + ids + ": ok ("), 4);
}

// A page that goes away in the middle of its pixels gets nothing written, and the next page's put
// (whose pixels are encoded on the same worker threads) works.
TEST_F(LinkTest, APageThatLeavesInsideItsPixelsWritesNothing) {
  RenderId id = 0;
  ID3D12Resource* render = Render(&id);
  const transfer_test::Bytes original = FilledRender(render, 14);
  const std::string ids = std::to_string(id);
  const std::string header = R"({"op":"put","id":)" + ids + R"(,"w":640,"h":640})";
  const std::string picture = Picture(640, 640);
  for (const size_t part : {picture.size() / 3, picture.size() - 1}) {
    ASSERT_TRUE(Open());
    client_.SendText(header);
    const std::string frame = LinkClient::FrameBytes(2, picture);
    ASSERT_TRUE(client_.SendRaw(frame.substr(0, part)));
    const int disconnects = Count("link: disconnected");
    EndConnection();
    EXPECT_EQ(Count("link: disconnected"), disconnects + 1);
    EXPECT_EQ(CountStarting("link: put "), 0);
    EXPECT_TRUE(Contents(render) == original);
    EXPECT_EQ(ChangedCount(), 0);
  }
  ASSERT_TRUE(Open());
  client_.SendText(header);
  client_.SendFrame(2, picture);
  EXPECT_NE(client_.ReadText().find(R"("ok":true)"), std::string::npos);
  uint8_t* expected = EncodeMipChain(reinterpret_cast<const uint8_t*>(picture.data()), 640, 640, Layout(render));
  ASSERT_NE(expected, nullptr);
  EXPECT_TRUE(Contents(render) == Packed(expected, Layout(render)));
  std::free(expected);
}

// The put's quality field picks the encoder: "best" the best-quality one, anything else (or none)
// the exact one, byte for byte as without the field.
TEST_F(LinkTest, PutEncodesWithTheQualityAskedFor) {
  RenderId id = 0;
  ID3D12Resource* render = Render(&id);
  FilledRender(render, 5);
  ASSERT_TRUE(Open());
  const std::string ids = std::to_string(id);
  const std::string picture = Picture(300, 200);
  const TextureLayout layout = Layout(render);
  const auto* pixels = reinterpret_cast<const uint8_t*>(picture.data());
  uint8_t* exact = EncodeMipChain(pixels, 300, 200, layout, Bc3Quality::kExact);
  uint8_t* best = EncodeMipChain(pixels, 300, 200, layout, Bc3Quality::kBest);
  ASSERT_TRUE(exact != nullptr && best != nullptr);
  ASSERT_FALSE(Packed(exact, layout) == Packed(best, layout));
  const struct {
    const char* field;
    const uint8_t* contents;
  } cases[] = {
      {R"(,"quality":"best")", best},          {"", exact},
      {R"(,"quality":"exact")", exact},        {R"(,"quality":"best")", best},
      {R"(,"quality":"fastest")", exact},      {R"(,"quality":"BEST")", exact},
      {R"(,"quality":"best quality")", exact},
  };
  for (const auto& c : cases) {
    client_.SendText(R"({"op":"put","id":)" + ids + R"(,"w":300,"h":200)" + c.field + "}");
    client_.SendFrame(2, picture);
    const std::string reply = client_.ReadText();
    EXPECT_NE(reply.find(R"("ok":true)"), std::string::npos) << c.field << reply;
    EXPECT_TRUE(Contents(render) == Packed(c.contents, layout)) << c.field;
  }
  std::free(exact);
  std::free(best);
}

TEST_F(LinkTest, PutReachesARenderTheRegistryDroppedWhileItHasABackup) {
  RenderId id = 0;
  ID3D12Resource* render = Render(&id);
  FilledRender(render, 3);
  ASSERT_TRUE(Open());
  const std::string ids = std::to_string(id);
  const std::string put = R"({"op":"put","id":)" + ids + R"(,"w":8,"h":8})";
  client_.SendText(put);
  client_.SendFrame(2, Picture(8, 8));
  EXPECT_NE(client_.ReadText().find(R"("ok":true)"), std::string::npos);
  // The registry lets go of its oldest renders once it is full.
  for (int i = 0; i < kMaxRenders; ++i) Render(nullptr, 1, 1024);
  ID3D12Resource* tracked = RenderResource(id);
  EXPECT_EQ(tracked, nullptr);
  if (tracked) tracked->Release();
  client_.SendText(put);
  client_.SendFrame(2, Picture(8, 8));
  EXPECT_NE(client_.ReadText().find(R"("ok":true)"), std::string::npos);
}

TEST_F(LinkTest, PutKeepsOnRequestAndRestoreForgetsEveryKeptRender) {
  // A keep file of an earlier run, for a render that is not loaded now.
  CreateDirectoryW(Path(L"Sabletint_keep").c_str(), nullptr);
  FILE* earlier = _wfopen(Path(L"Sabletint_keep\\00000000000000AB.bin").c_str(), L"wb");
  ASSERT_NE(earlier, nullptr);
  fclose(earlier);
  RenderId id = 0;
  ID3D12Resource* render = Render(&id);
  FilledRender(render, 5);
  ASSERT_TRUE(Open());
  EXPECT_EQ(WithoutScene(Ask(R"({"op":"hello"})")), kHello + std::to_string(port_) + ",\"kept\":1}");

  client_.SendText(R"({"op":"put","id":)" + std::to_string(id) + R"(,"w":16,"h":16,"keep":-1})");
  client_.SendFrame(2, Picture(16, 16));
  const std::string reply = client_.ReadText();
  EXPECT_NE(reply.find(R"(,"kept":true,"keptTotal":2})"), std::string::npos) << reply;
  EXPECT_NE(Count("link: put 16x16 into render #" + std::to_string(id) + ": ok (" +
                  reply.substr(reply.find("\"ms\":") + 5, reply.find(",\"kept\"") - reply.find("\"ms\":") - 5) +
                  "ms), kept for next time"),
            0);
  const Fingerprint fingerprint = ChangedEntryAt(0)->fingerprint;
  wchar_t name[64];
  _snwprintf(name, 64, L"Sabletint_keep\\%016llX.bin", static_cast<unsigned long long>(fingerprint));
  EXPECT_TRUE(FileExists(name));

  EXPECT_EQ(Ask(R"({"op":"restore"})"), R"({"op":"restore","count":1,"forgot":2})");
  EXPECT_EQ(Count("link: restored 1 render(s), forgot 2 kept render(s)"), 1);
  EXPECT_FALSE(FileExists(name));
  EXPECT_FALSE(FileExists(L"Sabletint_keep\\00000000000000AB.bin"));
  EXPECT_EQ(WithoutScene(Ask(R"({"op":"hello"})")), Hello());
}

TEST_F(LinkTest, PutFailsOnceTheChangedListIsFull) {
  std::vector<RenderId> ids(kMaxChanged + 1);
  // Contents of their own, so that each has a fingerprint, and a keep file, of its own.
  for (RenderId& id : ids) {
    ID3D12Resource* render = Render(&id, 1, 1024);
    FilledRender(render, id);
  }
  ASSERT_TRUE(Open());
  for (size_t i = 0; i < ids.size(); ++i) {
    const std::string id = std::to_string(ids[i]);
    client_.SendText(R"({"op":"put","id":)" + id + R"(,"w":4,"h":4,"keep":1})");
    client_.SendFrame(2, Picture(4, 4));
    const std::string reply = client_.ReadText();
    const bool last = i == ids.size() - 1;
    EXPECT_EQ(reply.substr(0, 21), last ? R"({"op":"put","ok":fals)" : R"({"op":"put","ok":true)") << reply;
    if (last) {
      EXPECT_NE(reply.find(R"(,"kept":false,"keptTotal":32,"reason":"too many changed renders - press F7 first",)"),
                std::string::npos)
          << reply;
      bool logged = false;
      for (const std::string& line : LogLines())
        logged |= line.rfind("link: put 4x4 into render #" + id + ": FAILED (", 0) == 0 && line.back() == ')';
      EXPECT_TRUE(logged);
    }
  }
  EXPECT_EQ(Ask(R"({"op":"restore"})"), R"({"op":"restore","count":32,"forgot":32})");
}

// The real listener: the first free port of the four, skipping those other programs hold.
TEST(LinkListener, ListensOnTheFirstFreePortAndServesThere) {
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  std::vector<SOCKET> held;
  int highest_held = 0;
  for (int port = kFirstLinkPort; port <= kFirstLinkPort + 1; ++port) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(0x7F000001);
    address.sin_port = htons(static_cast<u_short>(port));
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(s, 4) == 0) {
      held.push_back(s);
      highest_held = port;
    } else {
      closesocket(s);
    }
  }
  LinkPort = 0;
  LogCapture log;
  CloseHandle(CreateThread(nullptr, 0, &LinkThread, nullptr, 0, nullptr));
  for (int i = 0; i < 500 && LinkPort == 0; ++i) Sleep(10);
  const int port = LinkPort;
  if (port == 0) {
    // Every port was taken by other programs; the thread said so and ended.
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"link: no free port in 47820-47823"});
  } else {
    EXPECT_GT(port, highest_held);
    EXPECT_LE(port, kLastLinkPort);
    EXPECT_EQ(log.Lines()[0],
              "link: waiting for " + std::string(WebToolHost) + " on 127.0.0.1:" + std::to_string(port));
    LinkClient client;
    ASSERT_TRUE(client.Upgrade(port));
    client.SendText(R"({"op":"hello"})");
    EXPECT_EQ(WithoutScene(client.ReadText()), kHello + std::to_string(port) + ",\"kept\":0}");
    client.Close();
    for (int i = 0; i < 200 && transfer_test::CountLines(log.Lines(), "link: disconnected") == 0; ++i) Sleep(10);
  }
  for (SOCKET s : held) closesocket(s);
}

}  // namespace
}  // namespace link_test
