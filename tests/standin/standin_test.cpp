// The stand-in game answers its commands as the module's tests rely on, without the module.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/standin_process.h"

namespace {

struct Exchange {
  const char* command;
  const char* reply;  // exact, or a prefix when it ends in '*'
};

void ExpectReplies(StandinProcess& game, const std::vector<Exchange>& table) {
  for (const Exchange& e : table) {
    std::string reply = game.Command(e.command);
    std::string want = e.reply;
    if (!want.empty() && want.back() == '*')
      EXPECT_EQ(reply.substr(0, want.size() - 1), want.substr(0, want.size() - 1)) << e.command << " -> " << reply;
    else
      EXPECT_EQ(reply, want) << e.command;
  }
}

class Standin : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(game.Start(BesideThisProgram(L"standin.exe"), L"--no-module")); }
  StandinProcess game;
};

TEST_F(Standin, AnswersEveryLineOnceAndQuitsWithZero) {
  ExpectReplies(game, {
                          {"wait 50", "ok"},
                          {"state", "ok shown=0 loaded="},
                          {"export mark", "error: module not loaded"},
                          {"export nothing", "error: usage: export mark|summary|swap|restore"},
                          {"frobnicate", "error: unknown command: frobnicate"},
                          {"", "error: empty command"},
                          {"wait", "error: *"},
                          {"show 0", "error: *"},
                          {"show 15", "error: *"},
                          {"release 3", "error: wrestler 3 is not loaded"},
                          {"digest 3", "error: wrestler 3 is not loaded"},
                      });
  EXPECT_TRUE(game.Running());
  EXPECT_EQ(game.Quit(), 0);
  EXPECT_FALSE(game.Running());
}

TEST_F(Standin, SelfTestCreatesEverythingAsAsked) {
  const std::string expected =
      "ok committed=0x00000000/512x512/fmt28/mips1 placed=0x00000000/512x512/fmt77/mips1 "
      "reserved=0x00000000/1024x1024/fmt77/mips1 buffer=0x00000000/65536x1/fmt0/mips1 "
      "heap=0x00000000 cpuheap=0x00000000 visibleheap=0x00000000 views=done";
  EXPECT_EQ(game.Command("selftest"), expected);
  EXPECT_EQ(game.Command("selftest"), expected);
  EXPECT_EQ(game.Quit(), 0);
}

}  // namespace
