// How close each encoder's top level comes to the fit it encodes: PSNR in dB of premultiplied RGB,
// of RGB read as opaque, and of alpha, for the exact and best-quality encoders beside stb_dxt
// (normal, high quality) and libsquish (range fit, cluster fit, iterative cluster fit, all with
// the uniform colour metric that these figures measure), with each one's time on one thread.
// Every block is read as BC3 hardware reads it (four colours whatever the endpoints' order).
// Native; prints, never judges.
#include <squish.h>
#include <stb_dxt.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_report.h"
#include "image/bc3_decode.h"
#include "image/bc3_encode.h"
#include "image/image_fit.h"
#include "tests/image/quality_pictures.h"

namespace {

using BlockEncoder = void (*)(const uint8_t*, uint8_t*);

void StbNormal(const uint8_t* in, uint8_t* out) { stb_compress_dxt_block(out, in, 1, STB_DXT_NORMAL); }
void StbHigh(const uint8_t* in, uint8_t* out) { stb_compress_dxt_block(out, in, 1, STB_DXT_HIGHQUAL); }
// libsquish's metric given as equal weights for the three channels (its default is perceptual).
float kUniform[3] = {1.0f, 1.0f, 1.0f};
void SquishRange(const uint8_t* in, uint8_t* out) {
  squish::Compress(in, out, squish::kDxt5 | squish::kColourRangeFit, kUniform);
}
void SquishCluster(const uint8_t* in, uint8_t* out) {
  squish::Compress(in, out, squish::kDxt5 | squish::kColourClusterFit, kUniform);
}
void SquishIterative(const uint8_t* in, uint8_t* out) {
  squish::Compress(in, out, squish::kDxt5 | squish::kColourIterativeClusterFit, kUniform);
}

const struct {
  const char* name;
  BlockEncoder encode;
} kEncoders[] = {
    {"exact", EncodeBc3Block},
    {"best", EncodeBc3BlockBest},
    {"stb normal", StbNormal},
    {"stb high", StbHigh},
    {"squish range", SquishRange},
    {"squish cluster", SquishCluster},
    {"squish iterative", SquishIterative},
};

// One block as BC3 hardware reads it: alpha as the decoder gives it, colour always in four colours.
void DecodeAsHardware(const uint8_t block[16], uint8_t out[64]) {
  DecodeBc3Block(block, out);
  uint32_t ends[2] = {uint32_t(block[8] | block[9] << 8), uint32_t(block[10] | block[11] << 8)};
  if (ends[0] > ends[1]) return;  // the decoder read it in four colours already
  int pal[4][3];
  for (int e = 0; e < 2; ++e) {
    const int r5 = int(ends[e] >> 11), g6 = int((ends[e] >> 5) & 63), b5 = int(ends[e] & 31);
    pal[e][0] = r5 * 8 + r5 / 4, pal[e][1] = g6 * 4 + g6 / 16, pal[e][2] = b5 * 8 + b5 / 4;
  }
  for (int ch = 0; ch < 3; ++ch) {
    pal[2][ch] = (2 * pal[0][ch] + pal[1][ch]) / 3;
    pal[3][ch] = (pal[0][ch] + 2 * pal[1][ch]) / 3;
  }
  const uint32_t bits = block[12] | block[13] << 8 | block[14] << 16 | uint32_t(block[15]) << 24;
  for (int i = 0; i < 16; ++i)
    for (int ch = 0; ch < 3; ++ch) out[4 * i + ch] = uint8_t(pal[(bits >> (2 * i)) & 3][ch]);
}

struct Quality {
  double premultiplied, opaque, alpha, ms;
};

double Psnr(double squared, double count) {
  return squared == 0 ? 99.99 : 10 * std::log10(255.0 * 255.0 * count / squared);
}

Quality Measure(const std::vector<uint8_t>& fit, int w, int h, BlockEncoder encode) {
  const int bw = (w + 3) / 4, bh = (h + 3) / 4;
  std::vector<uint8_t> blocks(size_t(bw) * bh * 16);
  uint8_t in[64];
  const auto start = std::chrono::steady_clock::now();
  for (int by = 0; by < bh; ++by)
    for (int bx = 0; bx < bw; ++bx) {
      for (int i = 0; i < 16; ++i) {
        const int x = std::min(4 * bx + i % 4, w - 1), y = std::min(4 * by + i / 4, h - 1);
        std::memcpy(in + 4 * i, &fit[(size_t(y) * w + x) * 4], 4);
      }
      encode(in, &blocks[(size_t(by) * bw + bx) * 16]);
    }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  double pre = 0, opaque = 0, alpha = 0;
  uint8_t out[64];
  for (int by = 0; by < bh; ++by)
    for (int bx = 0; bx < bw; ++bx) {
      DecodeAsHardware(&blocks[(size_t(by) * bw + bx) * 16], out);
      for (int i = 0; i < 16; ++i) {
        const int x = 4 * bx + i % 4, y = 4 * by + i / 4;
        if (x >= w || y >= h) continue;
        const uint8_t* s = &fit[(size_t(y) * w + x) * 4];
        const uint8_t* d = out + 4 * i;
        for (int ch = 0; ch < 3; ++ch) {
          const double e = double(s[ch]) - double(d[ch]);
          const double p = (double(s[ch]) * s[3] - double(d[ch]) * d[3]) / 255.0;
          opaque += e * e, pre += p * p;
        }
        alpha += (double(s[3]) - d[3]) * (double(s[3]) - d[3]);
      }
    }
  const double n = double(w) * h;
  return {Psnr(pre, 3 * n), Psnr(opaque, 3 * n), Psnr(alpha, n), ms};
}

}  // namespace

// bench_quality [ENCODER...]: only the encoders named (all of them without a name).
int main(int argc, char** argv) {
  constexpr int kSide = 1536;
  struct Picture {
    std::string name;
    std::vector<uint8_t> pixels;
  };
  std::vector<Picture> pictures;
  pictures.push_back({"plasma 1536", quality_pictures::Plasma(kSide, kSide)});
  pictures.push_back({"generated 1536", MakeBenchPicture(kSide, kSide)});
  pictures.push_back({"photo-like 1536", quality_pictures::PhotoLike(kSide, kSide)});
  pictures.push_back({"alpha <= 7, 1536", quality_pictures::FaintAlpha(kSide, kSide)});
  std::printf("top-level quality against the fit, PSNR dB (premultiplied RGB / opaque RGB / alpha), one thread\n");
  std::printf("%-18s", "encoder");
  for (const Picture& p : pictures) std::printf(" %26s", p.name.c_str());
  std::printf("\n");
  std::vector<std::vector<Quality>> all;
  for (const auto& e : kEncoders) {
    bool wanted = argc == 1;
    for (int i = 1; i < argc; ++i) wanted = wanted || std::string(argv[i]) == e.name;
    if (!wanted) {
      all.emplace_back(pictures.size(), Quality{0, 0, 0, 0});
      continue;
    }
    std::printf("%-18s", e.name);
    all.emplace_back();
    for (const Picture& p : pictures) {
      // The fit of a 1536² picture to the 1536² top level is the picture; fitted all the same.
      uint8_t* fit = FitImage(p.pixels.data(), kSide, kSide, kSide, kSide);
      const std::vector<uint8_t> fitted(fit, fit + size_t(kSide) * kSide * 4);
      std::free(fit);
      const Quality q = Measure(fitted, kSide, kSide, e.encode);
      all.back().push_back(q);
      std::printf("  %6.2f %6.2f %6.2f %4.0fms", q.premultiplied, q.opaque, q.alpha, q.ms);
    }
    std::printf("\n");
  }
  // best against stb high quality and squish's cluster fit, premultiplied RGB.
  std::printf("best - stb high (dB, premultiplied / opaque / alpha):");
  for (size_t i = 0; i < pictures.size(); ++i)
    std::printf("  %+.2f %+.2f %+.2f", all[1][i].premultiplied - all[3][i].premultiplied,
                all[1][i].opaque - all[3][i].opaque, all[1][i].alpha - all[3][i].alpha);
  std::printf("\nbest - squish cluster (dB, premultiplied / opaque / alpha):");
  for (size_t i = 0; i < pictures.size(); ++i)
    std::printf("  %+.2f %+.2f %+.2f", all[1][i].premultiplied - all[5][i].premultiplied,
                all[1][i].opaque - all[5][i].opaque, all[1][i].alpha - all[5][i].alpha);
  std::printf("\n");
  return 0;
}
