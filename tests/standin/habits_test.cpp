// The game's other habits, with the module: it writes its own pixels into a portrait again after
// the keep pass put a kept picture in, it fills new portraits only a while after creating them,
// and it leaves its portraits in PIXEL_SHADER_RESOURCE between frames.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/kept_picture.h"
#include "tests/support/run_folder.h"

namespace {

constexpr int kGame = 4, kKept = 7;  // both 1536 x 1536 with 11 levels

// Seconds since the module's start, from a log line's stamp "[   12.345] ...".
double Stamp(const std::string& line) { return line.size() > 1 && line[0] == '[' ? atof(line.c_str() + 1) : -1; }

// A game folder whose keep folder holds wrestler kKept's picture under the fingerprint of
// wrestler kGame's own pixels, and the stand-in running in it with the module's hooks in.
class KeptPicture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string hex;
    ASSERT_NO_FATAL_FAILURE(PlaceKeepFile(folder, kGame, kKept, &hex));
    ASSERT_TRUE(game.Start(folder.Standin()));
    auto log = [&] {
      std::string text;
      for (const std::string& line : folder.LogLines()) text += line + "\n";
      return text;
    };
    ASSERT_TRUE(folder.WaitForLog("ready. F9 = mark", 60000)) << "the module never installed its hooks:\n" << log();
    ASSERT_TRUE(folder.WaitForLog("keep: 1 saved render(s) will be put back when the game loads them")) << log();
  }

  void TearDown() override { game.Quit(); }

  RunFolder folder;
  StandinProcess game;
};

TEST_F(KeptPicture, TheGameRedrawingItsPortraitGetsTheKeptPictureBackAgain) {
  ASSERT_EQ(game.Command("show " + std::to_string(kGame)), "ok");
  ASSERT_GE(folder.WaitForLine("keep: put your saved render back on render #1"), 0);
  EXPECT_EQ(game.Command("digest " + std::to_string(kGame)), DigestReply(kKept));
  // The game writes its own pixels again; a re-check of the keep pass sees them and puts the kept
  // picture back.
  ASSERT_EQ(game.Command("redraw " + std::to_string(kGame)), "ok");
  ASSERT_GE(folder.WaitForLine("keep: the game redrew render #1, put your saved render back again"), 0);
  EXPECT_EQ(game.Command("digest " + std::to_string(kGame)), DigestReply(kKept));
  EXPECT_EQ(game.Command("redraw 9"), "error: wrestler 9 is not loaded");
  EXPECT_EQ(game.Quit(), 0);
}

TEST_F(KeptPicture, APortraitFilledLateGetsTheKeptPictureOnceItsPixelsArrive) {
  ASSERT_EQ(game.Command("fill-delay 1000"), "ok");
  ASSERT_EQ(game.Command("show " + std::to_string(kGame)), "ok");
  const int created = folder.WaitForLine("TEX CommittedResource   1536x1536");
  const int put = folder.WaitForLine("keep: put your saved render back on render #1");
  ASSERT_GE(created, 0);
  ASSERT_GT(put, created);
  std::vector<std::string> lines = folder.LogLines();
  // The texture line is written at the next drain, up to 500 ms after the creation.
  EXPECT_GE(Stamp(lines[put]) - Stamp(lines[created]), 0.5) << lines[created] << "\n" << lines[put];
  EXPECT_EQ(game.Command("digest " + std::to_string(kGame)), DigestReply(kKept));
  EXPECT_EQ(game.Command("fill-delay x"), "error: usage: fill-delay MS (0..600000)");
  EXPECT_EQ(game.Quit(), 0);
}

// Portraits resting in PIXEL_SHADER_RESOURCE: the module copies without barriers, as for a portrait
// in COMMON. What that does depends on the runtime; on both of Wine's the copies work.
TEST_F(KeptPicture, PortraitsInShaderResourceStateAreReadWrittenAndRestored) {
  ASSERT_EQ(game.Command("state-srv"), "ok");
  ASSERT_EQ(game.Command("show " + std::to_string(kGame)), "ok");
  ASSERT_GE(folder.WaitForLine("keep: put your saved render back on render #1"), 0);
  EXPECT_EQ(game.Command("digest " + std::to_string(kGame)), DigestReply(kKept));
  ASSERT_EQ(game.Command("show 3"), "ok");
  ASSERT_EQ(game.Command("wait 300"), "ok");
  EXPECT_EQ(game.Command("digest 3"), DigestReply(3));
  EXPECT_EQ(game.Command("export swap"), "ok 0");
  ASSERT_GE(folder.WaitForLine("F8: test pattern on render #2"), 0);
  EXPECT_NE(game.Command("digest 3"), DigestReply(3));
  EXPECT_EQ(game.Command("export restore"), "ok 0");
  ASSERT_GE(folder.WaitForLine("F7: restored 2 of 2 changed render(s)"), 0);
  EXPECT_EQ(game.Command("digest 3"), DigestReply(3));
  EXPECT_EQ(game.Command("digest " + std::to_string(kGame)), DigestReply(kGame));
  EXPECT_EQ(game.Quit(), 0);
}

}  // namespace
