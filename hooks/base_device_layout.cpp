// The base device's rows of the hook table held against d3d12.h's own layout of ID3D12Device's
// virtual table, which the header spells out only for C: this file compiles to nothing.
#define CINTERFACE
#include <d3d12.h>

#include <cstddef>

#include "common/hook_slot.h"

#define ST_CHECK_BASE_POSITION(method)                                              \
  static_assert(kHookSlotRows[kSlot##method].level == 0 &&                          \
                    offsetof(ID3D12DeviceVtbl, method) / sizeof(void*) ==           \
                        static_cast<size_t>(kHookSlotRows[kSlot##method].position), \
                "the hook table's position of " #method " is not d3d12.h's");
ST_CHECK_BASE_POSITION(CreateCommittedResource)
ST_CHECK_BASE_POSITION(CreatePlacedResource)
ST_CHECK_BASE_POSITION(CreateReservedResource)
ST_CHECK_BASE_POSITION(CreateShaderResourceView)
ST_CHECK_BASE_POSITION(CopyDescriptorsSimple)
ST_CHECK_BASE_POSITION(CopyDescriptors)

namespace {
constexpr int BaseRows() {
  int n = 0;
  for (const HookSlotRow& row : kHookSlotRows) n += row.level == 0;
  return n;
}
}  // namespace
static_assert(BaseRows() == 6, "every row of the base device is checked above");
