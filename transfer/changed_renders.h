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
  uint64_t late_write_back;  // fence value of a write-back whose wait gave up; 0 = none
  bool dump_pending;         // the backup still awaits its dump file (WritePendingDump)
  bool holds_pattern;        // the swap test's pattern is what the module wrote last
};

// Reads the texture's contents into a new entry, unless it has one already. True when the texture
// has an entry afterwards. The first backup of a render is also written as a dump file: at once,
// or with kLater when the caller calls WritePendingDump after its own work (a keep save matters
// more than a dump when the disk is nearly full). The keep pass's backup before it puts kept
// contents back writes none (kNone).
enum class BackupDump { kNow, kLater, kNone };
bool BackUpRender(ID3D12Resource* texture, RenderId id, const TextureLayout& layout,
                  BackupDump dump = BackupDump::kNow);
// Writes the dump file of the texture's backup if it still awaits one (see WriteDumpFile).
void WritePendingDump(ID3D12Resource* texture);
// Writes entry `index`'s backup back ("restored render #%u", its keep file forgotten) and removes
// the entry; true then. A write-back that timed out earlier and has landed since counts the same,
// without a new upload. When the game no longer holds the texture, the entry is removed without a
// write. Any other failure ("could not restore render #%u") keeps the entry and its backup for a
// later try. The last entry moves into a freed slot. Without forget_keep_file the keep file stays,
// for the next time the game loads the render.
bool RestoreChanged(int index, bool forget_keep_file = true);
// Counts every write-back that timed out and has landed since as restored, as RestoreChanged does.
void SettleLandedWriteBacks();
// Removes entry `index` without writing anything back.
void DropChangedEntry(int index);
// Writes the contents block, or the test pattern, into a render after checking that the game still
// holds it ("render #%u was released by the game, not written" otherwise), once before the upload
// and once more right before it runs. The caller holds one reference of its own besides the
// registry's and the changed entry's. The entry notes whether the pattern or contents went in
// last: only a render that still holds the pattern is the swap test's to restore, a later put's
// picture (and its keep file) is the player's.
bool WriteIntoRender(ID3D12Resource* texture, RenderId id, const TextureLayout& layout, const uint8_t* contents,
                     bool paint);
// Whether an entry still holds the backup of contents with this fingerprint.
bool ChangedEntryHasFingerprint(uint64_t fingerprint);
// The entry that holds this very resource; null when none.
const ChangedEntry* FindChangedEntry(ID3D12Resource* texture);
// The slot of the first entry with this RenderId; -1 when none.
int FindChangedIndexOfId(RenderId id);
int ChangedCount();
// Slots 0 to ChangedCount() - 1.
const ChangedEntry* ChangedEntryAt(int index);

// Tries RestoreChanged once on every entry, from the last slot to the first; returns the number
// restored. F7 (RestoreAllChanged) and the link's restore both use it.
int RestoreEveryChanged();

// Whether the game still holds the texture: its reference count (what Release returns right after
// an AddRef) is above the module's own references, which are the caller's, the registry's while it
// tracks the texture, a changed entry's and a timed-out transfer's. The game's memory of a texture
// it released may hold another texture by now, so nothing is written into one that fails this.
// Caller holds the ActionLock.
bool GameHoldsTexture(ID3D12Resource* texture, ULONG caller_references);

// The list lives for the process; tests start each case from an empty one, releasing what it held.
void ResetChangedRendersForTest();
