// The BC3 encoder per block, and whole puts (a 4096 x 4096 and a 1536 x 1536 picture into the
// 1536 x 1536, 11-level layout), beside the straightforward version and two peers: stb's resize
// with stb_compress_dxt_block (normal and high quality) and libsquish's DXT5 with range fit.
// One thread. Prints each figure, then the ratios.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <squish.h>
#include <stb_dxt.h>
#include <stb_image_resize.h>

#include "bench/bench_report.h"
#include "image/bc3_encode.h"
#include "image/image_dispatch.h"
#include "image/image_fit.h"
#include "image/texture_layout.h"

namespace {

// Times single-block encoders and whole mip-chain puts with Google Benchmark, then turns the
// recorded times into nanoseconds per block and speed ratios. The pictures, the layout and the
// gathered blocks are built on first use and kept in function-local statics, so later benchmarks
// read the same data and the building stays outside the timed loops. Each benchmark runs through
// RatioReporter, which stores its time under its full name. main then finds those times by strings
// it puts together itself, so a renamed or filtered-out benchmark loses its line in the summary
// without an error.
const std::vector<uint8_t>& Picture(int n) {
  static std::map<int, std::vector<uint8_t>> cache;
  auto it = cache.find(n);
  // std::map leaves its elements in place when others are added, so a reference handed out for one
  // size still holds after the other picture is made.
  if (it == cache.end()) it = cache.emplace(n, MakeBenchPicture(n, n)).first;
  return it->second;
}

const TextureLayout& Layout1536() {
  static TextureLayout t = [] {
    TextureLayout l;
    // Eleven levels take 1536 down to 1 x 1, since 1536 >> 10 is 1.
    ComputeBc3Layout(1536, 1536, 11, kFormatBc3Unorm, &l);
    return l;
  }();
  return t;
}

// All blocks of the 1536 put of the 4096 picture, gathered as the chain gathers them.
const std::vector<uint8_t>& Blocks() {
  static std::vector<uint8_t> blocks = [] {
    std::vector<uint8_t> out;
    const TextureLayout& t = Layout1536();
    for (uint32_t i = 0; i < t.subresource_count; ++i) {
      const int m = std::max(1, 1536 >> i);
      // Each level is fitted from the full picture, not from the level above. The buffer belongs
      // to this loop, which releases it with std::free.
      uint8_t* f = FitImage(Picture(4096).data(), 4096, 4096, m, m);
      for (int by = 0; by < (m + 3) / 4; ++by)
        for (int bx = 0; bx < (m + 3) / 4; ++bx)
          for (int p = 0; p < 16; ++p) {
            // p walks the block row by row, so p = 6 is row 1, column 2. Positions past the edge
            // repeat the last texel: at m = 6 the second block covers x = 4 to 7, and 6 and 7 both
            // read 5.
            const int y = std::min(by * 4 + p / 4, m - 1), x = std::min(bx * 4 + p % 4, m - 1);
            // Sixteen RGBA texels make 64 bytes in a row for each block, the stride BM_Block steps
            // by.
            out.insert(out.end(), f + (size_t(y) * m + x) * 4, f + (size_t(y) * m + x) * 4 + 4);
          }
      std::free(f);
    }
    return out;
  }();
  return blocks;
}

using BlockEncoder = void (*)(const uint8_t* in, uint8_t* out);

void Ours(const uint8_t* in, uint8_t* out) { EncodeBc3Block(in, out); }
void OursReference(const uint8_t* in, uint8_t* out) { EncodeBc3BlockReference(in, out); }
// stb takes the destination first, and the 1 asks for an alpha block as well, which gives the 16
// bytes BM_Block and PeerChain allow for each block.
void StbNormal(const uint8_t* in, uint8_t* out) { stb_compress_dxt_block(out, in, 1, STB_DXT_NORMAL); }
void StbHigh(const uint8_t* in, uint8_t* out) { stb_compress_dxt_block(out, in, 1, STB_DXT_HIGHQUAL); }
void Squish(const uint8_t* in, uint8_t* out) { squish::Compress(in, out, squish::kDxt5 | squish::kColourRangeFit); }

void BM_Block(benchmark::State& state, BlockEncoder enc) {
  const std::vector<uint8_t>& blocks = Blocks();
  const size_t n = blocks.size() / 64;
  std::vector<uint8_t> out(n * 16);
  for (auto _ : state) {
    // One iteration encodes the whole set, so the recorded time covers n blocks and main has to
    // divide by that count.
    for (size_t b = 0; b < n; ++b) enc(&blocks[b * 64], &out[b * 16]);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  // The count is multiplied by the iterations and divided by the time, then inverted to give
  // seconds per block: 200,000 blocks in 20 ms come out as 100 ns.
  state.counters["per_block"] =
      benchmark::Counter(double(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// A peer's whole put: each level resized from the full picture by stb (alpha-weighted, its
// default filter), then blocks gathered and encoded into the same layout.
void PeerChain(const uint8_t* pic, int w, int h, const TextureLayout& t, BlockEncoder enc, uint8_t* contents) {
  // Bytes that no block covers stay zero. The clearing counts towards the peer's time.
  std::memset(contents, 0, size_t(t.total_size));
  for (uint32_t i = 0; i < t.subresource_count; ++i) {
    const int mw = std::max<int>(1, int(t.width >> i)), mh = std::max<int>(1, int(t.height >> i));
    std::vector<uint8_t> level(size_t(mw) * mh * 4);
    // Strides of 0 mean tightly packed rows. Alpha is channel 3 of 4, and without the
    // premultiplied flag stb weights the colours by it.
    stbir_resize_uint8_generic(pic, w, h, 0, level.data(), mw, mh, 0, 4, 3, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_DEFAULT,
                               STBIR_COLORSPACE_LINEAR, nullptr);
    uint8_t block[64];
    // The width is divided by 4 without rounding up, so the footprint must already be padded to
    // whole blocks: a 6-texel level needs a width of 8 to get its second column.
    for (uint32_t by = 0; by < t.row_counts[i]; ++by)
      for (uint32_t bx = 0; bx < t.footprints[i].width / 4; ++bx) {
        for (int p = 0; p < 16; ++p) {
          const int y = std::min<int>(by * 4 + p / 4, mh - 1), x = std::min<int>(bx * 4 + p % 4, mw - 1);
          std::memcpy(block + 4 * p, &level[(size_t(y) * mw + x) * 4], 4);
        }
        enc(block, contents + t.footprints[i].offset + size_t(by) * t.footprints[i].row_pitch + 16 * bx);
      }
  }
}

enum Job { kOurs, kOursThreads, kOursSse2, kOursScalar, kReference, kStbNormal, kSquish };

void BM_Put(benchmark::State& state, int n, Job job) {
  const std::vector<uint8_t>& pic = Picture(n);
  const TextureLayout& t = Layout1536();
  std::vector<uint8_t> peer(size_t(t.total_size));
  // The chosen instruction set outlasts this function, so it is saved here and put back after the
  // loop; otherwise later benchmarks would run with the scalar or SSE2 choice.
  const ImageIsa saved = CurrentImageIsa();
  if (job == kOursScalar) SetImageIsa(kIsaScalar);
  if (job == kOursSse2) SetImageIsa(kIsaSse2);
  for (auto _ : state) {
    // Stays null for the peers, which write into the buffer allocated once above, and std::free
    // ignores null. The other jobs get a new buffer each iteration, so its release is timed too.
    uint8_t* c = nullptr;
    switch (job) {
      case kOurs:
      case kOursSse2:
      case kOursScalar:
        c = EncodeMipChain(pic.data(), n, n, t);
        break;
      case kOursThreads:
        c = EncodeMipChainThreads(pic.data(), n, n, t, 0);
        break;
      case kReference:
        c = EncodeMipChainReference(pic.data(), n, n, t);
        break;
      case kStbNormal:
        PeerChain(pic.data(), n, n, t, StbNormal, peer.data());
        break;
      case kSquish:
        PeerChain(pic.data(), n, n, t, Squish, peer.data());
        break;
    }
    benchmark::DoNotOptimize(c);
    std::free(c);
  }
  SetImageIsa(saved);
}

// Reading the 64 MiB picture once: the floor for any put of it.
void BM_ReadPicture(benchmark::State& state) {
  const std::vector<uint8_t>& pic = Picture(4096);
  for (auto _ : state) {
    const uint64_t s = ReadPictureOnce(pic);
    benchmark::DoNotOptimize(s);
  }
}

// Remembers each run's time per iteration for the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(StdoutIsTerminal() ? OO_ColorTabular : OO_Tabular) {}
  std::map<std::string, double> seconds;
  // The accumulated time covers all iterations, hence the division. It is wall time, in seconds
  // whatever unit is displayed. Runs without iterations are skipped, and a repeated name keeps its
  // last run.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.iterations > 0) seconds[r.benchmark_name()] = r.real_accumulated_time / double(r.iterations);
    // The base class prints the table, so without this call the results would not appear.
    ConsoleReporter::ReportRuns(runs);
  }
};

// Prints how many times faster a is than b: 2 ms against 10 ms gives 5.00x. If either was not run,
// nothing is printed.
void PrintRatio(const RatioReporter& r, const char* label, const std::string& a, const std::string& b) {
  auto ia = r.seconds.find(a), ib = r.seconds.find(b);
  if (ia == r.seconds.end() || ib == r.seconds.end()) return;
  std::printf("  %-58s %8.2fx\n", label, ib->second / ia->second);
}

}  // namespace

BENCHMARK_CAPTURE(BM_Block, ours, Ours)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Block, reference, OursReference)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Block, stb_normal, StbNormal)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Block, stb_highqual, StbHigh)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Block, squish_rangefit, Squish)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadPicture)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Put, 4096_ours, 4096, kOurs)->Unit(benchmark::kMillisecond);
// UseRealTime measures by wall time, as the main thread's CPU time would miss work done on other
// threads. It also adds "/real_time" to the name, which main must include in its lookup.
BENCHMARK_CAPTURE(BM_Put, 4096_ours_threads, 4096, kOursThreads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Put, 4096_ours_sse2, 4096, kOursSse2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Put, 4096_ours_scalar, 4096, kOursScalar)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Put, 4096_reference, 4096, kReference)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Put, 4096_stb, 4096, kStbNormal)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Put, 4096_squish, 4096, kSquish)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Put, 1536_ours, 1536, kOurs)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Put, 1536_ours_threads, 1536, kOursThreads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Put, 1536_ours_sse2, 1536, kOursSse2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Put, 1536_ours_scalar, 1536, kOursScalar)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Put, 1536_reference, 1536, kReference)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Put, 1536_stb, 1536, kStbNormal)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Put, 1536_squish, 1536, kSquish)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  // Takes the benchmark library's own flags out of argv, so whatever is left for the next check is
  // unknown.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("instruction set in use: %s\n", CurrentImageIsa() == kIsaAvx2   ? "avx2"
                                              : CurrentImageIsa() == kIsaSse2 ? "sse2"
                                                                              : "scalar");
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Builds the blocks here if no block benchmark has run.
  std::printf("\nPer block (%zu blocks, those of the 1536 put of the 4096 picture):\n", Blocks().size() / 64);
  for (const char* e : {"ours", "reference", "stb_normal", "stb_highqual", "squish_rangefit"}) {
    auto it = reporter.seconds.find(std::string("BM_Block/") + e);
    if (it != reporter.seconds.end())
      std::printf("  %-20s %8.1f ns\n", e, it->second * 1e9 / double(Blocks().size() / 64));
  }
  std::printf("\nRatios (how many times faster ours is):\n");
  PrintRatio(reporter, "block: ours vs reference", "BM_Block/ours", "BM_Block/reference");
  PrintRatio(reporter, "block: ours vs stb normal", "BM_Block/ours", "BM_Block/stb_normal");
  PrintRatio(reporter, "block: ours vs stb high quality", "BM_Block/ours", "BM_Block/stb_highqual");
  PrintRatio(reporter, "block: ours vs squish range fit", "BM_Block/ours", "BM_Block/squish_rangefit");
  for (const char* n : {"4096", "1536"}) {
    const std::string o = std::string("BM_Put/") + n + "_ours";
    const std::string threaded =
        std::string(n) + " put: ours on " + std::to_string(DefaultImageThreads()) + " threads vs one (wall time)";
    // Here the threaded run comes first and the plain one second, so the figure is the speed-up
    // from threads.
    PrintRatio(reporter, threaded.c_str(), o + "_threads/real_time", o);
    // These must match the ends of the registered names, as in BM_Put/4096_stb.
    for (const char* peer : {"reference", "ours_sse2", "ours_scalar", "stb", "squish"}) {
      const std::string label = std::string(n) + " put: ours vs " + peer;
      PrintRatio(reporter, label.c_str(), o, std::string("BM_Put/") + n + "_" + peer);
    }
  }
  benchmark::Shutdown();
  return 0;
}
