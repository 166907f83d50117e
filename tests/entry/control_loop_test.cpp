// The control loop's key and trigger rules, driven through the key, window and clock seams.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/module_state.h"
#include "common/seams.h"
#include "entry/control_loop.h"
#include "entry/game_window.h"
#include "observe/render_registry.h"
#include "observe/texture_log.h"
#include "observe/view_table.h"
#include "standin/texture_desc.h"
#include "tests/support/log_capture.h"
#include "tests/support/observe_support.h"

extern "C" int SabletintProbe_Mark();
extern "C" int SabletintProbe_Summary();
extern "C" int SabletintProbe_Swap();
extern "C" int SabletintProbe_Restore();

namespace {

HWND const kGame = reinterpret_cast<HWND>(0x1000);
HWND const kOther = reinterpret_cast<HWND>(0x2000);
HWND const kSplash = reinterpret_cast<HWND>(0x3000);
HWND const kNewGame = reinterpret_cast<HWND>(0x4000);

// A top-level window as the window seams report it; pid 0 is no process of ours.
struct FakeWindow {
  HWND handle;
  bool ours;
  bool visible;
  LONG width;
  bool alive = true;
};

struct FakePlatform {
  DWORD now = 5000;
  HWND foreground = kGame;
  bool down[256] = {};
  // In the system's enumeration order.
  std::vector<FakeWindow> windows = {{kOther, false, true, 1920}, {kGame, true, true, 800}};
} g_fake;

FakeWindow* Find(HWND handle) {
  for (FakeWindow& w : g_fake.windows)
    if (w.handle == handle && w.alive) return &w;
  return nullptr;
}

DWORD WINAPI FakeTick() { return g_fake.now; }
SHORT WINAPI FakeKey(int vk) { return g_fake.down[vk & 0xFF] ? static_cast<SHORT>(0x8000) : 0; }
HWND WINAPI FakeForeground() { return g_fake.foreground; }
BOOL WINAPI FakeEnumWindows(WNDENUMPROC callback, LPARAM param) {
  for (const FakeWindow& w : g_fake.windows)
    if (w.alive && !callback(w.handle, param)) break;
  return TRUE;
}
BOOL WINAPI FakeIsWindow(HWND window) { return Find(window) != nullptr; }
DWORD WINAPI FakeWindowProcess(HWND window, DWORD* pid) {
  FakeWindow* w = Find(window);
  *pid = w && w->ours ? GetCurrentProcessId() : 0;
  return w ? 1 : 0;
}
BOOL WINAPI FakeIsVisible(HWND window) {
  FakeWindow* w = Find(window);
  return w && w->visible;
}
BOOL WINAPI FakeWindowRect(HWND window, RECT* rect) {
  FakeWindow* w = Find(window);
  if (!w) return FALSE;
  *rect = {100, 50, 100 + w->width, 650};
  return TRUE;
}
const PlatformSeams kFakeSeams = {&FakeTick,     &FakeKey,           &FakeForeground, &FakeEnumWindows,
                                  &FakeIsWindow, &FakeWindowProcess, &FakeIsVisible,  &FakeWindowRect};

class ControlLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = Seams;
    Seams = kFakeSeams;
    g_fake = FakePlatform{};
    GameWindow = kGame;
    TriggerFlags = {};
    InitializeCriticalSection(&ActionLock);
    StartControlLoop(&state_);
  }
  void TearDown() override {
    DeleteCriticalSection(&ActionLock);
    GameWindow = nullptr;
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
      if (line.find("MARK") != std::string::npos || line.rfind("---- SUMMARY", 0) == 0 || line.rfind("F8:", 0) == 0 ||
          line.rfind("F7:", 0) == 0)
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
  // One press and release of F9, a turn each.
  void PressF9() {
    g_fake.down[VK_F9] = true;
    Turn();
    g_fake.down[VK_F9] = false;
    Turn();
  }
  int Marks() const {
    int n = 0;
    for (const std::string& line : Actions()) n += line.find("MARK") != std::string::npos;
    return n;
  }
  static std::string Mark(int n) { return "==================== MARK " + std::to_string(n) + " ===================="; }

  LogCapture log_;
  ControlState state_;
  PlatformSeams saved_;
};

TEST_F(ControlLoopTest, HeldKeyFiresOnceAndAgainAfterRelease) {
  g_fake.down[VK_F9] = true;
  for (int i = 0; i < 40; ++i) Turn();
  EXPECT_EQ(Actions(), std::vector<std::string>{Mark(1)});
  g_fake.down[VK_F9] = false;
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
  Turn();
  EXPECT_EQ(Actions(), (std::vector<std::string>{Mark(1), Mark(2)}));
}

TEST_F(ControlLoopTest, AllFourKeysRunInFixedOrder) {
  for (int vk : {VK_F7, VK_F8, VK_F9, VK_F10}) g_fake.down[vk] = true;
  Turn();
  EXPECT_EQ(Actions(),
            (std::vector<std::string>{Mark(1), "---- SUMMARY since last mark: 0 distinct texture shapes ----",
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
  Turn();
  EXPECT_EQ(TexLines(), 3);
}

// The worker's periodic drain notes a full view table and sweeps out the views of renders that
// have left the registry.
TEST_F(ControlLoopTest, AFullViewTableIsLoggedOnceAndSweptOnceItsRenderLeaves) {
  observe_test::FakeUnknown texture;
  ResetRenderRegistryForTest();
  ResetViewTableForTest();
  DescriptorIncrement = 32;
  void* out = texture.AsResource();
  RegisterRender(nullptr, {D3D12_RESOURCE_DIMENSION_TEXTURE2D, 1024, 1024, 1, DXGI_FORMAT_BC3_UNORM, S_OK, &out});
  for (int i = 0; i <= kViewSlots + 3; ++i)
    TrackView(nullptr, texture.AsResource(), nullptr, {static_cast<SIZE_T>(0x40000 + 32 * i)});
  for (int i = 0; i < 25; ++i) Turn();
  int lines = 0;
  for (const std::string& line : log_.Lines())
    lines += line == "views: the table of 4096 views is full; new views of renders are not counted";
  EXPECT_EQ(lines, 1);
  EXPECT_EQ(TrackedViewCount(), kViewSlots);

  static observe_test::FakeUnknown newer[kMaxRenders];
  for (observe_test::FakeUnknown& t : newer) {
    void* made = t.AsResource();
    RegisterRender(nullptr, {D3D12_RESOURCE_DIMENSION_TEXTURE2D, 1024, 1024, 1, DXGI_FORMAT_BC3_UNORM, S_OK, &made});
  }
  for (int i = 0; i < 10; ++i) Turn();
  EXPECT_EQ(TrackedViewCount(), 0);
  ResetViewTableForTest();
  ResetRenderRegistryForTest();
}

struct ForegroundCase {
  const char* what;
  FakeWindow window;  // comes to the foreground while the first window found is still there
  bool keys_count;
};

// The first large window of the process may be a launcher or a splash screen that stays open for
// a while; the game's own window then comes to the foreground.
TEST_F(ControlLoopTest, AForegroundWindowOfThisProcessThatPassesTheSizeRuleBecomesTheGameWindow) {
  const ForegroundCase cases[] = {
      {"ours, visible, 1024 wide", {kNewGame, true, true, 1024}, true},
      {"ours, exactly 640 wide", {kNewGame, true, true, 640}, true},
      {"ours, 639 wide (a dialog)", {kNewGame, true, true, 639}, false},
      {"ours but hidden", {kNewGame, true, false, 1024}, false},
      {"another process's", {kNewGame, false, true, 1024}, false},
  };
  for (const ForegroundCase& c : cases) {
    g_fake = FakePlatform{};
    g_fake.windows.push_back({kSplash, true, true, 800});
    g_fake.windows.push_back(c.window);
    GameWindow = kSplash;
    int before = Marks();
    g_fake.foreground = kNewGame;
    PressF9();
    EXPECT_EQ(Marks() - before, c.keys_count ? 1 : 0) << c.what;
    EXPECT_EQ(GameWindow, c.keys_count ? kNewGame : kSplash) << c.what;
    // The splash screen was found first and is still open: in front again, it counts again.
    g_fake.foreground = kSplash;
    PressF9();
    EXPECT_EQ(Marks() - before, c.keys_count ? 2 : 1) << c.what;
  }
}

struct GoneCase {
  const char* what;
  bool closed;  // else hidden
  HWND foreground_meanwhile;
};

// The window found first closes (a splash screen) or the game makes its window anew: the keys
// work with the new window, whether or not it is in the foreground at the first turn after.
TEST_F(ControlLoopTest, AGameWindowThatIsGoneIsLookedForAgain) {
  const GoneCase cases[] = {
      {"closed, nothing in front", true, nullptr},
      {"hidden, nothing in front", false, nullptr},
      {"closed, another process in front", true, kOther},
  };
  for (const GoneCase& c : cases) {
    g_fake = FakePlatform{};
    g_fake.windows = {{kOther, false, true, 1920}, {kSplash, true, true, 800}};
    GameWindow = SearchGameWindow();
    ASSERT_EQ(GameWindow, kSplash);
    int before = Marks();

    g_fake.windows.push_back({kNewGame, true, true, 1280});
    (c.closed ? g_fake.windows[1].alive : g_fake.windows[1].visible) = false;
    g_fake.foreground = c.foreground_meanwhile;
    Turn();
    EXPECT_EQ(GameWindow, kNewGame) << c.what;

    g_fake.foreground = kNewGame;
    PressF9();
    EXPECT_EQ(Marks() - before, 1) << c.what;
  }
}

TEST_F(ControlLoopTest, WithoutAGameWindowNoKeyCountsUntilOneShows) {
  g_fake.windows = {{kOther, false, true, 1920}};
  GameWindow = nullptr;
  g_fake.foreground = nullptr;  // nothing in front equals no window found
  PressF9();
  EXPECT_EQ(Marks(), 0);
  EXPECT_EQ(GameWindow, nullptr);

  g_fake.windows.push_back({kGame, true, true, 800});
  Turn();
  EXPECT_EQ(GameWindow, kGame);
  g_fake.foreground = kGame;
  PressF9();
  EXPECT_EQ(Marks(), 1);
  bool logged = false;
  for (const std::string& line : log_.Lines()) logged |= line.rfind("game window changed, now ", 0) == 0;
  EXPECT_TRUE(logged);
}

// Real windows of this process under Wine: the found one is destroyed and a new one is made.
TEST(GameWindowTest, ARealWindowThatIsDestroyedIsReplacedByTheNextOne) {
  WNDCLASSW window_class = {};
  window_class.lpfnWndProc = &DefWindowProcW;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = L"SabletintGameWindowTest";
  RegisterClassW(&window_class);
  // Shown without activation: Wine then destroys it at once (an active one costs 2 s).
  auto make = [&](int width) {
    HWND window = CreateWindowExW(0, window_class.lpszClassName, L"game window test", WS_POPUP, 0, 0, width, 480,
                                  nullptr, nullptr, window_class.hInstance, nullptr);
    ShowWindow(window, SW_SHOWNOACTIVATE);
    return window;
  };
  PlatformSeams saved = Seams;
  Seams.foreground_window = []() -> HWND { return nullptr; };

  HWND narrow = make(320);
  HWND splash = make(800);
  ASSERT_NE(splash, nullptr);
  GameWindow = SearchGameWindow();
  EXPECT_EQ(GameWindow, splash);
  FollowGameWindow(Seams.foreground_window());
  EXPECT_EQ(GameWindow, splash);

  DestroyWindow(splash);
  HWND game = make(1024);
  ASSERT_NE(game, nullptr);
  FollowGameWindow(Seams.foreground_window());
  EXPECT_EQ(GameWindow, game);

  DestroyWindow(game);
  DestroyWindow(narrow);
  GameWindow = nullptr;
  Seams = saved;
}

}  // namespace
