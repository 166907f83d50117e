#pragma once
// Module-wide values shared by every subsystem.
#include <windows.h>
#include <atomic>
#include <cstdint>

#include "common/path_limit.h"

using RenderId = uint32_t;  // from 1 in registration order, never reused
// Per-render tables of a fixed size give a render the slot of its id modulo this count: ids this
// far apart share a slot.
inline constexpr uint32_t kRenderSlots = 1024;
inline uint32_t RenderSlotOf(RenderId id) { return id % kRenderSlots; }

// Directory of the module file, without a trailing backslash; every file of the module lives in it.
extern wchar_t ModuleDir[kPathChars];
// GetTickCount at process attach: time base of the log and of texture records.
extern uint32_t LoadTick;
// Serialises every action that records GPU work or touches changed renders and kept files.
extern CRITICAL_SECTION ActionLock;

// Requests posted by the exports: set by exchange with 1, taken by exchange with 0.
struct TriggerFlagSet {
  volatile LONG mark;
  volatile LONG summary;
  volatile LONG swap;
  volatile LONG restore;
};
extern TriggerFlagSet TriggerFlags;

// CBV/SRV/UAV handle increment of the device the hooks were installed from; 0 until then.
// Written once before any hook is patched, read by the view hooks.
extern std::atomic<uint32_t> DescriptorIncrement;

// ModuleDir + "\" + name into out; false when it does not fit.
bool ModuleFilePath(const wchar_t* name, wchar_t (&out)[kPathChars]);
