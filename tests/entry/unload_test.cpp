// A loader or the game may FreeLibrary the module: the process must go on with the worker thread
// and the patched device entries, which point into the module, still in use.
#include <gtest/gtest.h>

#include <windows.h>

#include <d3d12.h>

#include <cstdio>
#include <string>

#include "tests/support/standin_process.h"
#include "tests/support/temp_folder.h"
#include "standin/texture_desc.h"

namespace {

// A crash on any thread ends the program at once with a line that says so, not with Wine's
// debugger.
LONG WINAPI ReportCrash(EXCEPTION_POINTERS* info) {
  fprintf(stderr, "crashed: exception 0x%08lX at %p\n", info->ExceptionRecord->ExceptionCode,
          info->ExceptionRecord->ExceptionAddress);
  fflush(stderr);
  TerminateProcess(GetCurrentProcess(), 3);
  return EXCEPTION_EXECUTE_HANDLER;
}

std::string FileText(const std::wstring& path) {
  std::string text;
  if (FILE* f = _wfopen(path.c_str(), L"rb")) {
    char block[4096];
    for (size_t n; (n = fread(block, 1, sizeof block, f)) > 0;) text.append(block, n);
    fclose(f);
  }
  return text;
}

// The module in a fresh folder of its own, so that its log is this test's.
std::wstring FreshModuleCopy() {
  // A pinned module cannot be deleted while the test runs, so the folder is not a TempFolder, which
  // would go at the end; the next run overwrites it.
  std::wstring dir = TempFolder::TempDirectory() + L"sabletint-unload-test";
  CreateDirectoryW(dir.c_str(), nullptr);
  // The worker opens the log anew only after the load: an earlier run's log, "ready" line and all,
  // would meet the wait below before this run's module has hooked anything.
  DeleteFileW((dir + L"\\Sabletint_probe.log").c_str());
  std::wstring module = dir + L"\\Sabletint.dlp";
  CopyFileW(BesideThisProgram(L"Sabletint.dlp").c_str(), module.c_str(), FALSE);
  return module;
}

TEST(Unload, FreeLibraryLeavesTheRunningModuleInPlace) {
  SetUnhandledExceptionFilter(&ReportCrash);
  // The game's window, for the worker's window wait; shown without activation (see the
  // control loop tests).
  WNDCLASSW window_class = {};
  window_class.lpfnWndProc = &DefWindowProcW;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = L"SabletintUnloadTest";
  RegisterClassW(&window_class);
  HWND window = CreateWindowExW(0, window_class.lpszClassName, L"unload test", WS_POPUP, 0, 0, 800, 600, nullptr,
                                nullptr, window_class.hInstance, nullptr);
  ASSERT_NE(window, nullptr);
  ShowWindow(window, SW_SHOWNOACTIVATE);

  std::wstring path = FreshModuleCopy();
  std::wstring log = path.substr(0, path.rfind(L'\\')) + L"\\Sabletint_probe.log";
  HMODULE module = LoadLibraryW(path.c_str());
  ASSERT_NE(module, nullptr);
  // Running: the hooks are in the device's table and the control loop turns.
  // The module makes its device on the window's thread, between two of its messages: this thread
  // reads its messages while it waits, as a game's window thread does.
  bool ready = false;
  for (int i = 0; i < 200 && !ready; ++i) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    ready = FileText(log).find("ready. F9") != std::string::npos;
  }
  ASSERT_TRUE(ready) << FileText(log);

  EXPECT_TRUE(FreeLibrary(module));
  // The control loop turns every 50 ms; a device call goes through the hooks.
  Sleep(300);
  ID3D12Device* device = nullptr;
  ASSERT_TRUE(SUCCEEDED(
      D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, __uuidof(ID3D12Device), reinterpret_cast<void**>(&device))));
  D3D12_HEAP_PROPERTIES heap = HeapOfType(D3D12_HEAP_TYPE_DEFAULT);
  D3D12_RESOURCE_DESC desc = Texture2DDesc(1024, 1024, 1, DXGI_FORMAT_BC3_UNORM);
  ID3D12Resource* texture = nullptr;
  EXPECT_TRUE(SUCCEEDED(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_COMMON,
                                                        nullptr, __uuidof(ID3D12Resource),
                                                        reinterpret_cast<void**>(&texture))));
  // The worker goes on: it drains the texture's line into the log within 500 ms.
  bool logged = false;
  for (int i = 0; i < 40 && !logged; ++i) {
    Sleep(50);
    logged = FileText(log).find(" 1024x1024 ") != std::string::npos;
  }
  EXPECT_TRUE(logged) << FileText(log);
  EXPECT_EQ(GetModuleHandleW(path.c_str()), module);

  if (texture) texture->Release();
  device->Release();
  DestroyWindow(window);
}

}  // namespace
