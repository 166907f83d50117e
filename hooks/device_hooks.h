#pragma once
// The device hooks: eleven methods of the game's D3D12 device interfaces, patched in their
// virtual tables, each calling through to the routine it replaced.
#include <windows.h>

#include <d3d12.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/hook_slot.h"

inline constexpr int kHookCount = kHookSlotCount;
inline constexpr int kMaxPatchedVtables = 8;

struct HookSpec {
  int32_t saved_index;       // the row's HookSlot: the saved-routine place of a PatchedVtable
  uint64_t method_position;  // entry index in the interface's virtual table (IUnknown is 0 to 2)
  int32_t min_level;         // patched only through an interface of at least this level
  void* hook;                // our replacement, with exactly the method's signature
  const char* name;          // method name for log lines
};

struct PatchedVtable {
  void** table;                          // the virtual table (first word of an interface object)
  std::atomic<void*> saved[kHookCount];  // what each patched entry held before; null where not patched here
};

extern const HookSpec HookTable[kHookCount];

// Creates a device of its own and patches the tables of every device interface it offers.
// False (with its reason logged) before anything is patched.
bool InstallDeviceHooks();
// Patches the tables of every interface the device offers (they are shared by every device of the
// runtime) and takes the descriptor increment from it. Makes no device, so it runs on any thread.
void PatchDeviceTables(ID3D12Device* device);
// Patches every HookTable row of at most the given level into the interface's table.
void PatchVtable(void* iface, int level, const char* name);
// The routine a hook must call through to.
void* FindSavedRoutine(void* iface, int saved_index);

// The list is only ever appended to in the module; tests start each case from an empty one.
int PatchedVtableCount();
void ResetPatchedVtablesForTest();
