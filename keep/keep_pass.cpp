#include "keep/keep_pass.h"

#include <cstdio>
#include <cstdlib>

#include "common/probe_log.h"
#include "common/seams.h"
#include "keep/keep_file.h"
#include "observe/render_registry.h"
#include "transfer/changed_renders.h"
#include "transfer/copy_channel.h"

namespace {

// The game fills a texture some time after creating it: often while it is young, a few times
// more until it is ten seconds old, and a few looks after a put-back in case the game redraws it.
constexpr uint32_t kEarlyPeriodMs = 3000;
constexpr uint32_t kEarlySpacingMs = 120;
constexpr uint32_t kLateAttemptAgesMs[3] = {4000, 7000, 10000};
constexpr uint32_t kRecheckDelaysMs[3] = {500, 1500, 4000};

struct ReapplySlot {
  RenderId id;             // the render this slot describes; another id resets it
  uint32_t last_try;       // tick of the last early attempt
  uint32_t put_back_tick;  // tick right after the last put-back; 0 = never
  uint8_t late_attempts;   // made after the render turned 3 s old
  uint8_t rechecks;        // made after a put-back
  uint8_t done;            // left alone from now on
};

// One slot per RenderSlotOf; guarded by the ActionLock (only the pass touches it).
ReapplySlot g_slots[kRenderSlots];

enum class Applied { kDone, kNotDone, kDoesNotFit };
Applied PutKeptContents(ID3D12Resource* texture, RenderId id, const TextureLayout& layout, Fingerprint fingerprint);

struct Selected {
  ID3D12Resource* resource;  // the pass's own reference
  RenderId id;
};

// The fingerprint of the texture's top level as it is now; 0 when it cannot be read.
Fingerprint TopMipFingerprint(ID3D12Resource* texture, const TextureLayout& layout) {
  uint8_t* top = ReadTopMip(texture, layout);
  if (!top) return 0;
  const Fingerprint fingerprint = ComputeFingerprint(top, layout);
  std::free(top);
  return fingerprint;
}

// 0 marks a render never put back, so a put-back at tick 0 is noted a millisecond late.
uint32_t PutBackTick() {
  const uint32_t now = NowTick();
  return now != 0 ? now : 1;
}

bool Select(ReapplySlot& s, uint32_t now, uint32_t created) {
  if (s.done) return false;
  if (s.put_back_tick != 0) return s.rechecks < 3 && now - s.put_back_tick >= kRecheckDelaysMs[s.rechecks];
  const uint32_t age = now - created;
  if (age < kEarlyPeriodMs) return now - s.last_try >= kEarlySpacingMs;
  if (s.late_attempts >= 3) {
    s.done = 1;
    return false;
  }
  if (age < kLateAttemptAgesMs[s.late_attempts]) return false;
  ++s.late_attempts;
  return true;
}

void Recheck(ReapplySlot& s, const Selected& render) {
  ++s.rechecks;
  const ChangedEntry* entry = FindChangedEntry(render.resource);
  // A restore whose write-back timed out may land at any moment, even while the top level is read
  // here: its game pixels would pass for a redraw and the kept picture would go back over the
  // restore. Settled first, and this look skipped either way: the render is the restore's now.
  if (entry && entry->late_write_back != 0) {
    SettleLandedWriteBacks();
    entry = nullptr;
  }
  // The pass's own reference besides the registry's and the changed entry's.
  if (entry && GameHoldsTexture(render.resource, 1)) {
    const Fingerprint game = entry->fingerprint;
    TextureLayout layout;
    DescribeTexture(render.resource, &layout);
    const Fingerprint now = TopMipFingerprint(render.resource, layout);
    if (now != 0 && now == game && ApplyKeepFile(render.resource, render.id, layout, game)) {
      ProbeLog("keep: the game redrew render #%u, put your saved render back again", render.id);
      s.put_back_tick = PutBackTick();
    }
  }
  if (s.rechecks >= 3) s.done = 1;
}

void FirstPutBack(ReapplySlot& s, const Selected& render, uint32_t now) {
  s.last_try = now;
  // Changed by a put or the swap test: the user's picture is never written over.
  if (FindChangedEntry(render.resource)) {
    s.done = 1;
    return;
  }
  if (!GameHoldsTexture(render.resource, 1)) return;
  TextureLayout layout;
  DescribeTexture(render.resource, &layout);
  const Fingerprint fingerprint = TopMipFingerprint(render.resource, layout);
  if (!KeepIndexHas(fingerprint)) return;
  const Applied applied = PutKeptContents(render.resource, render.id, layout, fingerprint);
  if (applied == Applied::kDone) {
    ProbeLog("keep: put your saved render back on render #%u", render.id);
    s.put_back_tick = PutBackTick();
  }
  // The file will not fit on the next attempts either: without this, every attempt would read
  // the texture back and log the same line again, some twenty times for one render.
  if (applied == Applied::kDoesNotFit) s.done = 1;
}

Applied PutKeptContents(ID3D12Resource* texture, RenderId id, const TextureLayout& layout, Fingerprint fingerprint) {
  wchar_t file[kKeepPathChars], temporary[kKeepPathChars];
  if (!KeepFilePaths(ModuleDir, fingerprint, file, temporary)) return Applied::kNotDone;
  FILE* in = _wfopen(file, L"rb");
  if (!in) return Applied::kNotDone;
  uint8_t header[kKeepHeaderBytes];
  if (fread(header, sizeof header, 1, in) != 1 || !KeepHeaderFits(header, layout)) {
    ProbeLog("keep: saved file %016llX does not fit this render, skipped",
             static_cast<unsigned long long>(fingerprint));
    fclose(in);
    return Applied::kDoesNotFit;
  }
  const size_t size = static_cast<size_t>(layout.total_size);
  uint8_t* block = size ? static_cast<uint8_t*>(std::malloc(size)) : nullptr;
  if (!block || fread(block, 1, size, in) != size) {
    std::free(block);
    fclose(in);
    return Applied::kNotDone;
  }
  uint8_t tail[kKeepTrailerBytes];
  const size_t tail_bytes = fread(tail, 1, sizeof tail, in);
  // Before any GPU work: the file is not held open across a transfer that may wait seconds.
  fclose(in);
  // A damaged file would show as garbage in the render until a restore; it stays damaged.
  if (CheckKeepTrailer(tail, tail_bytes, block, size) == KeepTrailer::kDiffers) {
    ProbeLog("keep: saved file %016llX is damaged (its checksum differs), skipped",
             static_cast<unsigned long long>(fingerprint));
    std::free(block);
    return Applied::kDoesNotFit;
  }
  const bool had_entry = FindChangedEntry(texture) != nullptr;
  KeepApplyActive = true;
  const bool backed_up = BackUpRender(texture, id, layout);
  KeepApplyActive = false;
  const uint64_t timed_out_before = LastTimedOutCopy();
  const bool done = backed_up && WriteIntoRender(texture, id, layout, block, false);
  std::free(block);
  // A backup made for this put-back alone goes with it when nothing was written, so that the next
  // attempt tries again (an entry would mark the render as changed by the player). An upload that
  // timed out may still land: its backup stays for the restore.
  if (backed_up && !done && !had_entry && LastTimedOutCopy() == timed_out_before) {
    for (int i = 0; i < ChangedCount(); ++i) {
      if (ChangedEntryAt(i)->resource != texture) continue;
      DropChangedEntry(i);
      break;
    }
  }
  if (done) MarkKeepFileUsed(fingerprint);
  return done ? Applied::kDone : Applied::kNotDone;
}

}  // namespace

bool KeepPassWanted() { return !KeepIndexLoaded() || KeepIndexCount() > 0; }

void RunKeepPass() {
  EnsureKeepIndexLoaded();
  if (KeepIndexCount() == 0 || !CapturedDevice()) return;
  // A restored render must not look like one whose game pixels came back: its re-check would put
  // the kept picture back over the restore.
  SettleLandedWriteBacks();
  const uint32_t now = NowTick();

  // The snapshot's references are taken under the registry's lock; those of renders not
  // selected are dropped before any GPU work.
  RenderSnapshot snapshot;
  SnapshotRenders(&snapshot);
  Selected list[kMaxRenders];
  int count = 0;
  for (int i = snapshot.count - 1; i >= 0; --i) {
    RenderItem& item = snapshot.items[i];
    ReapplySlot& s = g_slots[RenderSlotOf(item.id)];
    if (s.id != item.id) s = ReapplySlot{item.id, 0, 0, 0, 0, 0};
    if (!Select(s, now, item.created_tick)) continue;
    list[count++] = {item.resource, item.id};
    item.resource = nullptr;
  }
  ReleaseSnapshot(&snapshot);

  if (count > 0 && !EnsureCopyChannel()) {
    for (int i = 0; i < count; ++i) list[i].resource->Release();
    return;
  }
  for (int i = 0; i < count; ++i) {
    ReapplySlot& s = g_slots[RenderSlotOf(list[i].id)];
    if (s.put_back_tick != 0)
      Recheck(s, list[i]);
    else
      FirstPutBack(s, list[i], now);
    list[i].resource->Release();
  }
}

uint8_t* ReadTopMip(ID3D12Resource* texture, const TextureLayout& layout) {
  uint64_t size = 0;
  return ReadBackTopLevel(texture, layout, &size);
}

bool ApplyKeepFile(ID3D12Resource* texture, RenderId id, const TextureLayout& layout, Fingerprint fingerprint) {
  return PutKeptContents(texture, id, layout, fingerprint) == Applied::kDone;
}

void ResetKeepPassForTest() {
  for (ReapplySlot& s : g_slots) s = ReapplySlot{};
}
