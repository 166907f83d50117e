#include "observe/view_table.h"

#include <atomic>

#include "common/seams.h"
#include "observe/render_registry.h"

namespace {

// A copy run survives gaps of up to this many milliseconds.
constexpr uint32_t kOnScreenGapMs = 700;
// CountViewCopies gives up on a lookup after this many slots.
constexpr int kCopyProbeLimit = 16;

struct ViewSlot {
  std::atomic<uint64_t> handle;  // 0 = empty; published with release after the RenderId
  std::atomic<uint32_t> render;  // 0 = the descriptor holds no render view now
};

// Taken exclusively by TrackView on the game's threads, never with the registry lock held;
// the copy hooks read the slots, bounds and count below without it.
SRWLOCK g_view_lock = SRWLOCK_INIT;
ViewSlot g_slots[kViewSlots];
std::atomic<int32_t> g_tracked{0};
std::atomic<uint64_t> g_lowest{~0ull};
std::atomic<uint64_t> g_highest{0};

// No lock: written by any game thread in CountViewCopies, read by the pick.
std::atomic<uint32_t> g_last_drawn[kStatSlots];
std::atomic<uint32_t> g_since[kStatSlots];
std::atomic<int32_t> g_copies[kStatSlots];
std::atomic<int32_t> g_total_copies{0};

uint32_t Increment() { return DescriptorIncrement.load(std::memory_order_relaxed); }

void CountOne(RenderId r) {
  uint32_t now = NowTick();
  uint32_t k = r & (kStatSlots - 1);
  uint32_t last = g_last_drawn[k].load(std::memory_order_relaxed);
  // Two threads may both decide a run starts; the later store wins by a few ms at most.
  if (last == 0 || now - last > kOnScreenGapMs) g_since[k].store(now, std::memory_order_relaxed);
  g_last_drawn[k].store(now, std::memory_order_relaxed);
  g_copies[k].fetch_add(1, std::memory_order_relaxed);
  g_total_copies.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

uint32_t ViewSlotOf(uint64_t handle) {
  uint32_t increment = Increment();
  uint64_t quotient = handle / (increment ? increment : 32);
  // Neighbouring descriptors (quotients one apart) land 2481 slots apart.
  return (static_cast<uint32_t>(quotient) * 0xFFFFF9B1u) & (kViewSlots - 1);
}

void TrackView(ID3D12Device* device, ID3D12Resource* resource, const D3D12_SHADER_RESOURCE_VIEW_DESC* desc,
               D3D12_CPU_DESCRIPTOR_HANDLE dest) {
  uint64_t handle = dest.ptr;
  // Handle 0 marks an empty slot, so it cannot be stored.
  if (handle == 0) return;
  // The registry lock is taken and released inside, before the view lock.
  RenderId r = RenderIdOf(resource);
  if (r == 0 && (g_tracked.load(std::memory_order_relaxed) == 0 || handle < g_lowest.load(std::memory_order_relaxed) ||
                 handle > g_highest.load(std::memory_order_relaxed)))
    return;

  AcquireSRWLockExclusive(&g_view_lock);
  uint32_t slot = ViewSlotOf(handle);
  for (int probed = 0; probed < kViewSlots; ++probed, slot = (slot + 1) & (kViewSlots - 1)) {
    uint64_t held = g_slots[slot].handle.load(std::memory_order_relaxed);
    if (held == handle) {
      g_slots[slot].render.store(r, std::memory_order_relaxed);
      break;
    }
    if (held == 0) {
      if (r != 0) {
        g_slots[slot].render.store(r, std::memory_order_relaxed);
        g_slots[slot].handle.store(handle, std::memory_order_release);
        g_tracked.fetch_add(1, std::memory_order_relaxed);
        if (handle < g_lowest.load(std::memory_order_relaxed)) g_lowest.store(handle, std::memory_order_relaxed);
        if (handle > g_highest.load(std::memory_order_relaxed)) g_highest.store(handle, std::memory_order_relaxed);
      }
      break;
    }
  }
  ReleaseSRWLockExclusive(&g_view_lock);
}

void CountViewCopies(uint64_t start, uint32_t count) {
  if (g_tracked.load(std::memory_order_relaxed) == 0 || count == 0) return;
  uint64_t increment = Increment();
  if (increment == 0) return;
  uint64_t lowest = g_lowest.load(std::memory_order_relaxed);
  uint64_t highest = g_highest.load(std::memory_order_relaxed);
  if (start + increment * count <= lowest || start > highest) return;

  for (uint32_t i = 0; i < count; ++i) {
    uint64_t h = start + increment * i;
    if (h < lowest || h > highest) continue;
    uint32_t slot = ViewSlotOf(h);
    for (int probed = 0; probed < kCopyProbeLimit; ++probed, slot = (slot + 1) & (kViewSlots - 1)) {
      uint64_t held = g_slots[slot].handle.load(std::memory_order_acquire);
      if (held == 0) break;
      if (held == h) {
        RenderId r = g_slots[slot].render.load(std::memory_order_relaxed);
        if (r != 0) CountOne(r);
        break;
      }
    }
  }
}

void ObserveCopyDescriptorsSimple(UINT count, D3D12_CPU_DESCRIPTOR_HANDLE src, D3D12_DESCRIPTOR_HEAP_TYPE type) {
  if (type != D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV) return;
  CountViewCopies(src.ptr, count);
}

void ObserveCopyDescriptors(UINT src_range_count, const D3D12_CPU_DESCRIPTOR_HANDLE* src_starts,
                            const UINT* src_sizes, D3D12_DESCRIPTOR_HEAP_TYPE type) {
  if (type != D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV || !src_starts) return;
  for (UINT i = 0; i < src_range_count; ++i) CountViewCopies(src_starts[i].ptr, src_sizes ? src_sizes[i] : 1);
}

RenderScreenStats ScreenStatsOf(RenderId id) {
  uint32_t k = id & (kStatSlots - 1);
  return {g_last_drawn[k].load(std::memory_order_relaxed), g_since[k].load(std::memory_order_relaxed),
          g_copies[k].load(std::memory_order_relaxed)};
}

int32_t TotalViewCopies() { return g_total_copies.load(std::memory_order_relaxed); }
int32_t TrackedViewCount() { return g_tracked.load(std::memory_order_relaxed); }

void ResetViewTableForTest() {
  AcquireSRWLockExclusive(&g_view_lock);
  for (ViewSlot& s : g_slots) {
    s.handle.store(0, std::memory_order_relaxed);
    s.render.store(0, std::memory_order_relaxed);
  }
  g_tracked.store(0);
  g_lowest.store(~0ull);
  g_highest.store(0);
  ReleaseSRWLockExclusive(&g_view_lock);
  for (int k = 0; k < kStatSlots; ++k) {
    g_last_drawn[k].store(0);
    g_since[k].store(0);
    g_copies[k].store(0);
  }
  g_total_copies.store(0);
}

SRWLOCK* ViewLockForTest() { return &g_view_lock; }
