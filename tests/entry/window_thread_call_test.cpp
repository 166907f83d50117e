// Work handed to a window's own thread: it runs there once, or, when the thread does not answer in
// time, never, even when the thread reads the message later.
#include <windows.h>

#include <gtest/gtest.h>

#include <thread>

#include "entry/window_thread_call.h"

namespace {

LONG g_runs;
DWORD g_work_ms;

bool CountedWork() {
  InterlockedIncrement(&g_runs);
  Sleep(g_work_ms);
  return true;
}

// A window on a thread of its own that reads its messages, or holds still until let go.
class WindowThread {
 public:
  explicit WindowThread(bool held) {
    if (!held) SetEvent(go_);
    thread_ = std::thread([this] {
      hwnd_ = CreateWindowW(L"STATIC", L"window thread call", WS_OVERLAPPED, 0, 0, 100, 100, nullptr, nullptr,
                            GetModuleHandleW(nullptr), nullptr);
      id_ = GetCurrentThreadId();
      SetEvent(made_);
      WaitForSingleObject(go_, INFINITE);
      MSG msg;
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
      DestroyWindow(hwnd_);
    });
    WaitForSingleObject(made_, INFINITE);
  }
  ~WindowThread() {
    SetEvent(go_);
    PostThreadMessageW(id_, WM_QUIT, 0, 0);
    thread_.join();
    CloseHandle(made_);
    CloseHandle(go_);
  }
  void LetGo() { SetEvent(go_); }
  // Returns once the thread has handled every message sent before.
  void Drain() {
    DWORD_PTR ignored = 0;
    ASSERT_TRUE(SendMessageTimeoutW(hwnd_, WM_NULL, 0, 0, SMTO_NORMAL, 30000, &ignored));
  }
  HWND hwnd() const { return hwnd_; }
  DWORD id() const { return id_; }

 private:
  HANDLE made_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE go_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HWND hwnd_ = nullptr;
  DWORD id_ = 0;
  std::thread thread_;
};

class WindowThreadCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_runs = 0;
    g_work_ms = 0;
  }
};

TEST_F(WindowThreadCallTest, RunsOnceOnTheWindowThread) {
  WindowThread window(false);
  bool result = false;
  EXPECT_EQ(CallOnWindowThread(window.hwnd(), &CountedWork, 30000, 30000, &result), WindowCallOutcome::kRan);
  EXPECT_TRUE(result);
  EXPECT_EQ(LastWindowThreadCall().ran_on_thread, window.id());
  window.Drain();
  EXPECT_EQ(g_runs, 1);
}

// The work outlasts the wait for an answer: once the window thread has taken it, the caller waits
// for it to finish.
TEST_F(WindowThreadCallTest, WaitsForWorkTheThreadHasTaken) {
  WindowThread window(false);
  g_work_ms = 500;
  bool result = false;
  EXPECT_EQ(CallOnWindowThread(window.hwnd(), &CountedWork, 50, 30000, &result), WindowCallOutcome::kRan);
  EXPECT_TRUE(result);
  EXPECT_EQ(g_runs, 1);
}

TEST_F(WindowThreadCallTest, AThreadThatDoesNotAnswerNeverRunsTheWorkLater) {
  WindowThread window(true);
  bool result = true;
  EXPECT_EQ(CallOnWindowThread(window.hwnd(), &CountedWork, 200, 30000, &result), WindowCallOutcome::kNoAnswer);
  EXPECT_FALSE(result);
  // The thread reads the message that came too late.
  window.LetGo();
  window.Drain();
  EXPECT_EQ(g_runs, 0);
  EXPECT_EQ(LastWindowThreadCall().state, kWindowCallCancelled);
  // A new attempt runs it, once.
  EXPECT_EQ(CallOnWindowThread(window.hwnd(), &CountedWork, 30000, 30000, &result), WindowCallOutcome::kRan);
  window.Drain();
  EXPECT_EQ(g_runs, 1);
}

TEST_F(WindowThreadCallTest, AWindowThatIsGoneRunsNothing) {
  HWND gone = nullptr;
  {
    WindowThread window(false);
    gone = window.hwnd();
  }
  bool result = true;
  EXPECT_EQ(CallOnWindowThread(gone, &CountedWork, 1000, 1000, &result), WindowCallOutcome::kNoWindow);
  EXPECT_EQ(g_runs, 0);
}

}  // namespace
