#pragma once
// The clock, the keys and the foreground window, behind one table so that tests can drive them.
#include <windows.h>
#include <cstdint>

struct PlatformSeams {
  DWORD(WINAPI* tick_count)();             // GetTickCount
  SHORT(WINAPI* async_key_state)(int vk);  // GetAsyncKeyState
  HWND(WINAPI* foreground_window)();       // GetForegroundWindow
};

// Holds the real routines; only tests replace entries.
extern PlatformSeams Seams;

inline uint32_t NowTick() { return Seams.tick_count(); }
