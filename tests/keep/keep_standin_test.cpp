// A real run: a keep file saved under the fingerprint of a portrait's own pixels lies in the keep
// folder of a fresh game folder; when the stand-in game loads that portrait, the module puts the
// kept picture in, and F7 brings the game's own back and forgets the file.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/kept_picture.h"
#include "tests/support/run_folder.h"

namespace {

TEST(KeepStandin, APortraitLoadedAgainGetsTheKeptPictureAndF7TakesItOff) {
  constexpr int kShown = 4, kKept = 7;  // both 1536 x 1536 with 11 levels
  RunFolder folder;
  std::string hex;
  ASSERT_NO_FATAL_FAILURE(PlaceKeepFile(folder, kShown, kKept, &hex));
  const std::wstring name = KeepFileName(hex);

  StandinProcess standin;
  ASSERT_NO_FATAL_FAILURE(StartWithHooks(folder, standin));
  EXPECT_TRUE(folder.WaitForLog("keep: 1 saved render(s) will be put back when the game loads them"));

  ASSERT_EQ(standin.Command("show " + std::to_string(kShown)), "ok");
  EXPECT_TRUE(folder.WaitForLog("keep: put your saved render back on render #1"));
  EXPECT_EQ(standin.Command("digest " + std::to_string(kShown)), DigestReply(kKept));
  EXPECT_EQ(standin.Command("digest " + std::to_string(kShown) + " 2"), DigestReply(kKept, 2))
      << "the lower levels are the kept picture's too";
  ASSERT_NE(DigestReply(kKept, 2), DigestReply(kShown, 2));
  // The put-back's backup writes no dump.
  EXPECT_TRUE(folder.Read(L"Sabletint_dump_1.dds").empty());

  EXPECT_EQ(standin.Command("export restore"), "ok 0");
  ASSERT_TRUE(folder.WaitForLog("F7: restored 1 of 1 changed render(s)"));
  EXPECT_TRUE(folder.WaitForLog(std::string("keep: forgot the saved render ") + hex));
  EXPECT_EQ(standin.Command("digest " + std::to_string(kShown)), DigestReply(kShown));
  EXPECT_EQ(GetFileAttributesW(folder.Path(name).c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(standin.Quit(), 0);
}

}  // namespace
