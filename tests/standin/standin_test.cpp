// The stand-in game answers its commands as the module's tests rely on, without the module.
#include <gtest/gtest.h>
#include <windows.h>
#include <tlhelp32.h>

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

// A script that drives the game ends its input as soon as "quit" is answered; the game's reader
// thread then wakes while the game exits, and must find nothing of the game gone.
TEST(StandinExit, QuitsWithZeroWhenItsInputEndsRightAfterTheQuit) {
  for (int round = 0; round < 8; ++round) {
    StandinProcess game;
    ASSERT_TRUE(game.Start(BesideThisProgram(L"standin.exe"), L"--no-module"));
    ASSERT_EQ(game.Command("wait 50"), "ok");
    EXPECT_EQ(game.Quit(10000, StandinProcess::AfterQuit::kCloseInput), 0) << "round " << round;
  }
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

TEST_F(Standin, ShowHideReleaseAndTheCacheOfFour) {
  // Loaded portraits are listed oldest show first; a fifth pushes out the oldest one not shown.
  ExpectReplies(game, {
                          {"show 1", "ok"},
                          {"state", "ok shown=1 loaded=1"},
                          {"show 2", "ok"},
                          {"show 3", "ok"},
                          {"show 4", "ok"},
                          {"state", "ok shown=4 loaded=1,2,3,4"},
                          {"show 5", "ok"},
                          {"state", "ok shown=5 loaded=2,3,4,5"},
                          {"show 2", "ok"},
                          {"state", "ok shown=2 loaded=3,4,5,2"},
                          {"hide", "ok"},
                          {"state", "ok shown=0 loaded=3,4,5,2"},
                          {"show 11", "ok"},
                          {"state", "ok shown=11 loaded=4,5,2,11"},
                          {"release 11", "ok"},
                          {"state", "ok shown=0 loaded=4,5,2"},
                          {"release 11", "error: wrestler 11 is not loaded"},
                          {"digest 11", "error: wrestler 11 is not loaded"},
                          {"show 11", "ok"},
                          {"state", "ok shown=11 loaded=4,5,2,11"},
                      });
  EXPECT_EQ(game.Quit(), 0);
}

// Digests of a few levels of a wrestler of each shape, each shown (so loaded) first.
std::vector<std::string> PortraitDigests(StandinProcess& game) {
  struct Level {
    int number, mip;
  };
  std::vector<std::string> digests;
  for (Level level : {Level{1, 0}, Level{1, 2}, Level{1, 10}, Level{11, 0}, Level{12, 0}, Level{7, 0}}) {
    std::string number = std::to_string(level.number);
    EXPECT_EQ(game.Command("show " + number), "ok");
    std::string reply = game.Command("digest " + number + " " + std::to_string(level.mip));
    EXPECT_EQ(reply.size(), 19u) << reply;
    EXPECT_EQ(reply.substr(0, 3), "ok ") << reply;
    digests.push_back(reply);
  }
  return digests;
}

TEST_F(Standin, PortraitsAreTheSameBytesInEveryRunAndEveryCreation) {
  std::vector<std::string> first = PortraitDigests(game);
  // Re-created within the run: released and shown again.
  ASSERT_EQ(game.Command("release 1"), "ok");
  ASSERT_EQ(game.Command("show 1"), "ok");
  EXPECT_EQ(game.Command("digest 1"), first[0]);
  EXPECT_EQ(game.Quit(), 0);

  StandinProcess second;
  ASSERT_TRUE(second.Start(BesideThisProgram(L"standin.exe"), L"--no-module"));
  EXPECT_EQ(PortraitDigests(second), first);
  // Wrestlers differ from each other, and so do the levels of one portrait.
  EXPECT_NE(first[0], first[1]);
  EXPECT_NE(first[0], first[5]);
  EXPECT_NE(first[3], first[4]);
  EXPECT_EQ(second.Command("digest 1 11"), "error: mip 11 beyond 11 levels");
  EXPECT_EQ(second.Command("digest 11 1"), "error: mip 1 beyond 1 levels");
  EXPECT_EQ(second.Quit(), 0);
}

TEST_F(Standin, DecoysAndStressCreateWhatTheyReport) {
  // The reserved and the placed decoy succeed; only the texture in an upload heap is refused, as
  // every runtime refuses it.
  EXPECT_EQ(game.Command("decoys"), "ok created=8 failed=1 uploadtexture=0x80070057");
  ASSERT_EQ(game.Command("show 3"), "ok");
  EXPECT_EQ(game.Command("stress 4 50"), "ok created=200");
  EXPECT_EQ(game.Command("stress 0 50"), "error: usage: stress THREADS COUNT (1..64, 1..100000)");
  EXPECT_EQ(game.Command("state"), "ok shown=3 loaded=3");
  EXPECT_EQ(game.Quit(), 0);
}

bool IsChildOfThisProcess(DWORD pid) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof entry;
  bool child = false;
  for (BOOL more = Process32FirstW(snapshot, &entry); more && !child; more = Process32NextW(snapshot, &entry))
    child = entry.th32ProcessID == pid && entry.th32ParentProcessID == GetCurrentProcessId();
  CloseHandle(snapshot);
  return child;
}

// The stand-in window of the game this test started (other tests may run stand-ins at the same time).
BOOL CALLBACK FindStandinWindow(HWND hwnd, LPARAM found) {
  wchar_t title[64] = {};
  GetWindowTextW(hwnd, title, 64);
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  if (std::wstring(title) != L"Sabletint stand-in" || !IsWindowVisible(hwnd) || !IsChildOfThisProcess(pid)) return TRUE;
  *reinterpret_cast<HWND*>(found) = hwnd;
  return FALSE;
}

// Pixels of the window's client area as the screen shows them. Raised to topmost first: stand-ins
// of other tests open at the same place. (PrintWindow cannot help: Wine's device contexts do not
// cross processes.) Each GetPixel of the screen is a round trip to the X server, so only a few.
std::vector<COLORREF> ScreenOfClient(HWND hwnd, const std::vector<POINT>& points) {
  SetWindowPos(hwnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
  Sleep(200);  // let the window repaint what it uncovered
  POINT origin = {0, 0};
  ClientToScreen(hwnd, &origin);
  HDC screen = GetDC(nullptr);
  std::vector<COLORREF> pixels;
  for (POINT p : points) pixels.push_back(GetPixel(screen, origin.x + p.x, origin.y + p.y));
  ReleaseDC(nullptr, screen);
  return pixels;
}

bool Near(COLORREF c, uint32_t rgb) {
  auto close = [](int a, int b) { return a - b < 12 && b - a < 12; };
  return close(GetRValue(c), (rgb >> 16) & 0xFF) && close(GetGValue(c), (rgb >> 8) & 0xFF) &&
         close(GetBValue(c), rgb & 0xFF);
}

// The screen is read where the stand-in shows read-back frames with GDI: a runtime that draws no
// frames (vkd3d 1.6) would present only the background colour.
class StandinReadbackDisplay : public Standin {
 protected:
  void SetUp() override {
    ASSERT_TRUE(game.Start(BesideThisProgram(L"standin.exe"), L"--no-module --readback-display"));
  }
};

TEST_F(StandinReadbackDisplay, WindowOf800By600ShowsTheShownPortrait) {
  ASSERT_EQ(game.Command("show 1"), "ok");
  ASSERT_EQ(game.Command("wait 300"), "ok");
  HWND hwnd = nullptr;
  EnumWindows(FindStandinWindow, reinterpret_cast<LPARAM>(&hwnd));
  ASSERT_NE(hwnd, nullptr);
  RECT client = {};
  ASSERT_TRUE(GetClientRect(hwnd, &client));
  EXPECT_EQ(client.right - client.left, 800);
  EXPECT_EQ(client.bottom - client.top, 600);
  // The portrait fills a 512 x 512 square at (24, 44): wrestler 1's head is its figure colour,
  // the transparent corner shows the checkerboard; hidden, the square is plain background.
  const std::vector<POINT> head_and_corner = {{24 + 256, 44 + 160}, {28, 48}};
  std::vector<COLORREF> shown = ScreenOfClient(hwnd, head_and_corner);
  EXPECT_TRUE(Near(shown[0], 0xF2C14E)) << std::hex << shown[0];
  EXPECT_TRUE(Near(shown[1], 0x303030) || Near(shown[1], 0x505050)) << std::hex << shown[1];
  ASSERT_EQ(game.Command("hide"), "ok");
  ASSERT_EQ(game.Command("wait 100"), "ok");
  std::vector<COLORREF> hidden = ScreenOfClient(hwnd, head_and_corner);
  EXPECT_TRUE(Near(hidden[0], 0x181A20)) << std::hex << hidden[0];
  EXPECT_EQ(game.Quit(), 0);
}

}  // namespace
