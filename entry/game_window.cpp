#include "entry/game_window.h"

#include "common/probe_log.h"
#include "common/seams.h"

HWND GameWindow;

namespace {

// Narrower windows are dialogs, tool windows or a launcher, not the game's view.
constexpr LONG kMinGameWindowWidth = 640;

void ChangeGameWindow(HWND window) {
  if (window == GameWindow) return;
  GameWindow = window;
  if (window) ProbeLog("game window changed, now %016llX", PtrText(window));
}

// A window of this process that is visible and at least 640 wide (its rectangle, signed).
bool IsGameWindowCandidate(HWND window) {
  if (!window) return false;
  DWORD pid = 0;
  Seams.window_process(window, &pid);
  if (pid != GetCurrentProcessId()) return false;
  if (!Seams.is_window_visible(window)) return false;
  RECT rect;
  if (!Seams.window_rect(window, &rect)) return false;
  return rect.right - rect.left >= kMinGameWindowWidth;
}

// EnumWindows callback: param points at the handle to fill with the first candidate.
BOOL CALLBACK FindGameWindow(HWND window, LPARAM param) {
  if (!IsGameWindowCandidate(window)) return TRUE;
  *reinterpret_cast<HWND*>(param) = window;
  return FALSE;
}

}  // namespace

HWND SearchGameWindow() {
  HWND found = nullptr;
  Seams.enum_windows(&FindGameWindow, reinterpret_cast<LPARAM>(&found));
  return found;
}

void FollowGameWindow(HWND foreground) {
  if (foreground && foreground != GameWindow && IsGameWindowCandidate(foreground)) {
    ChangeGameWindow(foreground);
    return;
  }
  // A minimised window stays visible, so it is kept; a closed or hidden one is replaced by the
  // next candidate, or by none until one shows.
  if (GameWindow && Seams.is_window(GameWindow) && Seams.is_window_visible(GameWindow)) return;
  ChangeGameWindow(SearchGameWindow());
}
