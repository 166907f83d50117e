// The link's figures under Wine, printed beside their floors (nothing is judged):
// - small frames in the stand-in: a put of 16 MiB (or SABLETINT_BENCH_FRAGMENT_BYTES) in one frame
//   and in 1-byte fragments, and a 1024 x 1024 put with 1 000 and 32 000 pings of 100 bytes among
//   its fragments, each to its reply;
// - the put round trip in the stand-in from a client, 512 x 512 to 4096 x 4096 and 8192 x 2048,
//   against the raw loopback of the same bytes into this Wine process plus the threaded native
//   encode (SABLETINT_NATIVE_ENCODE, from encode_bench: "512x512=3.1;...");
// - the target round trip (reply and the 1536 x 1536 top level) against the read-back of that
//   level on this runtime plus the raw loopback of its bytes out of a Wine process.
// Run by bench/link/link_bench.sh, which builds both sides and passes the native figures in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/link/link_client.h"
#include "tests/run/run_folder.h"
#include "tests/transfer/transfer_support.h"

namespace {

using link_test::Frame;
using link_test::LinkClient;

double NowMs() {
  static LARGE_INTEGER frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f;
  }();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return 1000.0 * static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double g_read_back_ms = 0;

// A listening socket on a port of the system's choosing.
SOCKET Listen(int* port) {
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(0x7F000001);
  bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(listener, 4);
  int size = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
  *port = ntohs(address.sin_port);
  return listener;
}

// n bytes from a client into this process: received in calls of at most 1 MiB into a fresh block,
// as the module's first put of a connection would, then one byte back. Median of the runs.
double LoopbackIntoWine(size_t n, int runs) {
  int port = 0;
  SOCKET listener = Listen(&port);
  std::thread server([&] {
    for (int run = 0; run < runs; ++run) {
      SOCKET s = accept(listener, nullptr, nullptr);
      char* block = static_cast<char*>(std::malloc(n));
      size_t got = 0;
      while (got < n) {
        int r = recv(s, block + got, static_cast<int>(std::min<size_t>(n - got, 1 << 20)), 0);
        if (r <= 0) break;
        got += static_cast<size_t>(r);
      }
      send(s, "k", 1, 0);
      std::free(block);
      closesocket(s);
    }
  });
  const std::string bytes(n, 'p');
  std::vector<double> ms;
  for (int run = 0; run < runs; ++run) {
    LinkClient client;
    client.Connect(port);
    const double start = NowMs();
    client.SendRaw(bytes);
    char ack;
    client.ReceiveExactly(&ack, 1);
    ms.push_back(NowMs() - start);
  }
  server.join();
  closesocket(listener);
  return Median(ms);
}

// n bytes out of this process to a client, asked for with one byte. Median of the runs.
double LoopbackOutOfWine(size_t n, int runs) {
  int port = 0;
  SOCKET listener = Listen(&port);
  std::string bytes(n, 'd');
  std::thread server([&] {
    SOCKET s = accept(listener, nullptr, nullptr);
    for (int run = 0; run < runs; ++run) {
      char ask;
      if (recv(s, &ask, 1, 0) != 1) break;
      size_t sent = 0;
      while (sent < n) {
        int r = send(s, bytes.data() + sent, static_cast<int>(std::min<size_t>(n - sent, 1 << 20)), 0);
        if (r <= 0) break;
        sent += static_cast<size_t>(r);
      }
    }
    closesocket(s);
  });
  LinkClient client;
  client.Connect(port);
  std::string into(n, '\0');
  std::vector<double> ms;
  for (int run = 0; run < runs; ++run) {
    const double start = NowMs();
    client.SendRaw("?");
    client.ReceiveExactly(&into[0], n);
    ms.push_back(NowMs() - start);
  }
  client.Close();
  server.join();
  closesocket(listener);
  return Median(ms);
}

std::map<std::string, double> NativeEncode() {
  std::map<std::string, double> out;
  char text[1024];
  if (!GetEnvironmentVariableA("SABLETINT_NATIVE_ENCODE", text, sizeof text)) return out;
  std::string all = text;
  size_t at = 0;
  while (at < all.size()) {
    size_t end = all.find(';', at);
    if (end == std::string::npos) end = all.size();
    const std::string item = all.substr(at, end - at);
    const size_t eq = item.find('=');
    if (eq != std::string::npos) out[item.substr(0, eq)] = std::atof(item.c_str() + eq + 1);
    at = end + 1;
  }
  return out;
}

std::string Picture(int w, int h) {
  std::string pixels(static_cast<size_t>(w) * h * 4, '\0');
  uint32_t x = 12345;
  for (char& b : pixels) b = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  return pixels;
}

class ReadBack : public transfer_test::TransferTest {};

// The top level of a 1536 x 1536 render read back on this runtime, as the target does.
TEST_F(ReadBack, TopLevelOfTheStandinsRender) {
  ID3D12Resource* render = Render();
  FilledRender(render, 1);
  const TextureLayout layout = Layout(render);
  std::vector<double> ms;
  for (int run = 0; run < 11; ++run) {
    uint64_t size = 0;
    const double start = NowMs();
    uint8_t* block = ReadBackTopLevel(render, layout, &size);
    ms.push_back(NowMs() - start);
    ASSERT_NE(block, nullptr);
    std::free(block);
  }
  g_read_back_ms = Median(ms);
}

TEST(LinkBench, PutAndTargetInTheStandin) {
  const std::map<std::string, double> native = NativeEncode();
  RunFolder folder;
  StandinProcess game;
  ASSERT_TRUE(game.Start(folder.Standin()));
  ASSERT_TRUE(folder.WaitForLog("link: waiting for", 60000));
  const int port = folder.WaitForLinkPort();
  LinkClient page;
  ASSERT_TRUE(page.Upgrade(port, "http://localhost:8000"));
  ASSERT_EQ(game.Command("show 3"), "ok");
  ASSERT_EQ(game.Command("wait 300"), "ok");

  std::vector<double> target_ms;
  std::string id;
  size_t image_bytes = 0;
  for (int run = 0; run < 11; ++run) {
    const double start = NowMs();
    page.SendText(R"({"op":"target"})");
    const std::string reply = page.ReadText();
    Frame dds = page.ReadFrame();
    target_ms.push_back(NowMs() - start);
    std::smatch match;
    ASSERT_TRUE(std::regex_search(reply, match, std::regex(R"("id":(\d+))"))) << reply;
    id = match[1];
    image_bytes = dds.payload.size();
  }

  std::printf("\nput round trip into the stand-in's 1536 x 1536 render (median ms; %s)\n",
              native.empty() ? "no native figures given" : "native encode from encode_bench");
  std::printf("%-10s %9s %9s %9s %9s %9s %7s\n", "picture", "trip", "module", "loopback", "encode", "floor", "ratio");
  const int sizes[][2] = {{512, 512}, {1024, 1024}, {1536, 1536}, {2048, 2048}, {4096, 4096}, {8192, 2048}};
  std::map<std::string, double> ratios;
  for (const auto& size : sizes) {
    const int w = size[0], h = size[1];
    const std::string name = std::to_string(w) + "x" + std::to_string(h);
    const std::string bytes = LinkClient::FrameBytes(1, R"({"op":"put","id":)" + id + ",\"w\":" + std::to_string(w) +
                                                            ",\"h\":" + std::to_string(h) + "}") +
                              LinkClient::FrameBytes(2, Picture(w, h));
    std::vector<double> trip, module;
    for (int run = 0; run < 6; ++run) {
      const double start = NowMs();
      page.SendRaw(bytes);
      const std::string reply = page.ReadText();
      const double spent = NowMs() - start;
      ASSERT_NE(reply.find(R"("ok":true)"), std::string::npos) << reply;
      if (run == 0) continue;  // the first put of the session also backs the render up
      trip.push_back(spent);
      module.push_back(std::atof(reply.c_str() + reply.find("\"ms\":") + 5));
    }
    const double loopback = LoopbackIntoWine(bytes.size(), 5);
    const auto found = native.find(name);
    const double encode = found == native.end() ? 0 : found->second;
    const double floor = loopback + encode;
    const double ratio = Median(trip) / floor;
    ratios[name] = ratio;
    std::printf("%-10s %9.1f %9.0f %9.1f %9.1f %9.1f %7.2f\n", name.c_str(), Median(trip), Median(module), loopback,
                encode, floor, ratio);
  }
  const double out = LoopbackOutOfWine(image_bytes + 2 + 14 + 10 + 80, 11);
  std::printf("\ntarget round trip, reply and %zu image bytes (median ms)\n", image_bytes);
  std::printf("%9s %9s %9s %9s %7s\n", "trip", "read-back", "loopback", "floor", "ratio");
  const double target_floor = g_read_back_ms + out;
  std::printf("%9.1f %9.1f %9.1f %9.1f %7.2f\n", Median(target_ms), g_read_back_ms, out, target_floor,
              Median(target_ms) / target_floor);
  std::printf(
      "\ngoals: put 1536x1536 %.2f and 4096x4096 %.2f of (loopback + native encode), at most 1.2;"
      " target %.2f of (read-back + loopback), at most 1.2%s\n",
      ratios["1536x1536"], ratios["4096x4096"], Median(target_ms) / target_floor,
      native.empty() ? " (without native figures the put floor is the loopback alone)" : "");
  page.Close();
  EXPECT_EQ(game.Quit(), 0);
}

// A put of a side x side picture whose pixels come in 1-byte fragments (or in one frame).
std::string PutInFragments(const std::string& id, int side, bool one_byte) {
  const std::string picture = Picture(side, side);
  std::string bytes = LinkClient::FrameBytes(1, R"({"op":"put","id":)" + id + ",\"w\":" + std::to_string(side) +
                                                    ",\"h\":" + std::to_string(side) + "}");
  if (!one_byte) return bytes + LinkClient::FrameBytes(2, picture);
  bytes.reserve(bytes.size() + picture.size() * 7);
  for (size_t i = 0; i < picture.size(); ++i)
    bytes += LinkClient::FrameBytes(i == 0 ? 2 : 0, picture.substr(i, 1), i + 1 == picture.size());
  return bytes;
}

// A put of the picture in pings + 1 fragments with a ping of 100 bytes after each but the last.
std::string PutWithPings(const std::string& id, int w, int h, int pings) {
  const std::string picture = Picture(w, h);
  std::string bytes = LinkClient::FrameBytes(
      1, R"({"op":"put","id":)" + id + ",\"w\":" + std::to_string(w) + ",\"h\":" + std::to_string(h) + "}");
  const size_t piece = picture.size() / static_cast<size_t>(pings);
  for (int i = 0; i < pings; ++i) {
    bytes += LinkClient::FrameBytes(i == 0 ? 2 : 0, picture.substr(i * piece, piece), false);
    bytes += LinkClient::FrameBytes(9, std::string(100, 'q'));
  }
  return bytes + LinkClient::FrameBytes(0, picture.substr(static_cast<size_t>(pings) * piece), true);
}

TEST(LinkBench, SmallFramesInTheStandin) {
  size_t fragment_bytes = size_t{16} << 20;
  char given[32];
  if (GetEnvironmentVariableA("SABLETINT_BENCH_FRAGMENT_BYTES", given, sizeof given))
    fragment_bytes = std::strtoull(given, nullptr, 10);
  RunFolder folder;
  StandinProcess game;
  ASSERT_TRUE(game.Start(folder.Standin()));
  const int port = folder.WaitForLinkPort();
  ASSERT_GE(port, 47820);
  ASSERT_EQ(game.Command("show 3"), "ok");
  LinkClient page;
  ASSERT_TRUE(page.Upgrade(port, "http://localhost:8000"));
  // However slow the link is, the figure is what is wanted: no read gives up before the server.
  page.SetTimeout(4 * 3600 * 1000);
  page.SendText(R"({"op":"target"})");
  std::smatch match;
  const std::string target = page.ReadText();
  ASSERT_TRUE(std::regex_search(target, match, std::regex(R"("id":(\d+))"))) << target;
  const std::string id = match[1];
  ASSERT_EQ(page.ReadFrame().opcode, 2);

  std::printf("\nsmall frames into the stand-in (ms from the first byte sent to the reply)\n");
  // The same put in one frame and in 1-byte fragments: the difference is what the fragments cost.
  const int side = static_cast<int>(std::sqrt(static_cast<double>(fragment_bytes / 4)));
  for (const bool one_byte : {false, true}) {
    const std::string bytes = PutInFragments(id, side, one_byte);
    const double start = NowMs();
    std::thread sender([&] { page.SendRaw(bytes); });
    const std::string reply = page.ReadText();
    const double spent = NowMs() - start;
    sender.join();
    const std::string what = "a " + std::to_string(side) + "x" + std::to_string(side) + " put (" +
                             std::to_string(static_cast<size_t>(side) * side * 4) + " bytes) " +
                             (one_byte ? "in 1-byte fragments" : "in one frame");
    std::printf("%-44s %10.0f  (%s)\n", what.c_str(), spent, reply.substr(0, 24).c_str());
  }
  for (const int pings : {1000, 32000}) {
    const std::string bytes = PutWithPings(id, 1024, 1024, pings);
    const double start = NowMs();
    // The pongs are read as they come, in large reads as a browser's are (not frame by frame, which
    // under Wine would time this client rather than the link).
    std::thread sender([&] { page.SendRaw(bytes); });
    const std::string pong = "\x8A" + std::string(1, 100) + std::string(100, 'q');
    std::string pongs_read(pong.size() * static_cast<size_t>(pings), '\0');
    int pongs = 0;
    if (page.ReceiveExactly(&pongs_read[0], pongs_read.size()))
      for (; pongs < pings && pongs_read.compare(pong.size() * pongs, pong.size(), pong) == 0; ++pongs) {
      }
    const std::string reply = page.ReadText();
    const double spent = NowMs() - start;
    sender.join();
    std::printf("%-44s %10.0f  (%d pongs, %s)\n",
                ("a 1024x1024 put with " + std::to_string(pings) + " pings inside").c_str(), spent, pongs,
                reply.substr(0, 24).c_str());
  }
  page.Close();
  EXPECT_EQ(game.Quit(), 0);
}

}  // namespace
