// The swap action: the pattern's geometry, and presses that pick, step, restore and start afresh.
#include "image/bc3_decode.h"
#include "tests/support/transfer_support.h"

namespace transfer_test {
namespace {

using observe_test::g_now;

constexpr double kCell = 0.8 / 29;

struct HitCase {
  const char* word;
  double top, u, v;
  bool hit;
};

TEST(TextHit, WordsSitCentredInCellsOfTheirOwn) {
  const double tint_left = 0.5 - 23 * kCell / 2;
  const HitCase cases[] = {
      {"SABLE", 0.3, 0.1 + kCell / 2, 0.3 + kCell / 2, false},            // S's top row starts blank
      {"SABLE", 0.3, 0.1 + kCell * 1.5, 0.3 + kCell / 2, true},           // then four set
      {"SABLE", 0.3, 0.1 + kCell / 2, 0.3 + kCell * 1.5, true},           // S's second row: left column
      {"SABLE", 0.3, 0.1 - 1e-9, 0.3 + kCell * 1.5, false},               // left of the word
      {"SABLE", 0.3, 0.1 + kCell * 5.5, 0.3 + kCell * 3.5, false},        // the gap column after S
      {"SABLE", 0.3, 0.1 + kCell * 4.5, 0.3 + kCell * 3.5, false},        // S's middle row: 01110
      {"SABLE", 0.3, 0.1 + kCell * 4.5, 0.3 + kCell * 4.5, true},         // S's fifth row: 00001
      {"SABLE", 0.3, 0.9 - kCell / 2, 0.3 + kCell / 2, true},             // E's top right
      {"SABLE", 0.3, 0.9, 0.3 + kCell / 2, false},                        // the word ends at 0.9
      {"SABLE", 0.3, 0.9 - kCell / 2, 0.3 - 1e-9, false},                 // above
      {"SABLE", 0.3, 0.1 + kCell * 24.5, 0.3 + 7 * kCell - 1e-9, true},   // E's bottom row
      {"SABLE", 0.3, 0.1 + kCell * 24.5, 0.3 + 7 * kCell + 1e-9, false},  // below
      {"SABLE", 0.3, 0.1 + kCell * 24.5, 0.3 + kCell * 4.5, true},        // E: 10000 on row 4
      {"SABLE", 0.3, 0.1 + kCell * 25.5, 0.3 + kCell * 4.5, false},
      {"TINT", 0.52, tint_left + kCell / 2, 0.52 + kCell / 2, true},  // T's bar
      {"TINT", 0.52, tint_left - 1e-9, 0.52 + kCell / 2, false},
      {"TINT", 0.52, tint_left + kCell * 8.5, 0.52 + kCell * 3.5, true},   // I's stem
      {"TINT", 0.52, tint_left + kCell * 14.5, 0.52 + kCell * 3.5, true},  // N's diagonal
      {"TINT", 0.52, tint_left + kCell * 13.5, 0.52 + kCell * 3.5, false},
      {"TINT", 0.52, tint_left + 23 * kCell, 0.52 + kCell / 2, false},
  };
  for (const HitCase& c : cases)
    EXPECT_EQ(TextHit(c.word, c.top, c.u, c.v), c.hit) << c.word << " at u=" << c.u << " v=" << c.v;
  EXPECT_NEAR(tint_left, 0.183, 0.001);
}

TEST(TestPattern, FlatBlocksWithAWhiteBorderAndTransparentCorners) {
  TextureLayout layout;
  ASSERT_TRUE(ComputeBc3Layout(1536, 1536, 11, kFormatBc3Unorm, &layout));
  std::vector<uint8_t> bytes(layout.total_size, 0xCD);
  PaintTestPattern(bytes.data(), layout);
  auto block = [&](uint32_t i, uint32_t j, uint32_t k) {
    return bytes.data() + layout.footprints[i].offset + uint64_t(j) * layout.footprints[i].row_pitch + k * 16;
  };
  auto colour = [](const uint8_t* b) { return uint16_t(b[8] | b[9] << 8); };

  // 0.03 of 384 blocks is 11.52: twelve blocks of border on every side, and the next one is not.
  for (uint32_t j = 0; j < 384; ++j)
    for (uint32_t k = 0; k < 384; ++k) {
      const bool edge = j < 12 || j >= 372 || k < 12 || k >= 372;
      if (edge) {
        ASSERT_EQ(colour(block(0, j, k)), 0xFFFF) << j << "," << k;
      } else if (j == 12 || j == 371 || k == 12 || k == 371) {
        ASSERT_NE(colour(block(0, j, k)), 0xFFFF) << j << "," << k;
      }
    }
  EXPECT_EQ(block(0, 0, 0)[0], 0);        // the block nearest a corner is transparent
  EXPECT_EQ(block(0, 192, 192)[0], 255);  // the centre opaque
  EXPECT_EQ(block(0, 0, 192)[0], 255);    // the middle of an edge lies inside the circle
  // Stripes by the integer part of (u + v) x 16, away from the words: 5.04 and 5.54 are odd, 6.04 even.
  EXPECT_EQ(colour(block(0, 100, 20)), 0xF94C);
  EXPECT_EQ(colour(block(0, 100, 32)), 0xF94C);
  EXPECT_EQ(colour(block(0, 100, 44)), 0x10A3);
  // Both endpoints alike and indices zero: every texel decodes to the block's colour and alpha.
  for (const uint8_t* b : {block(0, 100, 20), block(0, 0, 0), block(0, 200, 60)}) {
    uint8_t rgba[64];
    DecodeBc3Block(b, rgba);
    for (int t = 1; t < 16; ++t) EXPECT_EQ(std::memcmp(rgba, rgba + 4 * t, 4), 0);
    EXPECT_EQ(rgba[3], b[0]);
  }
  // The last level is one block at the centre, off both words: (0.5 + 0.5) x 16 = 16 is even.
  ASSERT_EQ(layout.row_counts[10], 1u);
  EXPECT_EQ(colour(block(10, 0, 0)), 0x10A3);
  EXPECT_EQ(block(10, 0, 0)[0], 255);
  // Only blocks are written: level 5 has 12 blocks (192 bytes) in a pitch of 256.
  ASSERT_EQ(layout.footprints[5].row_pitch, 256u);
  for (uint32_t b = 192; b < 256; ++b) EXPECT_EQ(*(block(5, 3, 0) + b), 0xCD);
}

class SwapTestTest : public TransferTest {
 protected:
  void Press(uint32_t at) {
    g_now = at;
    SwapTest();
  }
  // The lines logged since the previous call.
  std::vector<std::string> NewLines() {
    std::vector<std::string> lines = LogLines();
    std::vector<std::string> fresh(lines.begin() + seen_, lines.end());
    seen_ = lines.size();
    return fresh;
  }
  static bool IsPick(const std::string& line) { return line.rfind("pick: ", 0) == 0; }
  size_t seen_ = 0;
};

TEST_F(SwapTestTest, WithoutARenderTheCopyQueueCannotBeSetUp) {
  Press(123456);
  EXPECT_EQ(NewLines(), std::vector<std::string>{"F8: could not set up the copy queue"});
  EXPECT_EQ(LastSwapTickForTest(), 123456u);
}

TEST_F(SwapTestTest, QuickPressesStepThroughTheOrderAndPutTheLastTestRenderBack) {
  RenderId ids[3];
  ID3D12Resource* renders[3];
  Bytes originals[3];
  for (int i = 0; i < 3; ++i) renders[i] = Render(&ids[i]);
  for (int i = 0; i < 3; ++i) originals[i] = FilledRender(renders[i], 50 + i);
  const Bytes pattern = PatternContents(Layout(renders[0]));
  // Never drawn: the order is the newest first, #3, #2, #1.

  Press(100000);
  std::vector<std::string> lines = NewLines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(IsPick(lines[0])) << lines[0];
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
            (std::vector<std::string>{"F8 press 1: changing render #3 (1536x1536, 11 mips), choice 1 of 3",
                                      "saved the original render to Sabletint_dump_1.dds",
                                      "F8: test pattern on render #3"}));
  EXPECT_EQ(Contents(renders[2]), pattern);
  EXPECT_EQ(SwapRenderForTest(), 3u);

  // Exactly 6000 ms later still steps.
  Press(106000);
  EXPECT_EQ(NewLines(), (std::vector<std::string>{
                            "restored render #3", "F8 press 2: changing render #2 (1536x1536, 11 mips), choice 2 of 3",
                            "saved the original render to Sabletint_dump_2.dds", "F8: test pattern on render #2"}));
  EXPECT_EQ(Contents(renders[2]), originals[2]);
  EXPECT_EQ(Contents(renders[1]), pattern);
  EXPECT_EQ(ChangedCount(), 1);
  EXPECT_EQ(FindChangedEntry(renders[2]), nullptr);

  // 6001 ms after the last press: a fresh pick, whose head is #3 again.
  Press(112001);
  lines = NewLines();
  // No second dump of #3: its original was dumped at the first press.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(IsPick(lines[0])) << lines[0];
  EXPECT_EQ(lines[1], "restored render #2");
  EXPECT_EQ(lines[2], "F8 press 1: changing render #3 (1536x1536, 11 mips), choice 1 of 3");
  EXPECT_EQ(Contents(renders[1]), originals[1]);

  // A new render makes the next quick press pick afresh too; the new render leads.
  RenderId newest = 0;
  ID3D12Resource* fourth = Render(&newest);
  const Bytes fourth_original = FilledRender(fourth, 60);
  Press(113000);
  lines = NewLines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(IsPick(lines[0])) << lines[0];
  EXPECT_EQ(lines[2], "F8 press 1: changing render #4 (1536x1536, 11 mips), choice 1 of 4");

  // F7 puts everything back; the next press starts afresh and has nothing to restore first.
  RestoreAllChanged();
  EXPECT_EQ(NewLines(), (std::vector<std::string>{"restored render #4", "F7: restored 1 of 1 changed render(s)"}));
  EXPECT_EQ(SwapRenderForTest(), 0u);
  EXPECT_EQ(Contents(fourth), fourth_original);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Contents(renders[i]), originals[i]);
  Press(113500);
  lines = NewLines();
  // #4's original was dumped at its first press.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(IsPick(lines[0])) << lines[0];
  EXPECT_EQ(lines[1], "F8 press 1: changing render #4 (1536x1536, 11 mips), choice 1 of 4");
}

TEST_F(SwapTestTest, OneCandidatePaintedAgainKeepsItsFirstBackup) {
  RenderId id = 0;
  ID3D12Resource* render = Render(&id, 1, 2048);
  const Bytes original = FilledRender(render, 70);
  Press(100000);
  NewLines();
  Press(101000);
  EXPECT_EQ(NewLines(), (std::vector<std::string>{"F8 press 2: changing render #1 (2048x2048, 1 mips), choice 1 of 1",
                                                  "F8: test pattern on render #1"}));
  ASSERT_EQ(ChangedCount(), 1);
  EXPECT_EQ(Packed(ChangedEntryAt(0)->backup, Layout(render)), original);
  EXPECT_EQ(DumpCounter(), 1);
}

}  // namespace
}  // namespace transfer_test
