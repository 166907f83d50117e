/*
 * Checks picture scaling, BC3 texture layouts, mip chain encoding and the DDS dump against
 * hand-computed values or a plain reference encoder. A typical case computes a layout, fits or
 * encodes a seeded picture into it, then compares bytes at the offsets and pitches that layout
 * gives. The layout has to come first, because it sets both the size of the encoded buffer and the
 * place of each block. Pictures are four bytes a pixel with alpha last, and buffers the routines
 * return are released with free.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "image/bc3_encode.h"
#include "image/dds.h"
#include "image/image_fit.h"
#include "image/mip_chain_layout.h"
#include "image/texture_layout.h"

namespace {

using Pixels = std::vector<uint8_t>;

// Copies the fitted pixels into a vector and frees the returned buffer, so callers can compare
// results by value and own nothing.
Pixels Fit(const Pixels& pic, int w, int h, int W, int H) {
  uint8_t* p = FitImage(pic.data(), w, h, W, H);
  EXPECT_NE(p, nullptr);
  Pixels out(p, p + size_t(W) * H * 4);
  std::free(p);
  return out;
}

// The generator's sequence is fixed by the standard, so a seed names the same picture on every
// run.
Pixels RandomPicture(int w, int h, uint32_t seed) {
  std::mt19937 rng(seed);
  Pixels p(size_t(w) * h * 4);
  for (auto& v : p) v = uint8_t(rng());
  return p;
}

// Level 7 shows the offset rule: 3 block rows of 256 bytes end at 3150336 + 768 = 3151104, and the
// next level starts at the following multiple of 512, 3151360.
TEST(TextureLayout, MatchesTheDeviceFor1536With11Levels) {
  TextureLayout t;
  ASSERT_TRUE(ComputeBc3Layout(1536, 1536, 11, kFormatBc3Unorm, &t));
  const uint64_t offsets[11] = {0,       2359296, 2949120, 3096576, 3133440, 3145728,
                                3148800, 3150336, 3151360, 3151872, 3152384};
  // Pitches are block row sizes rounded up to 256: level 4 is 96 wide, so 24 blocks of 16 bytes
  // make 384, which becomes 512.
  const uint32_t pitches[11] = {6144, 3072, 1536, 768, 512, 256, 256, 256, 256, 256, 256};
  ASSERT_EQ(t.subresource_count, 11u);
  for (int i = 0; i < 11; ++i) {
    EXPECT_EQ(t.footprints[i].offset, offsets[i]) << i;
    EXPECT_EQ(t.footprints[i].row_pitch, pitches[i]) << i;
  }
  // The last block row counts without its padding: 3152384 + 16, not + 256.
  EXPECT_EQ(t.total_size, 3152400u);
  // The 3 x 3 and 1 x 1 levels still have a 4 x 4 footprint of one block.
  EXPECT_EQ(t.footprints[9].width, 4u);
  EXPECT_EQ(t.footprints[10].height, 4u);
  EXPECT_EQ(t.row_counts[10], 1u);
  EXPECT_EQ(t.row_sizes[8], 32u);
  EXPECT_FALSE(ComputeBc3Layout(0, 16, 1, kFormatBc3Unorm, &t));
  EXPECT_FALSE(ComputeBc3Layout(16, 16, 17, kFormatBc3Unorm, &t));
}

TEST(FitImage, SameSizePassesThroughButTransparentLosesColour) {
  Pixels pic = RandomPicture(7, 5, 1);
  pic[3] = 0;
  // Pixel 9 is column 2 of row 1, so a transparent pixel past the first row is covered too.
  pic[4 * 9 + 3] = 0;
  const Pixels out = Fit(pic, 7, 5, 7, 5);
  for (size_t i = 0; i < pic.size(); i += 4) {
    const bool transparent = pic[i + 3] == 0;
    for (int c = 0; c < 4; ++c) EXPECT_EQ(out[i + c], transparent ? 0 : pic[i + c]);
  }
}

// Only the fourth pixel has any alpha, so its colour comes through undiluted, while alpha is the
// plain mean: 255 / 4 = 63.75, rounded to 64.
TEST(FitImage, BoxWeightsColourByAlpha) {
  const Pixels pic = {255, 0, 0, 0, 0, 255, 0, 0, 0, 0, 255, 0, 10, 20, 30, 255};
  EXPECT_EQ(Fit(pic, 2, 2, 1, 1), (Pixels{10, 20, 30, 64}));
}

TEST(FitImage, OnePixelFillsEverySize) {
  // The second pixel has alpha 0, so its colour must vanish at every size, enlarged or not.
  for (const Pixels& one : {Pixels{9, 80, 200, 77}, Pixels{9, 80, 200, 0}}) {
    for (auto [W, H] : {std::pair{1, 1}, {3, 8}, {64, 2}}) {
      const Pixels out = Fit(one, 1, 1, W, H);
      const Pixels want = one[3] ? one : Pixels{0, 0, 0, 0};
      for (size_t i = 0; i < out.size(); i += 4) ASSERT_EQ(Pixels(out.begin() + i, out.begin() + i + 4), want);
    }
  }
}

// The middle edge, 1.5, falls to 1: column 0 stands alone and columns 1 and 2 are averaged. Blue
// is 201 / 2 = 100.5, which rounds up to 101.
TEST(FitImage, ThreeColumnsToTwoGiveBoxesOfOneAndTwo) {
  const Pixels pic = {100, 0, 0, 255, 0, 100, 0, 255, 0, 0, 201, 255};
  EXPECT_EQ(Fit(pic, 3, 1, 2, 1), (Pixels{100, 0, 0, 255, 0, 50, 101, 255}));
}

// Output column x takes source column x * 2 / 5 rounded down, giving 0, 0, 0, 1, 1.
TEST(FitImage, EnlargementRepeatsPixels) {
  const Pixels pic = {1, 2, 3, 255, 4, 5, 6, 128};
  const Pixels a = {1, 2, 3, 255}, b = {4, 5, 6, 128};
  Pixels want;
  for (const Pixels* p : {&a, &a, &a, &b, &b}) want.insert(want.end(), p->begin(), p->end());
  EXPECT_EQ(Fit(pic, 2, 1, 5, 1), want);
  // Rows likewise.
  EXPECT_EQ(Fit(pic, 1, 2, 1, 5), Fit(pic, 2, 1, 5, 1));
}

class MipChain : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests can rely on a filled
  // layout.
  void SetUp() override {
    pic_ = RandomPicture(1536, 1536, 5);
    ASSERT_TRUE(ComputeBc3Layout(1536, 1536, 11, kFormatBc3Unorm, &layout_));
  }

  // The block the chain must hold: the level's pixels at the given rows and columns.
  std::vector<uint8_t> ExpectedBlock(int level, const int rows[4], const int cols[4]) {
    const int m = 1536 >> level;
    // Each level is fitted straight from the full picture, not from the level above, so the chain
    // must not build up rounding from level to level.
    const Pixels fitted = Fit(pic_, 1536, 1536, m ? m : 1, m ? m : 1);
    uint8_t block[64], out[16];
    for (int dy = 0; dy < 4; ++dy)
      for (int dx = 0; dx < 4; ++dx)
        std::memcpy(block + 16 * dy + 4 * dx, &fitted[(size_t(rows[dy]) * m + cols[dx]) * 4], 4);
    EncodeBc3BlockReference(block, out);
    return std::vector<uint8_t>(out, out + 16);
  }

  Pixels pic_;
  TextureLayout layout_;
};

TEST_F(MipChain, LevelsAndEdgeBlocksOf1536) {
  const int sizes[11] = {1536, 768, 384, 192, 96, 48, 24, 12, 6, 3, 1};
  for (uint32_t i = 0; i < 11; ++i) {
    EXPECT_EQ(MipLevelWidth(layout_, i), sizes[i]);
    EXPECT_EQ(MipLevelHeight(layout_, i), sizes[i]);
  }
  // Kept to show that encoding leaves the caller's pixels untouched.
  const Pixels before = pic_;
  uint8_t* c = EncodeMipChain(pic_.data(), 1536, 1536, layout_);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(pic_, before);
  // Reads block k of a block row; rows are a pitch apart, blocks 16 bytes.
  auto at = [&](int level, int row, int k) {
    const uint8_t* p =
        c + layout_.footprints[level].offset + size_t(row) * layout_.footprints[level].row_pitch + 16 * k;
    return std::vector<uint8_t>(p, p + 16);
  };
  const int r0[4] = {0, 1, 2, 3}, r1[4] = {4, 5, 5, 5}, r3[4] = {0, 1, 2, 2}, z[4] = {0, 0, 0, 0};
  EXPECT_EQ(at(8, 0, 1), ExpectedBlock(8, r0, r1));  // 6 wide: second block is 4, 5, 5, 5
  EXPECT_EQ(at(8, 1, 1), ExpectedBlock(8, r1, r1));
  EXPECT_EQ(at(9, 0, 0), ExpectedBlock(9, r3, r3));
  EXPECT_EQ(at(10, 0, 0), ExpectedBlock(10, z, z));

  // Every byte that no block covers is zero: row slack and the gaps between levels.
  std::vector<bool> covered(layout_.total_size, false);
  // Marks the bytes that blocks occupy, using row sizes rather than pitches so that padding stays
  // unmarked.
  for (uint32_t i = 0; i < 11; ++i)
    for (uint32_t j = 0; j < layout_.row_counts[i]; ++j)
      for (uint64_t b = 0; b < layout_.row_sizes[i]; ++b)
        covered[layout_.footprints[i].offset + uint64_t(j) * layout_.footprints[i].row_pitch + b] = true;
  size_t stray = 0;
  for (uint64_t b = 0; b < layout_.total_size; ++b) stray += !covered[b] && c[b] != 0;
  EXPECT_EQ(stray, 0u);
  std::free(c);
}

TEST(MipChainSmall, TwoByTwoAndOneByOneLevelsRepeatTheirEdges) {
  const Pixels pic = RandomPicture(8, 8, 3);
  TextureLayout t;
  ASSERT_TRUE(ComputeBc3Layout(8, 8, 4, kFormatBc3Unorm, &t));
  uint8_t* c = EncodeMipChain(pic.data(), 8, 8, t);
  ASSERT_NE(c, nullptr);
  for (int level : {2, 3}) {
    const int m = 8 >> level;
    const Pixels f = Fit(pic, 8, 8, m, m);
    uint8_t block[64], want[16];
    // Clamping repeats the last row and column: at m = 2, columns 0 to 3 read 0, 1, 1, 1, and at m
    // = 1 all sixteen pixels are the same one.
    for (int i = 0; i < 16; ++i)
      std::memcpy(block + 4 * i, &f[(size_t(std::min(i / 4, m - 1)) * m + std::min(i % 4, m - 1)) * 4], 4);
    EncodeBc3BlockReference(block, want);
    EXPECT_EQ(0, std::memcmp(c + t.footprints[level].offset, want, 16)) << "level " << level;
  }
  std::free(c);
}

TEST(MipChainSmall, RefusesLayoutsThatDoNotHoldTheirBlocks) {
  const Pixels pic = RandomPicture(8, 8, 3);
  TextureLayout t;
  ASSERT_TRUE(ComputeBc3Layout(64, 64, 3, kFormatBc3Unorm, &t));
  TextureLayout short_total = t;
  // One byte short, so the final block of the last level no longer fits.
  short_total.total_size -= 1;
  TextureLayout overlapping = t;
  // Level 0 has 16 block rows of 256 bytes, so offset 256 lands on its second row.
  overlapping.footprints[1].offset = 256;
  TextureLayout too_many = t;
  too_many.subresource_count = 17;
  for (const TextureLayout* bad : {&short_total, &overlapping, &too_many}) {
    EXPECT_EQ(EncodeMipChain(pic.data(), 8, 8, *bad), nullptr);
    EXPECT_EQ(EncodeMipChainReference(pic.data(), 8, 8, *bad), nullptr);
  }
}

// Contents a put handed back hold the last picture's blocks; the next chain of the same size gets
// them and must give the bytes of fresh ones: row slack, the gaps between levels and the end all
// come out zero again, and a footprint taller than its level is filled by its last row repeated.
TEST(MipChainSmall, ContentsUsedBeforeComeOutAsFreshOnes) {
  TextureLayout device, small, tall;
  ASSERT_TRUE(ComputeBc3Layout(1536, 1536, 11, kFormatBc3Unorm, &device));
  // The 7 x 2 picture used with this layout shrinks in width and grows in height.
  ASSERT_TRUE(ComputeBc3Layout(5, 3, 3, kFormatBc3Unorm, &small));
  ASSERT_TRUE(ComputeBc3Layout(64, 64, 3, kFormatBc3Unorm, &tall));
  // Level 1 (32 x 32, 8 block rows) in a footprint of 16 block rows, the levels after it moved on.
  tall.footprints[1].height = 64;
  tall.row_counts[1] = 16;
  // With a pitch of 256, level 1 now runs from 4096 to 8192, already a multiple of 512, so level 2
  // starts there. The 100 bytes added below give the end a stretch that no block covers.
  tall.footprints[2].offset = (tall.footprints[1].offset + 16 * tall.footprints[1].row_pitch + 511) / 512 * 512;
  tall.total_size = tall.footprints[2].offset + 4 * tall.footprints[2].row_pitch + 100;
  const struct {
    const char* name;
    const TextureLayout* layout;
    int w, h;
  } cases[] = {{"1536/11", &device, 512, 512}, {"5x3/3", &small, 7, 2}, {"a tall footprint", &tall, 64, 64}};
  for (const auto& k : cases) {
    const Pixels pic = RandomPicture(k.w, k.h, 5);
    uint8_t* want = EncodeMipChainReference(pic.data(), k.w, k.h, *k.layout);
    ASSERT_NE(want, nullptr) << k.name;
    uint8_t* used = static_cast<uint8_t*>(std::malloc(size_t(k.layout->total_size)));
    // A nonzero fill, so any byte the encoder fails to write or clear differs from the reference.
    std::memset(used, 0xA5, size_t(k.layout->total_size));
    // Hands the buffer over: it comes back as the result below and is freed once, through got.
    RecycleContents(used, k.layout->total_size);
    uint8_t* got = EncodeMipChain(pic.data(), k.w, k.h, *k.layout);
    ASSERT_NE(got, nullptr) << k.name;
    EXPECT_EQ(got, used) << k.name << ": the contents handed back were not used";
    EXPECT_EQ(0, std::memcmp(want, got, size_t(k.layout->total_size))) << k.name;
    std::free(want);
    std::free(got);
  }
}

// The dump form holds every level's blocks tightly, top level first, behind a header that reads
// back as written.
TEST(Dds, DumpFormRoundTrip) {
  const Pixels pic = RandomPicture(40, 40, 9);
  for (uint32_t format : {kFormatBc3Unorm, kFormatBc3UnormSrgb}) {
    TextureLayout t;
    // Height reaches 1 at level 4 while width is still 2, so the sixth level exists only because
    // of the width.
    ASSERT_TRUE(ComputeBc3Layout(40, 24, 6, format, &t));
    uint8_t* c = EncodeMipChain(pic.data(), 40, 40, t);
    ASSERT_NE(c, nullptr);
    uint64_t size = 0;
    uint8_t* dds = BuildDdsDump(t, c, &size);
    ASSERT_NE(dds, nullptr);
    DdsInfo info;
    ASSERT_TRUE(ParseDds(dds, size, &info));
    EXPECT_EQ(info.width, 40u);
    EXPECT_EQ(info.height, 24u);
    EXPECT_EQ(info.mip_levels, 6u);
    EXPECT_EQ(info.format, format);
    EXPECT_EQ(size, info.data_offset + DdsDumpDataSize(t));
    const uint8_t* d = dds + info.data_offset;
    // The dump pointer moves by row size, the source by pitch: at level 0 that is 160 bytes
    // against 256.
    for (uint32_t i = 0; i < 6; ++i)
      for (uint32_t j = 0; j < t.row_counts[i]; ++j, d += t.row_sizes[i])
        ASSERT_EQ(0, std::memcmp(d, c + t.footprints[i].offset + j * t.footprints[i].row_pitch, t.row_sizes[i]));
    // Losing a single byte of the last block must make the parser refuse the dump.
    EXPECT_FALSE(ParseDds(dds, size - 1, &info));
    std::free(dds);
    std::free(c);
  }
}

}  // namespace
