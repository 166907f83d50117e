// F8 and F7 on a real run: the stand-in game loads the module from a folder of its own; the swap
// test paints the portrait on screen, dumps its original beside the module, and the restore puts
// the game's own pixels back.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/run_folder.h"

namespace {

uint32_t Word(const std::string& bytes, size_t offset) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(bytes[offset + i]);
  return v;
}

// Waits until n log lines contain the text.
bool WaitForCount(const RunFolder& folder, const std::string& text, int n, DWORD timeout_ms = 30000) {
  for (DWORD waited = 0; waited < timeout_ms; waited += 100) {
    int count = 0;
    for (const std::string& line : folder.LogLines()) count += line.find(text) != std::string::npos;
    if (count >= n) return true;
    Sleep(100);
  }
  return false;
}

TEST(SwapStandin, PaintsTheShownPortraitAndRestoresIt) {
  RunFolder folder;
  StandinProcess game;
  ASSERT_NO_FATAL_FAILURE(StartWithHooks(folder, game));

  ASSERT_EQ(game.Command("show 3"), "ok");
  ASSERT_EQ(game.Command("wait 300"), "ok");
  const std::string original3 = game.Command("digest 3");
  ASSERT_EQ(original3.size(), 3u + 16u) << original3;

  EXPECT_EQ(game.Command("export swap"), "ok 0");
  ASSERT_TRUE(folder.WaitForLog("F8: test pattern on render #1"));
  EXPECT_TRUE(folder.WaitForLog("F8 press 1: changing render #1 (1536x1536, 11 mips), choice 1 of 1"));
  EXPECT_NE(game.Command("digest 3"), original3);

  const std::string dump = folder.Read(L"Sabletint_dump_1.dds");
  ASSERT_EQ(dump.size(), 3145904u);
  EXPECT_EQ(dump.substr(0, 4), "DDS ");
  EXPECT_EQ(Word(dump, 12), 1536u);
  EXPECT_EQ(Word(dump, 16), 1536u);
  EXPECT_EQ(Word(dump, 28), 11u);
  EXPECT_EQ(dump.substr(84, 4), "DXT5");  // format 77, in the head every DDS reader knows

  EXPECT_EQ(game.Command("export restore"), "ok 0");
  ASSERT_TRUE(folder.WaitForLog("F7: restored 1 of 1 changed render(s)"));
  EXPECT_EQ(game.Command("digest 3"), original3);

  // Two portraits loaded, the second on screen: a press paints it, a quick second press steps to
  // the other and puts the first back.
  ASSERT_EQ(game.Command("show 5"), "ok");
  ASSERT_EQ(game.Command("wait 300"), "ok");
  const std::string original5 = game.Command("digest 5");
  EXPECT_EQ(game.Command("export swap"), "ok 0");
  ASSERT_TRUE(folder.WaitForLog("F8: test pattern on render #2"));
  EXPECT_TRUE(folder.WaitForLog("F8 press 1: changing render #2 (1536x1536, 11 mips), choice 1 of 2"));
  EXPECT_NE(game.Command("digest 5"), original5);
  EXPECT_EQ(game.Command("export swap"), "ok 0");
  ASSERT_TRUE(WaitForCount(folder, "F8: test pattern on render #1", 2));
  EXPECT_TRUE(folder.WaitForLog("F8 press 2: changing render #1 (1536x1536, 11 mips), choice 2 of 2"));
  EXPECT_TRUE(folder.WaitForLog("restored render #2"));
  EXPECT_EQ(game.Command("digest 5"), original5);
  EXPECT_NE(game.Command("digest 3"), original3);
  // The first backup of render #1 was restored and removed; its second backup holds the same
  // original, which was dumped already.
  EXPECT_EQ(folder.Read(L"Sabletint_dump_2.dds").size(), 3145904u);
  EXPECT_TRUE(folder.Read(L"Sabletint_dump_3.dds").empty());

  EXPECT_EQ(game.Command("export restore"), "ok 0");
  ASSERT_TRUE(WaitForCount(folder, "F7: restored 1 of 1 changed render(s)", 2));
  EXPECT_EQ(game.Command("digest 3"), original3);
  EXPECT_EQ(game.Quit(), 0);
}

}  // namespace
