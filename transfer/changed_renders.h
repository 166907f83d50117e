#pragma once
// Renders the module has changed, with the backups that undo them. A render is backed up before
// its first change; later changes leave that backup alone, so a restore brings back the game's
// own contents. Everything here runs with the ActionLock held.
#include <d3d12.h>

#include <cstdint>

#include "common/module_state.h"
#include "image/texture_layout.h"

inline constexpr int kMaxChanged = 32;

struct ChangedEntry {
  ID3D12Resource* resource;  // one reference, owned by the entry
  RenderId id;               // the render's id when it was first changed
  uint8_t* backup;           // the game's contents of every subresource (malloc), owned by the entry
  uint64_t backup_size;      // the layout's total size at backup time
  uint64_t fingerprint;      // of the backup; names the render's keep file
};

// Set by the keep pass around the backup it makes before putting kept contents back: such a
// backup writes no dump file. Guarded by the ActionLock.
extern bool KeepApplyActive;
// The render that holds the swap test's pattern; 0 = none. Guarded by the ActionLock.
extern RenderId LastSwapId;

// Reads the texture's contents into a new entry, unless it has one already. True when the texture
// has an entry afterwards. The first backup of a render is also written as a dump file.
bool BackUpRender(ID3D12Resource* texture, RenderId id, const TextureLayout& layout);
// Writes entry `index`'s backup back ("restored render #%u", its keep file forgotten) and removes
// the entry whether that worked or not; the last entry moves into its slot.
bool RestoreChanged(int index);
// The entry that holds this very resource; null when none.
const ChangedEntry* FindChangedEntry(ID3D12Resource* texture);
// The slot of the first entry with this RenderId; -1 when none.
int FindChangedIndexOfId(RenderId id);
int ChangedCount();
// Slots 0 to ChangedCount() - 1.
const ChangedEntry* ChangedEntryAt(int index);

// F7: writes every backup back, from the last slot to the first, and clears LastSwapId.
void RestoreAllChanged();

// The list lives for the process; tests start each case from an empty one, releasing what it held.
void ResetChangedRendersForTest();
