#include "transfer/changed_renders.h"

#include <cstdlib>
#include <cstring>

#include "common/probe_log.h"
#include "keep/fingerprint.h"
#include "keep/keep_store.h"
#include "observe/render_registry.h"
#include "transfer/copy_channel.h"
#include "transfer/dds_dump.h"

namespace {

// Slots 0 to g_count - 1 in no particular order; a resource has at most one. Taken only by
// holders of the ActionLock (worker thread and link thread).
ChangedEntry g_changed[kMaxChanged];
int32_t g_count;

}  // namespace

bool GameHoldsTexture(ID3D12Resource* texture, ULONG caller_references) {
  // Asked before the count: a registry eviction in between lowers the count, which errs towards
  // "released", never towards writing into a texture the game gave up. An evicted render counts
  // the registry's reference until its release has run.
  ULONG module_references = caller_references;
  if (RegistryHoldsReference(texture)) ++module_references;
  if (FindChangedEntry(texture)) ++module_references;
  if (ParkedCopyTexture() == texture) ++module_references;
  texture->AddRef();
  return texture->Release() > module_references;
}

namespace {

// Frees the entry's backup and reference; the last entry moves into its slot.
void RemoveEntry(int index) {
  std::free(g_changed[index].backup);
  g_changed[index].resource->Release();
  --g_count;
  g_changed[index] = g_changed[g_count];
  g_changed[g_count] = ChangedEntry{};
}

void Restored(int index, bool forget_keep_file = true) {
  ProbeLog("restored render #%u", g_changed[index].id);
  if (forget_keep_file) ForgetKeepFile(g_changed[index].fingerprint);
  RemoveEntry(index);
}

}  // namespace

bool BackUpRender(ID3D12Resource* texture, RenderId id, const TextureLayout& layout, BackupDump dump) {
  for (int i = 0; i < g_count; ++i) {
    if (g_changed[i].resource != texture) continue;
    // The caller writes next: a write-back still in flight no longer decides what the texture
    // shows, and the backup stays for the restore.
    g_changed[i].late_write_back = 0;
    return true;
  }
  if (g_count >= kMaxChanged) {
    ProbeLog("too many changed renders - press F7 first");
    return false;
  }
  uint8_t* block = ReadBackTexture(texture, layout, "could not create readback buffer");
  if (!block) return false;
  texture->AddRef();
  ChangedEntry& entry = g_changed[g_count++];
  entry = ChangedEntry{texture, id, block, layout.total_size, ComputeFingerprint(block, layout), 0, false, false};
  entry.dump_pending = dump != BackupDump::kNone;
  if (dump == BackupDump::kNow) WritePendingDump(texture);
  return true;
}

void WritePendingDump(ID3D12Resource* texture) {
  for (int i = 0; i < g_count; ++i) {
    ChangedEntry& entry = g_changed[i];
    if (entry.resource != texture || !entry.dump_pending) continue;
    entry.dump_pending = false;
    TextureLayout layout;
    DescribeTexture(texture, &layout);
    // The backup's own layout: the render's description does not change.
    if (layout.total_size == entry.backup_size) WriteDumpFile(entry.backup, layout, entry.fingerprint);
    return;
  }
}

bool RestoreChanged(int index, bool forget_keep_file) {
  if (index < 0 || index >= g_count) return false;
  ChangedEntry& entry = g_changed[index];
  if (entry.late_write_back != 0 && CopyHasFinished(entry.late_write_back)) {
    Restored(index, forget_keep_file);
    return true;
  }
  // Its memory may be the game's again, holding another texture.
  if (!GameHoldsTexture(entry.resource, 0)) {
    ProbeLog("render #%u was released by the game, its backup dropped", entry.id);
    RemoveEntry(index);
    return false;
  }
  TextureLayout layout;
  DescribeTexture(entry.resource, &layout);
  const uint64_t timed_out_before = LastTimedOutCopy();
  UploadCheck check = {&GameHoldsTexture, 0, false};
  if (layout.total_size == entry.backup_size && UploadTexture(entry.resource, layout, entry.backup, false, &check)) {
    Restored(index, forget_keep_file);
    return true;
  }
  if (check.refused) {
    ProbeLog("render #%u was released by the game, its backup dropped", entry.id);
    RemoveEntry(index);
    return false;
  }
  // A write-back that timed out may still land; a later restore sees it on the fence.
  if (LastTimedOutCopy() != timed_out_before) entry.late_write_back = LastTimedOutCopy();
  ProbeLog("could not restore render #%u", entry.id);
  return false;
}

void SettleLandedWriteBacks() {
  for (int i = g_count - 1; i >= 0; --i)
    if (g_changed[i].late_write_back != 0 && CopyHasFinished(g_changed[i].late_write_back)) Restored(i);
}

void DropChangedEntry(int index) {
  if (index >= 0 && index < g_count) RemoveEntry(index);
}

bool WriteIntoRender(ID3D12Resource* texture, RenderId id, const TextureLayout& layout, const uint8_t* contents,
                     bool paint) {
  if (!GameHoldsTexture(texture, 1)) {
    ProbeLog("render #%u was released by the game, not written", id);
    return false;
  }
  // The upload buffer's fill takes milliseconds, in which the game may let the texture go.
  UploadCheck check = {&GameHoldsTexture, 1, false};
  const bool written = UploadTexture(texture, layout, contents, paint, &check);
  if (check.refused) ProbeLog("render #%u was released by the game, not written", id);
  // Contents count from the attempt on (an upload that timed out may still land), the pattern only
  // once it is in.
  for (int i = 0; i < g_count && !check.refused; ++i)
    if (g_changed[i].resource == texture && (written || !paint)) g_changed[i].holds_pattern = paint;
  return written;
}

bool ChangedEntryHasFingerprint(uint64_t fingerprint) {
  for (int i = 0; i < g_count; ++i)
    if (g_changed[i].fingerprint == fingerprint) return true;
  return false;
}

const ChangedEntry* FindChangedEntry(ID3D12Resource* texture) {
  for (int i = 0; i < g_count; ++i)
    if (g_changed[i].resource == texture) return &g_changed[i];
  return nullptr;
}

int FindChangedIndexOfId(RenderId id) {
  for (int i = 0; i < g_count; ++i)
    if (g_changed[i].id == id) return i;
  return -1;
}

int ChangedCount() { return g_count; }

const ChangedEntry* ChangedEntryAt(int index) { return index >= 0 && index < g_count ? &g_changed[index] : nullptr; }

int RestoreEveryChanged() {
  int restored = 0;
  // From the last slot down: a removal moves the last entry into the freed slot, and every entry
  // above the current one has had its go already.
  for (int i = g_count - 1; i >= 0; --i) restored += RestoreChanged(i) ? 1 : 0;
  return restored;
}

void ResetChangedRendersForTest() {
  for (int i = 0; i < g_count; ++i) {
    std::free(g_changed[i].backup);
    g_changed[i].resource->Release();
    g_changed[i] = ChangedEntry{};
  }
  g_count = 0;
}
