#include "transfer/changed_renders.h"

#include <cstdlib>
#include <cstring>

#include "entry/probe_log.h"
#include "keep/fingerprint.h"
#include "keep/keep_pass.h"
#include "transfer/copy_channel.h"
#include "transfer/dds_dump.h"

bool KeepApplyActive;
RenderId LastSwapId;

namespace {

// Slots 0 to g_count - 1 in no particular order; a resource has at most one. Taken only by
// holders of the ActionLock (worker thread and link thread).
ChangedEntry g_changed[kMaxChanged];
int32_t g_count;

}  // namespace

bool BackUpRender(ID3D12Resource* texture, RenderId id, const TextureLayout& layout) {
  if (FindChangedEntry(texture)) return true;
  if (g_count >= kMaxChanged) {
    ProbeLog("too many changed renders - press F7 first");
    return false;
  }
  ID3D12Resource* buffer = CreateTransferBuffer(D3D12_HEAP_TYPE_READBACK, layout.total_size);
  if (!buffer) {
    ProbeLog("could not create readback buffer");
    return false;
  }
  if (!BeginCopyList()) {
    ReleaseTransferBuffer(buffer);
    return false;
  }
  RecordSubresourceCopies(texture, buffer, layout, CopyDirection::kTextureToBuffer);
  if (!SubmitAndWait()) {
    ReleaseTransferBuffer(buffer);
    return false;
  }
  D3D12_RANGE read = {0, static_cast<SIZE_T>(layout.total_size)};
  void* mapped = nullptr;
  if (FAILED(buffer->Map(0, &read, &mapped)) || !mapped) {
    ReleaseTransferBuffer(buffer);
    return false;
  }
  D3D12_RANGE written = {0, 0};
  uint8_t* block = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(layout.total_size)));
  if (!block) {
    buffer->Unmap(0, &written);
    ReleaseTransferBuffer(buffer);
    return false;
  }
  std::memcpy(block, mapped, static_cast<size_t>(layout.total_size));
  buffer->Unmap(0, &written);
  ReleaseTransferBuffer(buffer);

  texture->AddRef();
  g_changed[g_count++] = {texture, id, block, layout.total_size, ComputeFingerprint(block, layout)};
  if (!KeepApplyActive) WriteDumpFile(block, layout);
  return true;
}

bool RestoreChanged(int index) {
  if (index < 0 || index >= g_count) return false;
  ChangedEntry entry = g_changed[index];
  TextureLayout layout;
  DescribeTexture(entry.resource, &layout);
  bool restored = layout.total_size == entry.backup_size && UploadTexture(entry.resource, layout, entry.backup, false);
  if (restored) {
    ProbeLog("restored render #%u", entry.id);
    ForgetKeepFile(entry.fingerprint);
  } else {
    ProbeLog("could not restore render #%u", entry.id);
  }
  std::free(entry.backup);
  entry.resource->Release();
  --g_count;
  g_changed[index] = g_changed[g_count];
  g_changed[g_count] = ChangedEntry{};
  return restored;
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

const ChangedEntry* ChangedEntryAt(int index) {
  return index >= 0 && index < g_count ? &g_changed[index] : nullptr;
}

void RestoreAllChanged() {
  const int total = g_count;
  if (total == 0) {
    ProbeLog("F7: nothing to restore");
    return;
  }
  int restored = 0;
  while (g_count > 0) restored += RestoreChanged(g_count - 1) ? 1 : 0;
  LastSwapId = 0;
  ProbeLog("F7: restored %d of %d changed render(s)", restored, total);
}

void ResetChangedRendersForTest() {
  for (int i = 0; i < g_count; ++i) {
    std::free(g_changed[i].backup);
    g_changed[i].resource->Release();
    g_changed[i] = ChangedEntry{};
  }
  g_count = 0;
  KeepApplyActive = false;
  LastSwapId = 0;
}
