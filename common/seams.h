#pragma once
// The clock, the keys and the windows, behind one table so that tests can drive them.
#include <windows.h>
#include <cstdint>

struct PlatformSeams {
  DWORD(WINAPI* tick_count)();                                     // GetTickCount
  SHORT(WINAPI* async_key_state)(int vk);                          // GetAsyncKeyState
  HWND(WINAPI* foreground_window)();                               // GetForegroundWindow
  BOOL(WINAPI* enum_windows)(WNDENUMPROC callback, LPARAM param);  // EnumWindows
  BOOL(WINAPI* is_window)(HWND window);                            // IsWindow
  DWORD(WINAPI* window_process)(HWND window, DWORD* pid);          // GetWindowThreadProcessId
  BOOL(WINAPI* is_window_visible)(HWND window);                    // IsWindowVisible
  BOOL(WINAPI* window_rect)(HWND window, RECT* rect);              // GetWindowRect
};

// Holds the real routines; only tests replace entries.
extern PlatformSeams Seams;

inline uint32_t NowTick() { return Seams.tick_count(); }
