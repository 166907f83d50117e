// Portraits created the way a newer game may, through CreateCommittedResource1 (ID3D12Device4),
// CreateCommittedResource2 and CreatePlacedResource1 (ID3D12Device8): the module logs each,
// registers it as a render, picks it, swaps it and restores it. Runtimes that offer only the base
// device skip, saying so.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tests/support/run_folder.h"

namespace {

struct Way {
  const char* via;
  const char* logged_as;  // the creation's name in the texture log
  int wrestler;
};

TEST(StandinCreation, NewerMethodsAreLoggedRegisteredPickedSwappedAndRestored) {
  RunFolder folder;
  StandinProcess game;
  ASSERT_NO_FATAL_FAILURE(StartWithHooks(folder, game));
  const std::string first = game.Command("show 1 via committed1");
  if (first == "error: the device offers no ID3D12Device4")
    GTEST_SKIP() << "this runtime offers only the base ID3D12Device, so a game cannot create through "
                    "CreateCommittedResource1/2 or CreatePlacedResource1 here (Wine 10 offers them)";
  ASSERT_EQ(first, "ok");

  const Way ways[] = {{"committed1", "CommittedResource1", 1},
                      {"committed2", "CommittedResource2", 2},
                      {"placed1", "PlacedResource1", 5}};
  int restores = 0, summary = -1;
  for (size_t i = 0; i < sizeof ways / sizeof ways[0]; ++i) {
    const Way& way = ways[i];
    const std::string n = std::to_string(way.wrestler), id = std::to_string(i + 1);
    SCOPED_TRACE(way.via);
    if (i > 0) {
      ASSERT_EQ(game.Command("show " + n + " via " + way.via), "ok");
    }
    ASSERT_EQ(game.Command("wait 300"), "ok");
    const std::string original = game.Command("digest " + n);
    ASSERT_EQ(original.size(), 19u) << original;

    // Logged under its own method, with the shape of a render.
    // The summary drains the queue of texture lines first; each way waits for its own summary.
    EXPECT_EQ(game.Command("export summary"), "ok 0");
    summary = folder.WaitForLine("---- SUMMARY since last mark: ", summary + 1);
    ASSERT_GE(summary, 0);
    const std::regex logged(std::string(R"(\] TEX )") + way.logged_as +
                            R"( +1536x1536 +BC3_UNORM +mips=11 .* from standin\.exe\+0x[0-9A-F]+  <-- render-sized$)");
    bool found = false;
    for (const std::string& line : folder.LogLines()) found = found || std::regex_search(line, logged);
    EXPECT_TRUE(found) << "no texture line for " << way.logged_as;

    // Registered as the next render, picked as the one on screen, changed and put back.
    EXPECT_EQ(game.Command("export swap"), "ok 0");
    ASSERT_TRUE(folder.WaitForLog("F8: test pattern on render #" + id)) << "render #" + id + " was not swapped";
    EXPECT_NE(game.Command("digest " + n), original);
    EXPECT_EQ(game.Command("export restore"), "ok 0");
    ++restores;
    int restored = -1;
    for (int k = 0, from = 0; k < restores; ++k, from = restored + 1)
      restored = folder.WaitForLine("F7: restored 1 of 1 changed render(s)", from);
    ASSERT_GE(restored, 0);
    EXPECT_EQ(game.Command("digest " + n), original);
  }
  EXPECT_EQ(game.Quit(), 0);
}

}  // namespace
