// The link's figures, printed beside their floors round by round (nothing is judged). The client
// is floor_bench, a native program as a player's browser is: it sends the puts and targets to the
// stand-in under Wine, and between them, in the same round, measures the floors a player's machine
// sets:
// - a put (512 x 512 to 4096 x 4096 and 8192 x 2048 into the 1536 x 1536, 11-level render; exact,
//   and best quality at 1536 and 4096) against the same bytes over loopback into a native
//   receiver, and into a receiver in this Wine process (one connection and one block kept for
//   the run, so neither floor pays for what a put does not), and the native threaded encode of
//   the same picture;
// - the target against, in each round, the GPU copy of the top level alone plus the raw send of its
//   bytes out of this Wine process (in calls of 1 MiB or in one call, whichever was quicker), and
//   for reference the copy channel's read-back into a block of its own;
// - small frames in the stand-in: a put of 16 MiB (or SABLETINT_BENCH_FRAGMENT_BYTES) in one frame
//   and in 1-byte fragments, and a 1024 x 1024 put with 1 000 and 32 000 pings of 100 bytes among
//   its fragments, each to its reply.
// - the stages of a put inside the module (receive, with its recv calls, unmasking and the reports
//   of arrived rows; the wait for the last bands; the upload's map, fill, submit and fence; the
//   reply), from the marks the module reaches (common/put_marks.h), the link served in this process.
// Run by bench/link/link_bench.sh, which starts floor_bench and passes its port in.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/put_marks.h"
#include "tests/link/link_server.h"
#include "tests/support/link_client.h"
#include "tests/support/run_folder.h"
#include "tests/support/transfer_support.h"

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

// The Wine end of the floors: a native client pushes "p" + an 8-byte length + that many bytes,
// received into one block kept from run to run and answered with one byte; or asks "g" + a
// length for that many bytes back, sent in calls of 1 MiB as the link's sends are, or "G" for
// them in one call. One thread for each connection.
void ServeFloors(SOCKET listener) {
  for (;;) {
    SOCKET s = accept(listener, nullptr, nullptr);
    if (s == INVALID_SOCKET) return;
    std::thread([s] {
      std::vector<char> block;
      auto exactly = [&](char* into, size_t n) {
        size_t got = 0;
        while (got < n) {
          int r = recv(s, into + got, static_cast<int>(std::min<size_t>(n - got, 1 << 20)), 0);
          if (r <= 0) return false;
          got += static_cast<size_t>(r);
        }
        return true;
      };
      char op;
      uint64_t n = 0;
      while (exactly(&op, 1) && exactly(reinterpret_cast<char*>(&n), 8)) {
        if (block.size() < n) block.resize(n, 'd');
        if (op == 'p') {
          if (!exactly(block.data(), n) || send(s, "k", 1, 0) != 1) break;
        } else {
          const size_t most = op == 'G' ? n : size_t{1} << 20;
          size_t sent = 0;
          while (sent < n) {
            int r = send(s, block.data() + sent, static_cast<int>(std::min<size_t>(n - sent, most)), 0);
            if (r <= 0) break;
            sent += static_cast<size_t>(r);
          }
          if (sent < n) break;
        }
      }
      closesocket(s);
    }).detach();
  }
}

// The control connection to floor_bench, the native client: one command line out, one line back.
class Floors {
 public:
  bool Connect(int port) { return client_.Connect(port); }
  // The figures after "ok", or nothing when the command failed.
  std::vector<double> Ask(const std::string& command) {
    client_.SendRaw(command + "\n");
    std::string line;
    char c;
    while (client_.ReceiveExactly(&c, 1) && c != '\n') line += c;
    std::vector<double> out;
    if (line.compare(0, 2, "ok") != 0) return out;
    const char* p = line.c_str() + 2;
    char* end;
    for (double v = std::strtod(p, &end); end != p; v = std::strtod(p, &end)) out.push_back(v), p = end;
    if (out.empty()) out.push_back(0);
    return out;
  }

 private:
  LinkClient client_;
};

double FloorPort() {
  char text[32];
  return GetEnvironmentVariableA("SABLETINT_FLOOR_PORT", text, sizeof text) ? std::atof(text) : 0;
}

// The one control connection floor_bench takes, made by the first case that asks for it; null
// when the benchmark was not started by link_bench.sh.
Floors* SharedFloors() {
  static Floors* floors = [] {
    const int port = static_cast<int>(FloorPort());
    Floors* f = new Floors;
    if (port == 0 || !f->Connect(port)) {
      delete f;
      return static_cast<Floors*>(nullptr);
    }
    return f;
  }();
  return floors;
}

// The GPU copy alone, as a target's read-back runs it but without the copy channel: the top level
// of a 1536 x 1536, 11-level BC3 texture into a read-back buffer made once, on a copy queue of its
// own, waited for on its fence, its allocator and list reset each time; nothing is copied out of
// the mapped buffer.
class GpuCopy {
 public:
  bool Make(ID3D12Device* device) {
    device_ = device;
    D3D12_HEAP_PROPERTIES texture_heap = {};
    texture_heap.Type = D3D12_HEAP_TYPE_DEFAULT;
    D3D12_RESOURCE_DESC texture = {};
    texture.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
    texture.Width = texture.Height = 1536;
    texture.DepthOrArraySize = 1;
    texture.MipLevels = 11;
    texture.Format = DXGI_FORMAT_BC3_UNORM;
    texture.SampleDesc.Count = 1;
    if (FAILED(device->CreateCommittedResource(&texture_heap, D3D12_HEAP_FLAG_NONE, &texture,
                                               D3D12_RESOURCE_STATE_COMMON, nullptr, __uuidof(ID3D12Resource),
                                               reinterpret_cast<void**>(&texture_))))
      return false;
    UINT64 bytes = 0;
    device->GetCopyableFootprints(&texture, 0, 1, 0, &footprint_, nullptr, nullptr, &bytes);
    D3D12_HEAP_PROPERTIES heap = {};
    heap.Type = D3D12_HEAP_TYPE_READBACK;
    D3D12_RESOURCE_DESC buffer_desc = {};
    buffer_desc.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
    buffer_desc.Width = bytes;
    buffer_desc.Height = buffer_desc.DepthOrArraySize = buffer_desc.MipLevels = 1;
    buffer_desc.SampleDesc.Count = 1;
    buffer_desc.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
    D3D12_COMMAND_QUEUE_DESC queue_desc = {};
    queue_desc.Type = D3D12_COMMAND_LIST_TYPE_COPY;
    if (FAILED(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &buffer_desc,
                                               D3D12_RESOURCE_STATE_COPY_DEST, nullptr, __uuidof(ID3D12Resource),
                                               reinterpret_cast<void**>(&buffer_))) ||
        FAILED(
            device->CreateCommandQueue(&queue_desc, __uuidof(ID3D12CommandQueue), reinterpret_cast<void**>(&queue_))) ||
        FAILED(device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_COPY, __uuidof(ID3D12CommandAllocator),
                                              reinterpret_cast<void**>(&allocator_))) ||
        FAILED(device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_COPY, allocator_, nullptr,
                                         __uuidof(ID3D12GraphicsCommandList), reinterpret_cast<void**>(&list_))) ||
        FAILED(device->CreateFence(0, D3D12_FENCE_FLAG_NONE, __uuidof(ID3D12Fence), reinterpret_cast<void**>(&fence_))))
      return false;
    list_->Close();
    done_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    return done_ != nullptr;
  }
  // One copy of `source`'s top level (this object's own texture when null), in ms.
  double Once(ID3D12Resource* source = nullptr) {
    const double start = NowMs();
    allocator_->Reset();
    list_->Reset(allocator_, nullptr);
    D3D12_TEXTURE_COPY_LOCATION to = {buffer_, D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT, {}};
    to.PlacedFootprint = footprint_;
    D3D12_TEXTURE_COPY_LOCATION from = {source ? source : texture_, D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX, {}};
    from.SubresourceIndex = 0;
    list_->CopyTextureRegion(&to, 0, 0, 0, &from, nullptr);
    list_->Close();
    ID3D12CommandList* lists[] = {list_};
    queue_->ExecuteCommandLists(1, lists);
    queue_->Signal(fence_, ++value_);
    fence_->SetEventOnCompletion(value_, done_);
    WaitForSingleObject(done_, INFINITE);
    return NowMs() - start;
  }
  ~GpuCopy() {
    if (done_) CloseHandle(done_);
    for (IUnknown* object : std::initializer_list<IUnknown*>{fence_, list_, allocator_, queue_, buffer_, texture_})
      if (object) object->Release();
  }

 private:
  ID3D12Device* device_ = nullptr;
  ID3D12Resource* texture_ = nullptr;
  ID3D12Resource* buffer_ = nullptr;
  ID3D12CommandQueue* queue_ = nullptr;
  ID3D12CommandAllocator* allocator_ = nullptr;
  ID3D12GraphicsCommandList* list_ = nullptr;
  ID3D12Fence* fence_ = nullptr;
  HANDLE done_ = nullptr;
  D3D12_PLACED_SUBRESOURCE_FOOTPRINT footprint_ = {};
  UINT64 value_ = 0;
};

class ReadBack : public transfer_test::TransferTest {};

// The top level of a 1536 x 1536 render read back on this runtime through the copy channel into
// a block of its own (as the target did before it sent from the read-back buffer), for reference,
// beside the GPU copy alone.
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
  GpuCopy copy;
  ASSERT_TRUE(copy.Make(device_));
  std::vector<double> gpu;
  for (int run = 0; run < 11; ++run) gpu.push_back(copy.Once(render));
  std::printf(
      "\nthe top level of a 1536 x 1536 render: the copy channel's read-back into a block %.2f ms, "
      "the GPU copy alone %.2f ms (medians of 11)\n",
      g_read_back_ms, Median(gpu));
}

constexpr int kRounds = 7;  // the first of each size is left out: it also backs the render up
constexpr int kTargetRounds = 21;

struct Row {
  std::vector<double> trip, module, native, wine, encode;
};

void PrintRow(const char* label, const std::string& name, double trip, double module, double native, double wine,
              double encode) {
  const double floor = native + encode;
  std::printf("%-7s %-10s %8.1f %7.0f %8.1f %8.1f %8.1f %8.1f %6.2f %9.2f\n", label, name.c_str(), trip, module, native,
              wine, encode, floor, trip / floor, trip / (wine + encode));
}

TEST(LinkBench, PutAndTargetInTheStandin) {
  ASSERT_NE(SharedFloors(), nullptr) << "run by bench/link/link_bench.sh, which starts floor_bench";
  Floors& floors = *SharedFloors();
  int wine_port = 0;
  SOCKET wine_listener = Listen(&wine_port);
  std::thread(ServeFloors, wine_listener).detach();

  RunFolder folder;
  StandinProcess game;
  ASSERT_TRUE(game.Start(folder.Standin()));
  ASSERT_TRUE(folder.WaitForLog("link: waiting for", 60000));
  const int port = folder.WaitForLinkPort();
  ASSERT_FALSE(floors.Ask("connect " + std::to_string(port)).empty());
  ASSERT_EQ(game.Command("show 3"), "ok");
  ASSERT_EQ(game.Command("wait 300"), "ok");
  const int threads = static_cast<int>(floors.Ask("threads").at(0));

  // The target: the round trip from the native client, and in the same round its floor: the GPU
  // copy alone in this process and the raw send of the same bytes out of this Wine process into the
  // native client, in calls of 1 MiB and in one call, the quicker of the two counting.
  GpuCopy copy;
  ASSERT_TRUE(copy.Make(observe_test::HookedDevice()));
  std::printf(
      "\ntarget round trip from a native client, reply and the 1536 x 1536 top level, ms\n"
      "floor = GPU copy + the quicker send out of Wine; ratio = trip / floor\n");
  std::printf("%-7s %8s %9s %9s %9s %8s %7s\n", "round", "trip", "gpu copy", "out 1 MiB", "out whole", "floor",
              "ratio");
  std::vector<double> trip, gpu, chunks, whole, out, ratio;
  std::string id;
  for (int run = 0; run < kTargetRounds; ++run) {
    const std::vector<double> t = floors.Ask("target");
    ASSERT_EQ(t.size(), 3u);
    id = std::to_string(static_cast<long>(t[1]));
    // The image frame's payload, its head, and the text frame of about 80 bytes with its head.
    const std::string bytes = std::to_string(static_cast<uint64_t>(t[2]) + 2 + 14 + 10 + 80);
    const std::vector<double> c = floors.Ask("fromwine " + std::to_string(wine_port) + " " + bytes + " chunks");
    const std::vector<double> w = floors.Ask("fromwine " + std::to_string(wine_port) + " " + bytes + " whole");
    ASSERT_TRUE(c.size() == 1 && w.size() == 1);
    const double g = copy.Once();
    const double f = g + std::min(c[0], w[0]);
    trip.push_back(t[0]), gpu.push_back(g), chunks.push_back(c[0]), whole.push_back(w[0]);
    out.push_back(std::min(c[0], w[0])), ratio.push_back(t[0] / f);
    std::printf("%-7d %8.2f %9.2f %9.2f %9.2f %8.2f %7.2f\n", run, t[0], g, c[0], w[0], f, t[0] / f);
  }
  std::printf("%-7s %8.2f %9.2f %9.2f %9.2f %8.2f %7.2f   (ratio: the median of the rounds' ratios)\n", "median",
              Median(trip), Median(gpu), Median(chunks), Median(whole), Median(gpu) + Median(out), Median(ratio));
  char target_row[200];
  std::snprintf(target_row, sizeof target_row,
                "row: target, 2.36 MB | %.1f ms | %.1f ms = GPU copy %.1f + send out of Wine %.1f | %.2f", Median(trip),
                Median(gpu) + Median(out), Median(gpu), Median(out), Median(ratio));

  // The puts: each round the put from the native client, then the same bytes over loopback into
  // a native receiver and into a receiver in this Wine process, then the native threaded encode
  // of the same picture; the floor is the native loopback plus the native encode.
  std::printf(
      "\nput round trip from a native client into the stand-in's 1536 x 1536, 11-level render, ms (%d encoder "
      "threads)\n"
      "floor = native loopback + native encode; ratio = trip / floor; into Wine = trip / (loopback into Wine + "
      "encode)\n",
      threads);
  std::printf("%-7s %-10s %8s %7s %8s %8s %8s %8s %6s %9s\n", "round", "picture", "trip", "module", "native", "to wine",
              "encode", "floor", "ratio", "into Wine");
  const struct {
    int w, h;
    const char* quality;
  } puts[] = {{512, 512, "exact"},   {1024, 1024, "exact"}, {1536, 1536, "exact"}, {2048, 2048, "exact"},
              {4096, 4096, "exact"}, {8192, 2048, "exact"}, {1536, 1536, "best"},  {4096, 4096, "best"}};
  std::vector<std::string> medians, rows;
  // SABLETINT_BENCH_TARGET_ONLY leaves the puts out, for rounds of the target alone.
  char target_only[8];
  const bool puts_too = !GetEnvironmentVariableA("SABLETINT_BENCH_TARGET_ONLY", target_only, sizeof target_only);
  for (const auto& put : puts) {
    if (!puts_too) break;
    const std::string size = std::to_string(put.w) + " " + std::to_string(put.h) + " " + put.quality;
    const std::string name =
        std::to_string(put.w) + "x" + std::to_string(put.h) + (std::string(put.quality) == "best" ? " best" : "");
    Row row;
    for (int run = 0; run < kRounds; ++run) {
      const std::vector<double> p = floors.Ask("put " + id + " " + size);
      ASSERT_EQ(p.size(), 3u) << name;
      const std::string bytes = std::to_string(static_cast<uint64_t>(p[2]));
      const std::vector<double> native = floors.Ask("native " + bytes);
      const std::vector<double> wine = floors.Ask("wine " + std::to_string(wine_port) + " " + bytes);
      const std::vector<double> encode = floors.Ask("encode " + size);
      ASSERT_TRUE(native.size() == 1 && wine.size() == 1 && encode.size() == 1) << name;
      if (run == 0) continue;
      PrintRow(std::to_string(run).c_str(), name, p[0], p[1], native[0], wine[0], encode[0]);
      row.trip.push_back(p[0]), row.module.push_back(p[1]), row.native.push_back(native[0]);
      row.wine.push_back(wine[0]), row.encode.push_back(encode[0]);
    }
    PrintRow("median", name, Median(row.trip), Median(row.module), Median(row.native), Median(row.wine),
             Median(row.encode));
    char text[200];
    std::snprintf(text, sizeof text, "%-10s trip %6.1f, module %4.0f, floor %6.1f, ratio %.2f", name.c_str(),
                  Median(row.trip), Median(row.module), Median(row.native) + Median(row.encode),
                  Median(row.trip) / (Median(row.native) + Median(row.encode)));
    medians.push_back(text);
    std::snprintf(text, sizeof text,
                  "row: put %s | %.1f ms | %.1f ms = native loopback %.1f + native encode %.1f | %.2f", name.c_str(),
                  Median(row.trip), Median(row.native) + Median(row.encode), Median(row.native), Median(row.encode),
                  Median(row.trip) / (Median(row.native) + Median(row.encode)));
    rows.push_back(text);
  }
  std::printf("\nmedians\n");
  for (const std::string& m : medians) std::printf("  %s\n", m.c_str());
  // One line a figure, "row: name | now | floor | ratio", which script/bench gathers into one table.
  std::printf("\n");
  for (const std::string& r : rows) std::printf("%s\n", r.c_str());
  std::printf("%s\n", target_row);
  closesocket(wine_listener);
  EXPECT_EQ(game.Quit(), 0);
}

// The marks of one put, as the module reached them, in QueryPerformanceCounter ticks.
struct MarkLog {
  static constexpr int kMost = 1 << 16;
  std::atomic<int> count{0};
  PutMark mark[kMost];
  int64_t at[kMost];
};
MarkLog g_marks;

void RecordMark(PutMark mark) {
  const int i = g_marks.count.fetch_add(1, std::memory_order_relaxed);
  if (i >= MarkLog::kMost) return;
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  g_marks.mark[i] = mark;
  g_marks.at[i] = now.QuadPart;
}

// The stages of one put, ms.
struct Stages {
  double receive = 0;   // the pixels' first frame head to the put handled
  double recv = 0;      // of it, inside recv calls
  double unmask = 0;    // of it, unmasking
  double rows = 0;      // of it, telling the stream of arrived rows
  double to_bands = 0;  // put handled to the wait for the bands
  double bands = 0;     // waiting for the last bands
  double to_write = 0;  // bands done to the write
  double map = 0;       // the write's start to the upload buffer mapped
  double fill = 0;      // the contents copied into it
  double submit = 0;    // the list recorded and submitted
  double fence = 0;     // waiting for the GPU
  double to_reply = 0;  // the write's end (fence passed) to the reply's send
  double reply = 0;     // the reply's send
  double module = 0;    // the pixels' first frame head to the reply sent
  double recv_calls = 0, row_calls = 0;
  double start = 0;  // of the receive, the pixels' first frame head to the first recv call after it
};

Stages StagesOfLastPut() {
  static const double per_ms = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<double>(f.QuadPart) / 1000.0;
  }();
  const int n = std::min(g_marks.count.load(), MarkLog::kMost);
  int64_t last[static_cast<int>(PutMark::kCount)] = {};
  Stages s;
  int64_t begun[static_cast<int>(PutMark::kCount)] = {};
  for (int i = 0; i < n; ++i) {
    const PutMark m = g_marks.mark[i];
    const int64_t t = g_marks.at[i];
    last[static_cast<int>(m)] = t;
    const bool receiving = last[int(PutMark::kPixelsBegin)] && !last[int(PutMark::kPutBegin)];
    const auto span = [&](PutMark begin) { return (t - begun[int(begin)]) / per_ms; };
    switch (m) {
      case PutMark::kReceiveBegin:
        if (receiving && s.start == 0) s.start = (t - last[int(PutMark::kPixelsBegin)]) / per_ms;
        begun[int(m)] = t;
        break;
      case PutMark::kUnmaskBegin:
      case PutMark::kRowsBegin:
        begun[int(m)] = t;
        break;
      case PutMark::kReceiveEnd:
        if (receiving) s.recv += span(PutMark::kReceiveBegin), ++s.recv_calls;
        break;
      case PutMark::kUnmaskEnd:
        if (receiving) s.unmask += span(PutMark::kUnmaskBegin);
        break;
      case PutMark::kRowsEnd:
        if (receiving) s.rows += span(PutMark::kRowsBegin), ++s.row_calls;
        break;
      default:
        break;
    }
  }
  const auto between = [&](PutMark a, PutMark b) {
    return last[int(a)] && last[int(b)] ? (last[int(b)] - last[int(a)]) / per_ms : 0.0;
  };
  s.receive = between(PutMark::kPixelsBegin, PutMark::kPutBegin);
  s.to_bands = between(PutMark::kPutBegin, PutMark::kBandsBegin);
  s.bands = between(PutMark::kBandsBegin, PutMark::kBandsEnd);
  s.to_write = between(PutMark::kBandsEnd, PutMark::kWriteBegin);
  s.map = between(PutMark::kWriteBegin, PutMark::kUploadMapped);
  s.fill = between(PutMark::kUploadMapped, PutMark::kUploadFilled);
  s.submit = between(PutMark::kUploadFilled, PutMark::kUploadSubmitted);
  s.fence = between(PutMark::kUploadSubmitted, PutMark::kUploadFenced);
  s.to_reply = between(PutMark::kUploadFenced, PutMark::kReplyBegin);
  s.reply = between(PutMark::kReplyBegin, PutMark::kReplyEnd);
  s.module = between(PutMark::kPixelsBegin, PutMark::kReplyEnd);
  return s;
}

class PutStages : public transfer_test::TransferTest {};

// The stages of a put inside the module, the link served in this process (as in the game, on a
// thread of its own) into a render of this device, the native client sending as for the rows
// above; each round's stages from the marks the module reaches. Medians of the rounds after the
// first (which also backs the render up).
TEST_F(PutStages, InTheModule) {
  ASSERT_NE(SharedFloors(), nullptr) << "run by bench/link/link_bench.sh, which starts floor_bench";
  Floors& floors = *SharedFloors();
  RenderId id = 0;
  Render(&id);
  const int port = link_test::TestServerPort();
  ASSERT_NE(port, 0);
  ASSERT_FALSE(floors.Ask("connect " + std::to_string(port)).empty());
  // SABLETINT_BENCH_STAGE_ROUNDS asks for more rounds, for steadier medians on a busy machine.
  int rounds = kRounds;
  char given[16];
  if (GetEnvironmentVariableA("SABLETINT_BENCH_STAGE_ROUNDS", given, sizeof given)) rounds = std::atoi(given) + 1;
  g_put_mark_hook = RecordMark;
  std::printf(
      "\nthe stages of a put inside the module (the link in this process, a render of this device), ms, medians "
      "of %d rounds\n"
      "receive: the pixels' first frame head to the put handled (its parts: the start of the stream, recv calls, "
      "unmasking, telling the bands); bands: the wait for the last bands; upload: map, fill, submit, fence; reply: its send\n",
      rounds - 1);
  std::printf("%-10s %7s %7s %6s %6s %6s %6s %6s %6s %6s %6s %6s %6s %6s %6s %6s %7s %6s %6s\n", "picture", "trip",
              "receive", "start", "recv", "unmask", "rows", "pre", "bands", "pre-w", "map", "fill", "submit", "fence",
              "post", "reply", "module", "recvs", "tells");
  for (const int side : {512, 1024, 1536, 2048, 4096}) {
    std::vector<Stages> stages;
    std::vector<double> trips;
    for (int run = 0; run < rounds; ++run) {
      g_marks.count.store(0);
      const std::vector<double> p =
          floors.Ask("put " + std::to_string(id) + " " + std::to_string(side) + " " + std::to_string(side) + " exact");
      ASSERT_EQ(p.size(), 3u) << side;
      if (run == 0) continue;
      stages.push_back(StagesOfLastPut());
      trips.push_back(p[0]);
    }
    const auto median = [&](double Stages::*field) {
      std::vector<double> v;
      for (const Stages& r : stages) v.push_back(r.*field);
      return Median(v);
    };
    const std::string name = std::to_string(side) + "x" + std::to_string(side);
    std::printf(
        "%-10s %7.1f %7.1f %6.2f %6.1f %6.1f %6.1f %6.2f %6.1f %6.2f %6.2f %6.2f %6.2f %6.2f %6.2f %6.2f %7.1f %6.0f "
        "%6.0f\n",
        name.c_str(), Median(trips), median(&Stages::receive), median(&Stages::start), median(&Stages::recv),
        median(&Stages::unmask), median(&Stages::rows), median(&Stages::to_bands), median(&Stages::bands),
        median(&Stages::to_write), median(&Stages::map), median(&Stages::fill), median(&Stages::submit),
        median(&Stages::fence), median(&Stages::to_reply), median(&Stages::reply), median(&Stages::module),
        median(&Stages::recv_calls), median(&Stages::row_calls));
  }
  g_put_mark_hook = nullptr;
  floors.Ask("disconnect");
  // The server has seen the close before the tables are emptied under it.
  for (int i = 0; i < 500 && transfer_test::CountLines(LogLines(), "link: disconnected") == 0; ++i) Sleep(10);
}

// Pseudo-random pixels: nothing in the link or the encoder can take a shortcut on them.
std::string Picture(int w, int h) {
  std::string pixels(static_cast<size_t>(w) * h * 4, '\0');
  uint32_t x = 12345;
  for (char& b : pixels) b = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  return pixels;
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
  std::string bytes = LinkClient::FrameBytes(1, R"({"op":"put","id":)" + id + ",\"w\":" + std::to_string(w) +
                                                    ",\"h\":" + std::to_string(h) + "}");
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
