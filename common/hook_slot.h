#pragma once
// The device hooks' slots: a hook table row, the place of its saved routine, and for the creation
// hooks the kind of creation the texture log names.
#include <cstdint>

enum HookSlot : int32_t {
  kSlotCreateCommittedResource,
  kSlotCreatePlacedResource,
  kSlotCreateReservedResource,
  kSlotCreateCommittedResource1,
  kSlotCreateCommittedResource2,
  kSlotCreatePlacedResource1,
  kSlotCreateCommittedResource3,
  kSlotCreatePlacedResource2,
  kSlotCreateShaderResourceView,
  kSlotCopyDescriptorsSimple,
  kSlotCopyDescriptors,
  kHookSlotCount,
};

// The creation hooks come first: their slots are the texture log's kinds.
inline constexpr int kCreationKindCount = kSlotCreateShaderResourceView;
