#include "entry/worker_thread.h"

#include "common/module_state.h"
#include "common/probe_log.h"
#include "common/version.h"
#include "entry/control_loop.h"
#include "entry/game_window.h"
#include "entry/window_thread_call.h"
#include "hooks/device_hooks.h"
#include "hooks/game_device.h"
#include "link/link_listener.h"
#include "observe/texture_log.h"

namespace {
constexpr DWORD kWindowSearchMs = 500;
// The game's start-up settles before its device's tables are patched.
constexpr DWORD kHookDelayMs = 3000;

// How long the game's window thread may take to read its messages before an attempt is given up
// (a game loading its first screen may not read them for a while), how many attempts, and how long
// the device creation itself may take once the window thread has begun it.
constexpr DWORD kWindowAnswerMs = 10000;
constexpr int kWindowAttempts = 3;
constexpr DWORD kDeviceCreationMs = 60000;

// When the game made its device before the module was loaded. Under Wine, making a DXGI factory or
// a device on this thread while the game's window thread presents can block both threads for good:
// the device is made, and the tables patched, on the window thread, between two of its messages.
// That still freezes a game whose presents come from another thread (the factory's GL adapter probe
// and that thread's present wait on each other), which only the game's own device avoids. When the
// window thread does not answer, the game goes on and the module stays passive.
//
// Runs on the window thread. Its first line tells a log that ends in a frozen game whether the
// freeze came while the device was made or before the window thread took the work.
bool MakeDeviceOnWindowThread() {
  ProbeLog("game window thread is creating the device");
  return InstallDeviceHooks();
}

bool InstallDeviceHooksOnWindowThread() {
  for (int attempt = 1; attempt <= kWindowAttempts; ++attempt) {
    bool installed = false;
    switch (CallOnWindowThread(GameWindow, &MakeDeviceOnWindowThread, kWindowAnswerMs, kDeviceCreationMs, &installed)) {
      case WindowCallOutcome::kRan:
        return installed;
      case WindowCallOutcome::kNoAnswer:
        ProbeLog("game window thread did not answer in %lus (attempt %d of %d)", kWindowAnswerMs / 1000, attempt,
                 kWindowAttempts);
        break;
      case WindowCallOutcome::kNoWindow:
        ProbeLog("game window %016llX is gone before hooking (attempt %d of %d)", PtrText(GameWindow), attempt,
                 kWindowAttempts);
        while (!(GameWindow = SearchGameWindow())) Sleep(kWindowSearchMs);
        break;
      case WindowCallOutcome::kStillRunning:
        ProbeLog("game window thread did not finish creating the device in %lus", kDeviceCreationMs / 1000);
        return false;
    }
  }
  ProbeLog("game window thread did not answer in %d attempts - no hooks", kWindowAttempts);
  return false;
}

}  // namespace

DWORD WINAPI WorkerThread(void*) {
  wchar_t path[kPathChars];
  // A path cut short would name some other file: then there is no log, as when it cannot be opened.
  if (!ModuleFilePath(L"Sabletint_probe.log", path) || !OpenProbeLog(path)) {
    // Without a log the module stays passive: the game's device is not to be kept alive for it.
    if (ID3D12Device* caught = TakeCaughtGameDevice()) caught->Release();
    return 0;
  }

  SYSTEMTIME now;
  GetLocalTime(&now);
  ProbeLog(
      "Sabletint probe %s loaded %04d-%02d-%02d %02d:%02d:%02d (logs textures, writes renders on request, puts kept pictures back)",
      SABLETINT_VERSION, now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond);

  while (!(GameWindow = SearchGameWindow())) Sleep(kWindowSearchMs);
  ProbeLog("game window found, waiting 3s before hooking");
  Sleep(kHookDelayMs);

  // The game's own device needs no device of the module's, nor any particular thread.
  ID3D12Device* game_device = TakeCaughtGameDevice();
  if (game_device) {
    ProbeLog("hooking the game's own device");
    PatchDeviceTables(game_device);
    game_device->Release();
  }
  if (!game_device && !InstallDeviceHooksOnWindowThread()) {
    ProbeLog("probe disabled");
    CloseProbeLog();
    return 0;
  }

  HANDLE link = CreateThread(nullptr, 0, &LinkThread, nullptr, 0, nullptr);
  if (link) CloseHandle(link);

  ProbeLog("ready. F9 = mark, F10 = summary, F8 = swap test, F7 = restore. Logging 2D textures >= %ux%u.",
           kLoggedTextureMinSide, kLoggedTextureMinSide);

  static ControlState state;
  StartControlLoop(&state);
  ControlLoop(&state);
}
