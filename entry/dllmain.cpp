// The module entry.
#include <windows.h>

#include <cwchar>

#include "common/module_state.h"
#include "common/seams.h"
#include "entry/worker_thread.h"
#include "hooks/game_device.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  DisableThreadLibraryCalls(module);
  LoadTick = GetTickCount();
  InitializeCriticalSection(&ActionLock);
  DWORD n = GetModuleFileNameW(module, ModuleDir, kPathChars);
  // A path cut short would put every file of the module in some other folder: stay passive.
  if (n == 0 || n >= kPathChars) {
    ModuleDir[0] = L'\0';
    return TRUE;
  }
  if (wchar_t* slash = wcsrchr(ModuleDir, L'\\')) *slash = L'\0';

  // A file or a folder of this name keeps the module passive: no log, no hooks, no link.
  wchar_t off[kPathChars];
  if (ModuleFilePath(L"Sabletint_probe.off", off) && GetFileAttributesW(off) == INVALID_FILE_ATTRIBUTES) {
    // The worker thread and the patched device entries run the module's code for the rest of the
    // process: a FreeLibrary by a loader or the game must not unmap it. A pin cannot be undone.
    HMODULE pinned = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                       reinterpret_cast<LPCWSTR>(&DllMain), &pinned);
    // Before the game runs, when a loader loads the module into a program it started suspended.
    CatchGameDeviceCreation();
    HANDLE worker = CreateThread(nullptr, 0, &WorkerThread, nullptr, 0, nullptr);
    if (worker) CloseHandle(worker);
  }
  return TRUE;
}
