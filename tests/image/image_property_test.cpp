// The fast routines against the straightforward ones, byte for byte, on many seeded random
// pictures and sizes. SABLETINT_PROPERTY_CASES sets the number of random cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "image/bc3_encode.h"
#include "image/image_fit.h"
#include "image/texture_layout.h"
#include "tests/image/test_isa.h"

#ifndef SABLETINT_PROPERTY_DEFAULT_CASES
#define SABLETINT_PROPERTY_DEFAULT_CASES 3000
#endif

namespace {

int Cases() {
  const char* v = std::getenv("SABLETINT_PROPERTY_CASES");
  const int n = v ? std::atoi(v) : SABLETINT_PROPERTY_DEFAULT_CASES;
  return n > 0 ? n : SABLETINT_PROPERTY_DEFAULT_CASES;
}

using Rng = std::mt19937;

int Uniform(Rng& rng, int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

// Pictures of the kinds that stress different paths: noise, smooth ramps, a few flat colours,
// transparent regions, and alphas around the visibility border of 7 and 8.
std::vector<uint8_t> MakePicture(Rng& rng, int w, int h) {
  std::vector<uint8_t> p(size_t(w) * h * 4);
  const int kind = Uniform(rng, 0, 4);
  const uint8_t border_alphas[6] = {0, 6, 7, 8, 9, 255};
  uint8_t flat[4][4];
  for (auto& c : flat)
    for (auto& v : c) v = uint8_t(rng());
  const int cx = Uniform(rng, 0, w), cy = Uniform(rng, 0, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* q = &p[(size_t(y) * w + x) * 4];
      for (int c = 0; c < 4; ++c) q[c] = uint8_t(rng());
      switch (kind) {
        case 1:
          q[0] = uint8_t(x * 255 / w), q[1] = uint8_t(y * 255 / h), q[2] = uint8_t((x + y) * 3);
          q[3] = uint8_t(255 - (x * 7 + y) % 256);
          break;
        case 2:
          std::memcpy(q, flat[(x / 3 + y / 5) % 4], 4);
          break;
        case 3:
          if (x < cx && y < cy)
            q[3] = 0;
          else if (rng() % 3)
            q[3] = 255;
          break;
        case 4:
          q[3] = border_alphas[rng() % 6];
          break;
        default:
          break;
      }
    }
  return p;
}

bool SameFit(const std::vector<uint8_t>& pic, int w, int h, int W, int H) {
  uint8_t* want = FitImageReference(pic.data(), w, h, W, H);
  uint8_t* got = FitImage(pic.data(), w, h, W, H);
  const bool same = want && got && std::memcmp(want, got, size_t(W) * H * 4) == 0;
  std::free(want);
  std::free(got);
  return same;
}

bool SameChain(const std::vector<uint8_t>& pic, int w, int h, const TextureLayout& t) {
  uint8_t* want = EncodeMipChainReference(pic.data(), w, h, t);
  uint8_t* got = EncodeMipChain(pic.data(), w, h, t);
  const bool same = want && got && std::memcmp(want, got, size_t(t.total_size)) == 0;
  std::free(want);
  std::free(got);
  return same;
}

TEST(Property, BlocksMatchReference) {
  Rng rng(11);
  const int blocks = Cases() * 20;
  std::vector<uint8_t> in(size_t(blocks) * 64);
  for (int b = 0; b < blocks; ++b) {
    uint8_t* p = &in[size_t(b) * 64];
    const int kind = b % 4;
    const uint8_t base[4] = {uint8_t(rng()), uint8_t(rng()), uint8_t(rng()), uint8_t(rng())};
    const int spread = 1 + int(rng() % 64);
    for (int i = 0; i < 64; ++i) {
      if (kind == 0)
        p[i] = uint8_t(rng());
      else
        p[i] = uint8_t(std::min(255, base[i % 4] + int(rng() % spread)));
      if (kind == 2 && i % 4 == 3) p[i] = uint8_t(rng() % 12);
      if (kind == 3 && i % 4 == 3) p[i] = rng() % 2 ? 255 : uint8_t(rng() % 9);
    }
  }
  std::vector<uint8_t> want(size_t(blocks) * 16), got(want.size());
  for (int b = 0; b < blocks; ++b) EncodeBc3BlockReference(&in[size_t(b) * 64], &want[size_t(b) * 16]);
  for (ImageIsa isa : AvailableIsas()) {
    IsaScope scope(isa);
    for (int b = 0; b < blocks; ++b) EncodeBc3Block(&in[size_t(b) * 64], &got[size_t(b) * 16]);
    for (int b = 0; b < blocks; ++b)
      ASSERT_EQ(0, std::memcmp(&want[size_t(b) * 16], &got[size_t(b) * 16], 16)) << IsaName(isa) << " block " << b;
  }
}

TEST(Property, FitMatchesReference) {
  Rng rng(12);
  const std::vector<ImageIsa> isas = AvailableIsas();
  for (int i = 0; i < Cases(); ++i) {
    const int w = Uniform(rng, 1, i % 10 == 0 ? 400 : 90), h = Uniform(rng, 1, i % 10 == 0 ? 400 : 90);
    // Shrinks, enlargements and one of each, with 1 x 1 among them.
    const int W = i % 7 == 0 ? 1 : Uniform(rng, 1, i % 3 == 0 ? 2 * w : w);
    const int H = i % 11 == 0 ? 1 : Uniform(rng, 1, i % 5 == 0 ? 2 * h : h);
    const std::vector<uint8_t> pic = MakePicture(rng, w, h);
    IsaScope scope(isas[size_t(i) % isas.size()]);
    ASSERT_TRUE(SameFit(pic, w, h, W, H))
        << w << "x" << h << " -> " << W << "x" << H << " " << IsaName(CurrentImageIsa());
  }
}

TEST(Property, ChainMatchesReference) {
  Rng rng(13);
  const std::vector<ImageIsa> isas = AvailableIsas();
  const int cases = Cases() / 6;
  for (int i = 0; i < cases; ++i) {
    const int tw = i % 2 ? 1 << Uniform(rng, 0, 8) : Uniform(rng, 1, 200);
    const int th = i % 4 == 1 ? tw : i % 2 ? 1 << Uniform(rng, 0, 8) : Uniform(rng, 1, 200);
    int levels = 1;
    while ((tw >> levels) > 0 || (th >> levels) > 0) ++levels;
    TextureLayout t;
    ASSERT_TRUE(ComputeBc3Layout(tw, th, Uniform(rng, 1, levels), kFormatBc3Unorm, &t));
    // Pictures from a quarter to three times the texture's size, sometimes exactly a multiple.
    int w = std::max(1, tw * Uniform(rng, 1, 12) / 4), h = std::max(1, th * Uniform(rng, 1, 12) / 4);
    if (i % 3 == 0) w = tw * Uniform(rng, 1, 3), h = th * Uniform(rng, 1, 3);
    if (i % 8 == 0) h = std::max(1, h / 5);  // much wider than tall
    const std::vector<uint8_t> pic = MakePicture(rng, w, h);
    IsaScope scope(isas[size_t(i) % isas.size()]);
    ASSERT_TRUE(SameChain(pic, w, h, t)) << w << "x" << h << " into " << tw << "x" << th << " with "
                                         << t.subresource_count << " levels, " << IsaName(CurrentImageIsa());
  }
}

// Sizes whose box edges from double-precision products differ from exact fractions, and ratios
// of the usual put (4096 into 1536) scaled down.
TEST(Property, SizesWhereTheProductsMatter) {
  Rng rng(14);
  const int pairs[][2] = {{208, 192}, {392, 384}, {1024, 384}, {4096 / 8, 1536 / 8}, {600, 199}};
  for (auto [from, to] : pairs) {
    const std::vector<uint8_t> pic = MakePicture(rng, from, from);
    EXPECT_TRUE(SameFit(pic, from, from, to, to)) << from << " -> " << to;
    EXPECT_TRUE(SameFit(pic, from, 1, to, 1)) << from << " -> " << to << " one row";
    TextureLayout t;
    int levels = 1;
    while ((to >> levels) > 0) ++levels;
    ASSERT_TRUE(ComputeBc3Layout(to, to, levels, kFormatBc3Unorm, &t));
    for (ImageIsa isa : AvailableIsas()) {
      IsaScope scope(isa);
      EXPECT_TRUE(SameChain(pic, from, from, t)) << from << " -> " << to << " " << IsaName(isa);
    }
  }
}

// Several threads give the same bytes as one, for any number of threads and odd sizes too.
TEST(Property, ThreadsMatchOneThread) {
  Rng rng(15);
  const int sizes[][3] = {{1536, 1536, 11}, {300, 200, 9}, {64, 20, 3}, {9, 9, 4}, {400, 8, 2}};
  for (auto [tw, th, levels] : sizes) {
    TextureLayout t;
    ASSERT_TRUE(ComputeBc3Layout(tw, th, levels, kFormatBc3Unorm, &t));
    const int w = Uniform(rng, 1, 2 * tw), h = Uniform(rng, 1, 2 * th);
    const std::vector<uint8_t> pic = MakePicture(rng, w, h);
    uint8_t* one = EncodeMipChain(pic.data(), w, h, t);
    ASSERT_NE(one, nullptr);
    for (int threads : {2, 3, 16}) {
      uint8_t* many = EncodeMipChainThreads(pic.data(), w, h, t, threads);
      ASSERT_NE(many, nullptr);
      EXPECT_EQ(0, std::memcmp(one, many, size_t(t.total_size)))
          << w << "x" << h << " into " << tw << "x" << th << ", " << threads << " threads";
      std::free(many);
    }
    std::free(one);
  }
}

// A case of the banded chain, the i-th of a series: odd sizes, one-level layouts, enlargements along
// either axis, pictures of one to three rows or columns, and 2 to 32 bands on 1 to 4 threads.
struct BandCase {
  int tw, th, w, h, bands, threads;
  TextureLayout t;
  std::vector<uint8_t> pic;
};

bool MakeBandCase(Rng& rng, int i, BandCase* c) {
  c->tw = i % 2 ? 4 << Uniform(rng, 0, 6) : Uniform(rng, 1, 260);
  c->th = i % 4 == 1 ? c->tw : i % 2 ? 4 << Uniform(rng, 0, 6) : Uniform(rng, 1, 260);
  int levels = 1;
  while ((c->tw >> levels) > 0 || (c->th >> levels) > 0) ++levels;
  if (!ComputeBc3Layout(c->tw, c->th, i % 5 == 0 ? 1 : Uniform(rng, 1, levels), kFormatBc3Unorm, &c->t)) return false;
  c->w = std::max(1, c->tw * Uniform(rng, 1, 12) / 4);
  c->h = std::max(1, c->th * Uniform(rng, 1, 12) / 4);
  if (i % 3 == 0) c->w = c->tw * Uniform(rng, 1, 3), c->h = c->th * Uniform(rng, 1, 3);
  if (i % 7 == 3) c->h = Uniform(rng, 1, 3);  // one to three rows, enlarged downwards
  if (i % 7 == 5) c->w = Uniform(rng, 1, 3);
  c->pic = MakePicture(rng, c->w, c->h);
  const int bands[] = {2, 3, 5, 8, 32};
  c->bands = bands[size_t(i) % 5];
  c->threads = 1 + i % 4;
  return true;
}

// The banded chain on many bands and threads gives the reference's bytes: odd sizes, one-level
// layouts, enlargements along either axis, and pictures of one row or column.
TEST(Property, BandsMatchReference) {
  Rng rng(16);
  const std::vector<ImageIsa> isas = AvailableIsas();
  const int cases = Cases() / 10;
  for (int i = 0; i < cases; ++i) {
    BandCase c;
    ASSERT_TRUE(MakeBandCase(rng, i, &c));
    const TextureLayout& t = c.t;
    const int tw = c.tw, th = c.th, w = c.w, h = c.h, b = c.bands, threads = c.threads;
    const std::vector<uint8_t>& pic = c.pic;
    IsaScope scope(isas[size_t(i) % isas.size()]);
    uint8_t* want = EncodeMipChainReference(pic.data(), w, h, t);
    uint8_t* got = EncodeMipChainInBands(pic.data(), w, h, t, threads, b);
    ASSERT_TRUE(want && got && std::memcmp(want, got, size_t(t.total_size)) == 0)
        << w << "x" << h << " into " << tw << "x" << th << " with " << t.subresource_count << " levels, " << b
        << " bands on " << threads << " threads, " << IsaName(CurrentImageIsa());
    std::free(want);
    std::free(got);
  }
}

// The banded chain made while the picture arrives, in pieces of random sizes (a row at a time, many
// rows, a part of a row), gives the reference's bytes; rows not yet arrived hold other bytes, so a
// band that read them early would differ. A stream cancelled halfway returns nothing.
TEST(Property, StreamsMatchReference) {
  Rng rng(18);
  const std::vector<ImageIsa> isas = AvailableIsas();
  const int cases = Cases() / 20;
  for (int i = 0; i < cases; ++i) {
    BandCase c;
    ASSERT_TRUE(MakeBandCase(rng, i, &c));
    const TextureLayout& t = c.t;
    const int tw = c.tw, th = c.th, w = c.w, h = c.h, b = c.bands, threads = c.threads;
    const std::vector<uint8_t>& pic = c.pic;
    IsaScope scope(isas[size_t(i) % isas.size()]);
    std::vector<uint8_t> arriving(pic.size());
    for (uint8_t& v : arriving) v = uint8_t(rng());
    BandStream* s = StartBandStream(arriving.data(), w, h, t, threads, b, Bc3Quality::kExact);
    ASSERT_NE(s, nullptr);
    const bool cancel = i % 11 == 4;
    const size_t row_bytes = size_t(w) * 4;
    for (size_t at = 0; at < pic.size();) {
      const size_t piece = std::min<size_t>(pic.size() - at, 1 + rng() % (row_bytes * (1 + rng() % 8)));
      std::memcpy(&arriving[at], &pic[at], piece);
      at += piece;
      BandStreamRows(s, int32_t(at / row_bytes));
      if (cancel && at * 2 >= pic.size()) break;
    }
    if (cancel) {
      CancelBandStream(s);
      continue;
    }
    uint8_t* want = EncodeMipChainReference(pic.data(), w, h, t);
    uint8_t* got = FinishBandStream(s);
    ASSERT_TRUE(want && got && std::memcmp(want, got, size_t(t.total_size)) == 0)
        << w << "x" << h << " into " << tw << "x" << th << " with " << t.subresource_count << " levels, " << b
        << " bands on " << threads << " threads, streamed, " << IsaName(CurrentImageIsa());
    std::free(want);
    std::free(got);
  }
}

// The puts measured in the benchmark, scaled down: bands on every instruction set.
TEST(Property, BandsOfTheUsualPuts) {
  Rng rng(17);
  struct Put {
    int w, h, tw, levels;
  } puts[] = {{512, 512, 192, 8},
              {192, 192, 192, 8},
              {512, 512, 256, 1},
              {1024, 256, 256, 9},
              {1024, 1, 256, 9},
              {1, 700, 256, 9},
              {4096 / 4, 4096 / 4, 1536 / 4, 9}};
  for (const Put& p : puts) {
    TextureLayout t;
    ASSERT_TRUE(ComputeBc3Layout(p.tw, p.tw, p.levels, kFormatBc3Unorm, &t));
    const std::vector<uint8_t> pic = MakePicture(rng, p.w, p.h);
    uint8_t* want = EncodeMipChainReference(pic.data(), p.w, p.h, t);
    ASSERT_NE(want, nullptr);
    for (ImageIsa isa : AvailableIsas()) {
      IsaScope scope(isa);
      for (int bands : {7, 14}) {
        uint8_t* got = EncodeMipChainInBands(pic.data(), p.w, p.h, t, 7, bands);
        EXPECT_TRUE(got && std::memcmp(want, got, size_t(t.total_size)) == 0)
            << p.w << "x" << p.h << " into " << p.tw << "/" << p.levels << ", " << bands << " bands, " << IsaName(isa);
        std::free(got);
      }
    }
    std::free(want);
  }
}

}  // namespace
