#pragma once
// The probe log: one text file beside the module, one time-stamped line per event.
#include <cstddef>
#include <cstdint>

#include "common/compiler.h"

// Creates or truncates the log (shared for reading by others). False when it cannot be opened.
bool OpenProbeLog(const wchar_t* path);
// Closes the log; later lines are dropped.
void CloseProbeLog();

// Appends "[%9.3f] " + message + line end, flushed at once. Never fails towards the caller.
void ProbeLog(const char* format, ...) ST_PRINTF_FORMAT(1, 2);

// Writes text straight to the file, with no prefix and no flush: the texture and summary
// lines, which carry their own layout and are flushed together by ProbeLogFlush.
void ProbeLogWrite(const char* format, ...) ST_PRINTF_FORMAT(1, 2);
void ProbeLogFlush();

// Addresses go into log lines as "%016llX" with this value: 16 upper-case digits, which not
// every runtime's "%p" gives.
inline unsigned long long PtrText(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Milliseconds since LoadTick, as an unsigned 32-bit difference (right across the counter's wrap).
uint32_t MsSinceLoad();
