#pragma once
// The device hooks' one table: each row's slot is a hook table row, the place of its saved routine,
// and for the creation hooks the kind of creation the texture log names.
#include <cstdint>

// ROW(method, position, level): the method's entry in the virtual table of the device interfaces
// (IUnknown's three come first), and the first ID3D12Device level that has it, through which it is
// patched. d3d12.h's layout checks the base device's positions; those of ID3D12Device4 and later,
// which mingw-w64's header lacks, are the published ones. The creation methods come first: their
// slots are the texture log's kinds, each named by its method without "Create".
#define ST_HOOK_ROWS(ROW)               \
  ROW(CreateCommittedResource, 27, 0)   \
  ROW(CreatePlacedResource, 29, 0)      \
  ROW(CreateReservedResource, 30, 0)    \
  ROW(CreateCommittedResource1, 53, 4)  \
  ROW(CreateCommittedResource2, 69, 8)  \
  ROW(CreatePlacedResource1, 70, 8)     \
  ROW(CreateCommittedResource3, 76, 10) \
  ROW(CreatePlacedResource2, 77, 10)    \
  ROW(CreateShaderResourceView, 18, 0)  \
  ROW(CopyDescriptorsSimple, 24, 0)     \
  ROW(CopyDescriptors, 23, 0)

enum HookSlot : int32_t {
#define ST_HOOK_SLOT(method, position, level) kSlot##method,
  ST_HOOK_ROWS(ST_HOOK_SLOT)
#undef ST_HOOK_SLOT
      kHookSlotCount,
};

struct HookSlotRow {
  const char* method;
  int32_t position;  // entry index in the interface's virtual table
  int32_t level;     // patched only through an interface of at least this level
};

// Indexed by HookSlot.
inline constexpr HookSlotRow kHookSlotRows[kHookSlotCount] = {
#define ST_HOOK_SLOT_ROW(method, position, level) {#method, position, level},
    ST_HOOK_ROWS(ST_HOOK_SLOT_ROW)
#undef ST_HOOK_SLOT_ROW
};

inline constexpr int kCreationKindCount = kSlotCreateShaderResourceView;
