#include "entry/worker_thread.h"

#include "common/module_state.h"
#include "common/probe_log.h"
#include "common/version.h"
#include "entry/control_loop.h"
#include "entry/game_window.h"
#include "hooks/device_hooks.h"
#include "link/link_listener.h"
#include "observe/texture_log.h"

namespace {
constexpr DWORD kWindowSearchMs = 500;
// The game's start-up settles before its device's tables are patched.
constexpr DWORD kHookDelayMs = 3000;
}  // namespace

DWORD WINAPI WorkerThread(void*) {
  wchar_t path[kPathChars];
  // A path cut short would name some other file: then there is no log, as when it cannot be opened.
  if (!ModuleFilePath(L"Sabletint_probe.log", path) || !OpenProbeLog(path)) return 0;

  SYSTEMTIME now;
  GetLocalTime(&now);
  ProbeLog(
      "Sabletint probe %s loaded %04d-%02d-%02d %02d:%02d:%02d (logs textures, writes renders on request, puts kept pictures back)",
      SABLETINT_VERSION, now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond);

  while (!(GameWindow = SearchGameWindow())) Sleep(kWindowSearchMs);
  ProbeLog("game window found, waiting 3s before hooking");
  Sleep(kHookDelayMs);

  if (!InstallDeviceHooks()) {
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
