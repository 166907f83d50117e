// The fingerprint that names keep files: what it reads of the top level and what it leaves out.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "image/texture_layout.h"
#include "keep/fingerprint.h"

namespace {

constexpr uint64_t kPrime = 0x100000001B3ull;

TextureLayout Bc3(uint64_t side, uint32_t mips, uint32_t format = kFormatBc3Unorm) {
  TextureLayout layout;
  EXPECT_TRUE(ComputeBc3Layout(side, uint32_t(side), mips, format, &layout));
  return layout;
}

std::vector<uint8_t> Random(const TextureLayout& layout, uint32_t seed) {
  std::vector<uint8_t> bytes(layout.total_size);
  std::mt19937 rng(seed);
  for (uint8_t& b : bytes) b = uint8_t(rng());
  return bytes;
}

TEST(Fingerprint, OneWordByHand) {
  // A 4 x 4 texture: one block row of 16 bytes, two words.
  TextureLayout layout = Bc3(4, 1);
  std::vector<uint8_t> bytes(layout.total_size, 0);
  bytes[0] = 0x01;
  bytes[15] = 0x80;
  uint64_t h = 0x14650FB0739D0383ull;
  h = (h ^ 4) * kPrime;
  h = (h ^ 4) * kPrime;
  h = (h ^ 77) * kPrime;
  h = (h ^ 1) * kPrime;
  h = (h ^ 0x8000000000000000ull) * kPrime;
  EXPECT_EQ(ComputeFingerprint(bytes.data(), layout), h);
}

TEST(Fingerprint, NoneForAnEmptyOrAllZeroTopLevel) {
  TextureLayout layout = Bc3(1536, 11);
  std::vector<uint8_t> bytes(layout.total_size, 0);
  // Lower levels are not read: their bytes cannot give a zero top level a fingerprint.
  std::memset(bytes.data() + layout.footprints[1].offset, 0xAB, layout.total_size - layout.footprints[1].offset);
  EXPECT_EQ(ComputeFingerprint(bytes.data(), layout), 0u);
  layout.row_counts[0] = 0;
  EXPECT_EQ(ComputeFingerprint(bytes.data(), layout), 0u);
}

TEST(Fingerprint, ReadsOnlyTheWholeWordsOfEachRow) {
  // 1024 wide: rows of 4096 bytes in a pitch of 4096. A row size of 4092 leaves 4 bytes at the end
  // of each row that do not form a word.
  TextureLayout layout = Bc3(1024, 1);
  layout.row_sizes[0] = 4092;
  std::vector<uint8_t> bytes = Random(layout, 1);
  const uint64_t base = ComputeFingerprint(bytes.data(), layout);
  EXPECT_NE(base, 0u);
  std::vector<uint8_t> changed = bytes;
  for (uint32_t r = 0; r < layout.row_counts[0]; ++r) changed[r * 4096 + 4088] ^= 0xFF;
  EXPECT_EQ(ComputeFingerprint(changed.data(), layout), base);
  changed[4087] ^= 0x01;  // the last byte of the first row's last whole word
  EXPECT_NE(ComputeFingerprint(changed.data(), layout), base);
}

TEST(Fingerprint, IgnoresSlackAndLowerLevelsButNotShapeOrContents) {
  // 1000 wide: 250 blocks = 4000 bytes a row in a pitch of 4096.
  TextureLayout layout = Bc3(1000, 1);
  ASSERT_EQ(layout.footprints[0].row_pitch, 4096u);
  std::vector<uint8_t> bytes = Random(layout, 2);
  const uint64_t base = ComputeFingerprint(bytes.data(), layout);

  std::vector<uint8_t> slack = bytes;
  slack[4000] ^= 0xFF;
  slack[4095] ^= 0xFF;
  EXPECT_EQ(ComputeFingerprint(slack.data(), layout), base);
  std::vector<uint8_t> row = bytes;
  row[4096 + 3999] ^= 0x01;
  EXPECT_NE(ComputeFingerprint(row.data(), layout), base);

  // The top level alone, as a top-level read-back holds it, gives the same value as the whole.
  TextureLayout chain = Bc3(1536, 11);
  std::vector<uint8_t> whole = Random(chain, 3);
  std::vector<uint8_t> top(whole.begin(), whole.begin() + chain.footprints[1].offset);
  EXPECT_EQ(ComputeFingerprint(top.data(), chain), ComputeFingerprint(whole.data(), chain));

  TextureLayout srgb = Bc3(1000, 1, kFormatBc3UnormSrgb);
  EXPECT_NE(ComputeFingerprint(bytes.data(), srgb), base);
  TextureLayout wider = layout;
  wider.width = 1001;
  EXPECT_NE(ComputeFingerprint(bytes.data(), wider), base);
  TextureLayout taller = layout;
  taller.height = 1001;
  EXPECT_NE(ComputeFingerprint(bytes.data(), taller), base);
}

}  // namespace

namespace {

// Keep files saved by earlier builds are found only by the same value: this one is pinned.
TEST(Fingerprint, PinnedForARenderWithRowSlack) {
  // 1000 wide: 250 blocks of 16 bytes in rows of 4096, so every row has 96 bytes of slack.
  TextureLayout layout = Bc3(1000, 1);
  ASSERT_EQ(layout.footprints[0].row_pitch, 4096u);
  std::vector<uint8_t> bytes(layout.total_size);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 31 + i / 7);
  const uint64_t pinned = ComputeFingerprint(bytes.data(), layout);
  EXPECT_EQ(pinned, 0x26E0505712455062ull);
  // The slack is not read.
  for (uint32_t row = 0; row < layout.row_counts[0]; ++row)
    for (uint32_t b = 4000; b < 4096 && row * 4096ull + b < bytes.size(); ++b) bytes[row * 4096ull + b] ^= 0x5A;
  EXPECT_EQ(ComputeFingerprint(bytes.data(), layout), pinned);
}

}  // namespace
