// The best-quality encoder: on a table of pictures it decodes close to the source and never
// further from it than the exact encoder; its blocks read alike on every BC3 decoder; and its
// bytes depend on neither the thread count nor the instruction set.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "image/bc3_decode.h"
#include "image/bc3_encode.h"
#include "image/image_fit.h"
#include "image/texture_layout.h"
#include "tests/image/quality_pictures.h"
#include "tests/image/test_isa.h"

namespace {

constexpr int kSide = 128;

struct Picture {
  const char* name;
  std::vector<uint8_t> pixels;  // kSide x kSide
  double least_db;              // the best encoder's opaque-RGB PSNR is at least this
};

std::vector<uint8_t> Generated(int seed, bool alpha) {
  std::vector<uint8_t> p(size_t(kSide) * kSide * 4);
  std::mt19937 rng(seed);
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x) {
      uint8_t* q = &p[(size_t(y) * kSide + x) * 4];
      const bool left = x < kSide / 2;
      q[0] = uint8_t(left ? 2 * x : 255 - y);
      q[1] = uint8_t((x * y) / 64 + rng() % 16);
      q[2] = uint8_t(left ? 200 : 40 + rng() % 8);
      q[3] = alpha ? uint8_t(std::hypot(x - 64, y - 64) < 40 ? 255 : rng() % 256) : 255;
    }
  return p;
}

std::vector<uint8_t> Noise(int seed) {
  std::vector<uint8_t> p(size_t(kSide) * kSide * 4);
  std::mt19937 rng(seed);
  for (uint8_t& b : p) b = uint8_t(rng());
  return p;
}

std::vector<uint8_t> Flat(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  std::vector<uint8_t> p(size_t(kSide) * kSide * 4);
  for (size_t i = 0; i < p.size(); i += 4) p[i] = r, p[i + 1] = g, p[i + 2] = b, p[i + 3] = a;
  return p;
}

// Bounds a little below what the encoder reaches, so that a fault shows and a change of rounding
// does not.
std::vector<Picture> Pictures() {
  return {
      {"plasma", quality_pictures::Plasma(kSide, kSide), 38},
      {"photo-like", quality_pictures::PhotoLike(kSide, kSide), 37},
      {"alpha 0..7", quality_pictures::FaintAlpha(kSide, kSide), 38},
      {"generated, opaque", Generated(3, false), 40},
      {"generated, alpha", Generated(4, true), 40},
      {"noise", Noise(5), 13},
      {"flat, between grid steps", Flat(13, 77, 250, 128), 50},
  };
}

struct Psnr {
  double premultiplied, opaque, alpha;
};

Psnr Compare(const std::vector<uint8_t>& source, const std::vector<uint8_t>& decoded) {
  double pre = 0, opaque = 0, alpha = 0;
  for (size_t i = 0; i < source.size(); i += 4) {
    for (int ch = 0; ch < 3; ++ch) {
      const double e = double(source[i + ch]) - decoded[i + ch];
      const double p = (double(source[i + ch]) * source[i + 3] - double(decoded[i + ch]) * decoded[i + 3]) / 255;
      opaque += e * e, pre += p * p;
    }
    alpha += (double(source[i + 3]) - decoded[i + 3]) * (double(source[i + 3]) - decoded[i + 3]);
  }
  const double n = double(source.size() / 4);
  auto db = [](double squared, double count) {
    return squared == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * count / squared);
  };
  return {db(pre, 3 * n), db(opaque, 3 * n), db(alpha, n)};
}

// Block by block; also checks that every block has color0 > color1, or both alike and every
// index 0, the form that reads the same whether a decoder takes the endpoints' order into account.
std::vector<uint8_t> EncodeDecode(const std::vector<uint8_t>& p, Bc3BlockEncoder encode, int* other_form) {
  std::vector<uint8_t> out(p.size());
  uint8_t in[64], block[16], px[64];
  for (int by = 0; by < kSide / 4; ++by)
    for (int bx = 0; bx < kSide / 4; ++bx) {
      for (int row = 0; row < 4; ++row) std::memcpy(in + 16 * row, &p[(size_t(4 * by + row) * kSide + 4 * bx) * 4], 16);
      encode(in, block);
      const uint32_t c0 = block[8] | block[9] << 8, c1 = block[10] | block[11] << 8;
      const uint32_t bits = block[12] | block[13] << 8 | block[14] << 16 | uint32_t(block[15]) << 24;
      if (other_form && !(c0 > c1 || (c0 == c1 && bits == 0))) ++*other_form;
      DecodeBc3Block(block, px);
      for (int row = 0; row < 4; ++row)
        std::memcpy(&out[(size_t(4 * by + row) * kSide + 4 * bx) * 4], px + 16 * row, 16);
    }
  return out;
}

TEST(Bc3Best, DecodesCloseToTheSourceAndNeverFurtherThanTheExactEncoder) {
  for (const Picture& pic : Pictures()) {
    SCOPED_TRACE(pic.name);
    int other_form = 0;
    const Psnr best = Compare(pic.pixels, EncodeDecode(pic.pixels, EncodeBc3BlockBest, &other_form));
    const Psnr exact = Compare(pic.pixels, EncodeDecode(pic.pixels, EncodeBc3Block, nullptr));
    EXPECT_EQ(other_form, 0);
    EXPECT_GE(best.opaque, pic.least_db);
    EXPECT_GE(best.premultiplied, exact.premultiplied);
    EXPECT_GE(best.opaque, exact.opaque);
    EXPECT_GE(best.alpha, exact.alpha);
  }
}

// Blocks the search must get exactly or nearly right: one colour (reached through the
// interpolated entries where the grid has no step), two colours, alpha with 0 and 255 and
// values between (the six-value palette), and alpha of two values only.
TEST(Bc3Best, SmallBlocksComeOutExactOrNearly) {
  struct Case {
    const char* what;
    uint8_t px[4][4];  // four pixels repeated over the block
    int most_error;    // summed squared error over the block, all four channels
  } cases[] = {
      {"one colour on the grid", {{0, 0, 0, 255}, {0, 0, 0, 255}, {0, 0, 0, 255}, {0, 0, 0, 255}}, 0},
      {"two grid colours", {{255, 255, 255, 255}, {0, 0, 0, 255}, {255, 255, 255, 255}, {0, 0, 0, 255}}, 0},
      {"one colour off the grid",
       {{13, 77, 250, 255}, {13, 77, 250, 255}, {13, 77, 250, 255}, {13, 77, 250, 255}},
       16 * 3},
      {"alpha 0, 255 and between", {{9, 9, 9, 0}, {9, 9, 9, 255}, {9, 9, 9, 100}, {9, 9, 9, 140}}, 16 * 3 + 8 * 4},
      {"alpha of two values", {{50, 60, 70, 3}, {50, 60, 70, 250}, {50, 60, 70, 3}, {50, 60, 70, 250}}, 16 * 2},
  };
  for (const Case& c : cases) {
    uint8_t in[64], block[16], out[64];
    for (int i = 0; i < 16; ++i) std::memcpy(in + 4 * i, c.px[i % 4], 4);
    EncodeBc3BlockBest(in, block);
    DecodeBc3Block(block, out);
    int error = 0;
    for (int i = 0; i < 64; ++i) error += (int(in[i]) - out[i]) * (int(in[i]) - out[i]);
    EXPECT_LE(error, c.most_error) << c.what;
  }
}

TEST(Bc3Best, TheSameBytesOnEveryThreadCountBandingAndInstructionSet) {
  const std::vector<uint8_t> picture = quality_pictures::PhotoLike(700, 500);
  TextureLayout layout;
  ASSERT_TRUE(ComputeBc3Layout(512, 512, 10, kFormatBc3Unorm, &layout));
  const size_t size = size_t(layout.total_size);
  uint8_t* one = EncodeMipChain(picture.data(), 700, 500, layout, Bc3Quality::kBest);
  ASSERT_NE(one, nullptr);
  uint8_t* exact = EncodeMipChain(picture.data(), 700, 500, layout);
  ASSERT_NE(exact, nullptr);
  EXPECT_NE(std::memcmp(one, exact, size), 0) << "the best mode encoded as the exact one";
  std::free(exact);
  for (int threads : {1, 2, 3, 6}) {
    uint8_t* c = EncodeMipChainThreads(picture.data(), 700, 500, layout, threads, Bc3Quality::kBest);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(std::memcmp(c, one, size), 0) << threads << " threads";
    std::free(c);
    for (int bands : {1, 5, 16}) {
      c = EncodeMipChainInBands(picture.data(), 700, 500, layout, threads, bands, Bc3Quality::kBest);
      ASSERT_NE(c, nullptr);
      EXPECT_EQ(std::memcmp(c, one, size), 0) << threads << " threads, " << bands << " bands";
      std::free(c);
    }
  }
  for (ImageIsa isa : AvailableIsas()) {
    IsaScope scope(isa);
    uint8_t* c = EncodeMipChain(picture.data(), 700, 500, layout, Bc3Quality::kBest);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(std::memcmp(c, one, size), 0) << IsaName(isa);
    std::free(c);
  }
  std::free(one);
}

}  // namespace
