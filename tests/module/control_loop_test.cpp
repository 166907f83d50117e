// The control loop's key and trigger rules, driven through the key, window and clock seams.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/module_state.h"
#include "common/seams.h"
#include "entry/control_loop.h"
#include "log_capture.h"
#include "observe/texture_log.h"
#include "tests/support/texture_desc.h"

// Drives the control loop one turn at a time, with no real window, keyboard or waiting. SetUp puts
// three fakes into the global Seams; they read g_fake, which a case edits to press keys, change
// the foreground window or move the clock. Requests arrive through fake keys or through the four
// exported functions, and Turn adds 50 ms and runs the loop once. What the loop did is then read
// back from the captured log.
extern "C" int SabletintProbe_Mark();
extern "C" int SabletintProbe_Summary();
extern "C" int SabletintProbe_Swap();
extern "C" int SabletintProbe_Restore();

namespace {

HWND const kGame = reinterpret_cast<HWND>(0x1000);
HWND const kOther = reinterpret_cast<HWND>(0x2000);

struct FakePlatform {
  DWORD now = 5000;
  HWND foreground = kGame;
  bool down[256] = {};
} g_fake;

DWORD WINAPI FakeTick() { return g_fake.now; }
// Only the top bit is set, which is how Windows reports a key that is down; the mask keeps the
// index inside down[256].
SHORT WINAPI FakeKey(int vk) { return g_fake.down[vk & 0xFF] ? static_cast<SHORT>(0x8000) : 0; }
HWND WINAPI FakeForeground() { return g_fake.foreground; }

class ControlLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = Seams;
    Seams = {&FakeTick, &FakeKey, &FakeForeground};
    // The clock has to be back at 5000 before StartControlLoop, because the first periodic drain
    // is timed from the loop's start.
    g_fake = FakePlatform{};
    GameWindow = kGame;
    TriggerFlags = {};
    InitializeCriticalSection(&ActionLock);
    StartControlLoop(&state_);
  }
  void TearDown() override {
    DeleteCriticalSection(&ActionLock);
    Seams = saved_;
  }
  void Turn() {
    g_fake.now += 50;
    RunControlTurn(&state_);
  }
  // The action lines written so far, in order.
  std::vector<std::string> Actions() const {
    std::vector<std::string> out;
    for (const std::string& line : log_.Lines()) {
      if (line.find("MARK") != std::string::npos || line.rfind("---- SUMMARY", 0) == 0 ||
          line.rfind("F8:", 0) == 0 || line.rfind("F7:", 0) == 0)
        out.push_back(line);
    }
    return out;
  }
  // A texture the log keeps, created on some game thread.
  static void CreateTexture() {
    D3D12_RESOURCE_DESC desc = Texture2DDesc(512, 512, 1, DXGI_FORMAT_R8G8B8A8_UNORM);
    ObserveCreation(0, nullptr, &desc, nullptr, S_OK, nullptr, nullptr);
  }
  int TexLines() const {
    int n = 0;
    for (const std::string& line : log_.Lines()) n += line.rfind("TEX ", 0) == 0;
    return n;
  }
  static std::string Mark(int n) {
    return "==================== MARK " + std::to_string(n) + " ====================";
  }

  LogCapture log_;
  // GoogleTest builds a new fixture for each case, so no case inherits the loop state of another.
  ControlState state_;
  PlatformSeams saved_;
};

TEST_F(ControlLoopTest, HeldKeyFiresOnceAndAgainAfterRelease) {
  g_fake.down[VK_F9] = true;
  for (int i = 0; i < 40; ++i) Turn();
  EXPECT_EQ(Actions(), std::vector<std::string>{Mark(1)});
  g_fake.down[VK_F9] = false;
  // The release needs a turn of its own: without it the loop would find the key down in two turns
  // running and see no new press.
  Turn();
  g_fake.down[VK_F9] = true;
  Turn();
  EXPECT_EQ(Actions(), (std::vector<std::string>{Mark(1), Mark(2)}));
}

TEST_F(ControlLoopTest, KeysInTheBackgroundDoNothing) {
  g_fake.foreground = kOther;
  g_fake.down[VK_F9] = true;
  Turn();
  // Already held when the game comes to the front: no fire either.
  g_fake.foreground = kGame;
  // The loop follows the key in the background too, so this turn finds it held already and not
  // newly pressed.
  Turn();
  Turn();
  EXPECT_TRUE(Actions().empty());
  // The exports need no foreground.
  g_fake.foreground = kOther;
  SabletintProbe_Mark();
  Turn();
  EXPECT_EQ(Actions(), std::vector<std::string>{Mark(1)});
}

TEST_F(ControlLoopTest, KeyAndFlagInOneTurnGiveTwoActions) {
  EXPECT_EQ(SabletintProbe_Mark(), 0);
  g_fake.down[VK_F9] = true;
  Turn();
  EXPECT_EQ(Actions(), std::vector<std::string>{Mark(1)});
  // F9 is still held and nothing new is posted, so the second mark is the request left over from
  // the turn before.
  Turn();
  EXPECT_EQ(Actions(), (std::vector<std::string>{Mark(1), Mark(2)}));
}

TEST_F(ControlLoopTest, AllFourKeysRunInFixedOrder) {
  // The keys go down in ascending order, while the log must show mark, summary, F8, F7.
  for (int vk : {VK_F7, VK_F8, VK_F9, VK_F10}) g_fake.down[vk] = true;
  Turn();
  EXPECT_EQ(Actions(), (std::vector<std::string>{Mark(1),
                                                 "---- SUMMARY since last mark: 0 distinct texture shapes ----",
                                                 "F8: could not set up the copy queue", "F7: nothing to restore"}));
}

TEST_F(ControlLoopTest, ExportsCountAsOneRequestBetweenTurns) {
  // Posted before the loop's first turn: served in it.
  EXPECT_EQ(SabletintProbe_Mark(), 0);
  EXPECT_EQ(SabletintProbe_Mark(), 1);
  EXPECT_EQ(SabletintProbe_Summary(), 0);
  EXPECT_EQ(SabletintProbe_Swap(), 0);
  EXPECT_EQ(SabletintProbe_Restore(), 0);
  EXPECT_EQ(SabletintProbe_Restore(), 1);
  Turn();
  EXPECT_EQ(Actions().size(), 4u);
  EXPECT_EQ(Actions().front(), Mark(1));
  Turn();
  // Six posts made four actions. Another turn adds none because serving a request clears it, which
  // is also why the next post returns 0 again.
  EXPECT_EQ(Actions().size(), 4u);
  EXPECT_EQ(SabletintProbe_Mark(), 0);
}

TEST_F(ControlLoopTest, DrainsEvery500msAndActionDrainsKeepTheTimer) {
  CreateTexture();
  for (int i = 0; i < 9; ++i) Turn();  // 450 ms since the loop started
  EXPECT_EQ(TexLines(), 0);
  Turn();
  EXPECT_EQ(TexLines(), 1);

  // A mark drains at once; the periodic drain still comes 500 ms after the last one.
  for (int i = 0; i < 4; ++i) Turn();
  CreateTexture();
  SabletintProbe_Mark();
  Turn();
  EXPECT_EQ(TexLines(), 2);
  CreateTexture();
  for (int i = 0; i < 4; ++i) Turn();
  EXPECT_EQ(TexLines(), 2);
  // The clock reads 6000 here: the periodic drain came at 5500 and the mark's own at 5750. Had the
  // mark restarted the timer, the third line would not come before 6250.
  Turn();
  EXPECT_EQ(TexLines(), 3);
}

}  // namespace
