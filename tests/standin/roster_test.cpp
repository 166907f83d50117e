// The portraits: shapes the module registers, transparent corners, and bytes that depend on the
// wrestler's number alone.
#include <gtest/gtest.h>

#include <algorithm>

#include "image/bc3_decode.h"
#include "standin/roster.h"

namespace {

// Alpha of texel (x, y) of one level.
uint8_t AlphaAt(const PackedMip& mip, uint32_t x, uint32_t y) {
  uint8_t rgba[64];
  // A BC3 block packs 4x4 texels into 16 bytes, so the texel's block row picks the byte row and
  // its block column steps by 16. Texel (5, 2) lies in the second block of the first row, at
  // offset 16.
  DecodeBc3Block(&mip.bytes[size_t(y / 4) * mip.row_bytes + (x / 4) * 16], rgba);
  // Decoded texels are four bytes each, row by row, with alpha last: texel (5, 2) is (1, 2) inside
  // its block, so its alpha is byte (2 * 4 + 1) * 4 + 3 = 39.
  return rgba[((y % 4) * 4 + x % 4) * 4 + 3];
}

TEST(Roster, EveryWrestlerHasAPortraitOfARegisteredShape) {
  ASSERT_GE(WrestlerCount(), 12);
  EXPECT_EQ(FindWrestler(0), nullptr);
  EXPECT_EQ(FindWrestler(WrestlerCount() + 1), nullptr);
  int one_mip = 0;
  for (int n = 1; n <= WrestlerCount(); ++n) {
    const Wrestler* w = FindWrestler(n);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->number, n);
    if (w->mips == 1) {
      ++one_mip;
      EXPECT_TRUE(w->size >= 1000 && w->size <= 2048 && w->size % 4 == 0) << n;
    } else {
      EXPECT_EQ(w->size, 1536u) << n;
      EXPECT_EQ(w->mips, 11) << n;
    }
    std::vector<PackedMip> mips = DrawPortrait(*w);
    // Stops the test on a short chain, because the loop below indexes mips by level.
    ASSERT_EQ(mips.size(), w->mips);
    for (uint32_t level = 0; level < w->mips; ++level) {
      // Rounds up to whole blocks: level 8 of a 1536 portrait is 6 texels wide and takes 2 blocks.
      uint32_t blocks = (std::max(1u, w->size >> level) + 3) / 4;
      EXPECT_EQ(mips[level].rows, blocks);
      EXPECT_EQ(mips[level].row_bytes, blocks * 16);
      EXPECT_EQ(mips[level].bytes.size(), size_t(blocks) * blocks * 16);
    }
  }
  EXPECT_GE(one_mip, 2);
}

TEST(Roster, CornersAreTransparentAndTheMiddleIsOpaqueAtEveryLargerLevel) {
  for (int n = 1; n <= WrestlerCount(); ++n) {
    const Wrestler* w = FindWrestler(n);
    std::vector<PackedMip> mips = DrawPortrait(*w);
    for (uint32_t level = 0; level < w->mips; ++level) {
      uint32_t side = w->size >> level;
      // Sides only shrink, so leaving the loop is enough: a 1536 portrait is checked down to level
      // 5 (48 texels) and stops at level 6 (24).
      if (side < 32) break;  // a few blocks cannot draw a disc
      const PackedMip& m = mips[level];
      EXPECT_EQ(AlphaAt(m, 0, 0), 0) << n << " level " << level;
      EXPECT_EQ(AlphaAt(m, side - 1, 0), 0) << n << " level " << level;
      EXPECT_EQ(AlphaAt(m, 0, side - 1), 0) << n << " level " << level;
      EXPECT_EQ(AlphaAt(m, side - 1, side - 1), 0) << n << " level " << level;
      EXPECT_EQ(AlphaAt(m, side / 2, side / 2), 255) << n << " level " << level;
    }
  }
}

TEST(Roster, BytesDependOnTheNumberAlone) {
  std::vector<std::vector<uint8_t>> firsts;
  for (int n = 1; n <= WrestlerCount(); ++n) {
    std::vector<PackedMip> a = DrawPortrait(*FindWrestler(n)), b = DrawPortrait(*FindWrestler(n));
    for (size_t level = 0; level < a.size(); ++level) EXPECT_EQ(a[level].bytes, b[level].bytes) << n;
    firsts.push_back(a[0].bytes);
  }
  // Each pair is compared once, on the largest level only; i + 1 turns the index back into the
  // wrestler's number.
  for (size_t i = 0; i < firsts.size(); ++i)
    for (size_t j = i + 1; j < firsts.size(); ++j) EXPECT_NE(firsts[i], firsts[j]) << i + 1 << " and " << j + 1;
}

}  // namespace
