#include "observe/render_registry.h"

#include <atomic>

#include "common/seams.h"

namespace {

// Taken exclusively by RegisterRender on the game's threads, shared by every reader; nothing else
// is taken while it is held.
SRWLOCK g_registry_lock = SRWLOCK_INIT;
// Slots 0 to g_count - 1, oldest first, in increasing id order.
ID3D12Resource* g_resources[kMaxRenders];
RenderId g_ids[kMaxRenders];
uint32_t g_created[kMaxRenders];
int32_t g_count;
uint32_t g_id_counter;
// Evicted renders whose registry reference is still to be released, 0 to kEvictingSlots of them
// (one per game thread in an eviction at once); guarded by g_registry_lock.
constexpr int kEvictingSlots = 8;
ID3D12Resource* g_evicting[kEvictingSlots];
// Written once under the lock before the first entry is appended; read without it.
std::atomic<ID3D12Device*> g_device{nullptr};

bool HasRenderShape(const RenderCreation& c) {
  if (c.dimension != D3D12_RESOURCE_DIMENSION_TEXTURE2D) return false;
  if (c.width != static_cast<uint64_t>(c.height)) return false;
  if (c.width < 1000 || c.width > 2048) return false;
  if (c.format != DXGI_FORMAT_BC3_UNORM && c.format != DXGI_FORMAT_BC3_UNORM_SRGB) return false;
  // 0 asks the runtime for a full chain and is refused like any count but 1.
  return c.width == 1536 || c.mip_levels == 1;
}

}  // namespace

void RegisterRender(ID3D12Device* device, const RenderCreation& creation) {
  void** const out = creation.out;
  if (creation.hr < 0 || !out || !*out) return;
  if (!HasRenderShape(creation)) return;

  // The game may have asked for any interface; this reference becomes the registry's own.
  ID3D12Resource* resource = nullptr;
  IUnknown* created = static_cast<IUnknown*>(*out);
  if (FAILED(created->QueryInterface(__uuidof(ID3D12Resource), reinterpret_cast<void**>(&resource))) || !resource)
    return;

  ID3D12Resource* evicted = nullptr;
  AcquireSRWLockExclusive(&g_registry_lock);
  if (!g_device.load(std::memory_order_relaxed) && device) {
    ID3D12Device* captured = nullptr;
    device->QueryInterface(__uuidof(ID3D12Device), reinterpret_cast<void**>(&captured));
    if (captured) g_device.store(captured, std::memory_order_release);
  }
  if (g_count == kMaxRenders) {
    evicted = g_resources[0];
    for (int i = 1; i < kMaxRenders; ++i) {
      g_resources[i - 1] = g_resources[i];
      g_ids[i - 1] = g_ids[i];
      g_created[i - 1] = g_created[i];
    }
    g_count = kMaxRenders - 1;
  }
  g_resources[g_count] = resource;
  g_ids[g_count] = ++g_id_counter;
  g_created[g_count] = NowTick();
  ++g_count;
  // Until its release has run, the evicted render still counts the registry's reference: a count
  // that holds it must not pass for the game's.
  int evicting = -1;
  for (int i = 0; evicted && evicting < 0 && i < kEvictingSlots; ++i)
    if (!g_evicting[i]) evicting = i;
  if (evicting >= 0) g_evicting[evicting] = evicted;
  // With every slot taken (more game threads evicting at once than there are slots), under the lock.
  if (evicted && evicting < 0) {
    evicted->Release();
    evicted = nullptr;
  }
  ReleaseSRWLockExclusive(&g_registry_lock);

  // Outside the lock: the last reference may run the runtime's destruction.
  if (evicted) {
    evicted->Release();
    AcquireSRWLockExclusive(&g_registry_lock);
    g_evicting[evicting] = nullptr;
    ReleaseSRWLockExclusive(&g_registry_lock);
  }
}

bool RegistryHoldsReference(ID3D12Resource* resource) {
  if (!resource) return false;
  bool held = false;
  AcquireSRWLockShared(&g_registry_lock);
  for (int i = 0; i < g_count && !held; ++i) held = g_resources[i] == resource;
  for (int i = 0; i < kEvictingSlots && !held; ++i) held = g_evicting[i] == resource;
  ReleaseSRWLockShared(&g_registry_lock);
  return held;
}

RenderId RenderIdOf(ID3D12Resource* resource) {
  RenderId oldest = 0;
  return RenderIdOf(resource, &oldest);
}

RenderId OldestTrackedRenderId() {
  AcquireSRWLockShared(&g_registry_lock);
  // Entries leave only from slot 0, the oldest.
  RenderId oldest = g_count > 0 ? g_ids[0] : g_id_counter + 1;
  ReleaseSRWLockShared(&g_registry_lock);
  return oldest;
}

RenderId RenderIdOf(ID3D12Resource* resource, RenderId* oldest_tracked) {
  *oldest_tracked = 0;
  if (!resource) return 0;
  RenderId id = 0;
  AcquireSRWLockShared(&g_registry_lock);
  // Entries leave only from slot 0, the oldest.
  *oldest_tracked = g_count > 0 ? g_ids[0] : g_id_counter + 1;
  for (int i = 0; i < g_count; ++i) {
    if (g_resources[i] == resource) {
      id = g_ids[i];
      break;
    }
  }
  ReleaseSRWLockShared(&g_registry_lock);
  return id;
}

void SnapshotRenders(RenderSnapshot* out) {
  AcquireSRWLockShared(&g_registry_lock);
  out->count = g_count;
  out->id_counter = g_id_counter;
  for (int i = 0; i < g_count; ++i) {
    int slot = g_count - 1 - i;
    out->items[i] = {g_resources[slot], g_ids[slot], g_created[slot]};
    // Taken under the lock: an eviction cannot drop the last reference before ours exists.
    g_resources[slot]->AddRef();
  }
  ReleaseSRWLockShared(&g_registry_lock);
}

void ReleaseSnapshot(RenderSnapshot* snapshot) {
  for (int i = 0; i < snapshot->count; ++i) {
    if (snapshot->items[i].resource) snapshot->items[i].resource->Release();
    snapshot->items[i].resource = nullptr;
  }
  snapshot->count = 0;
}

int RenderEntries(RenderId (&ids)[kMaxRenders], uint32_t (&created_ticks)[kMaxRenders]) {
  AcquireSRWLockShared(&g_registry_lock);
  int count = g_count;
  for (int i = 0; i < count; ++i) {
    ids[i] = g_ids[i];
    created_ticks[i] = g_created[i];
  }
  ReleaseSRWLockShared(&g_registry_lock);
  return count;
}

ID3D12Resource* RenderResource(RenderId id) {
  if (id == 0) return nullptr;
  ID3D12Resource* found = nullptr;
  AcquireSRWLockShared(&g_registry_lock);
  for (int i = 0; i < g_count; ++i) {
    if (g_ids[i] == id) {
      found = g_resources[i];
      found->AddRef();
      break;
    }
  }
  ReleaseSRWLockShared(&g_registry_lock);
  return found;
}

uint32_t RenderIdCounter() {
  AcquireSRWLockShared(&g_registry_lock);
  uint32_t counter = g_id_counter;
  ReleaseSRWLockShared(&g_registry_lock);
  return counter;
}

ID3D12Device* CapturedDevice() { return g_device.load(std::memory_order_acquire); }

void ResetRenderRegistryForTest() {
  ID3D12Resource* held[kMaxRenders] = {};
  AcquireSRWLockExclusive(&g_registry_lock);
  int count = g_count;
  for (int i = 0; i < count; ++i) {
    held[i] = g_resources[i];
    g_resources[i] = nullptr;
    g_ids[i] = 0;
    g_created[i] = 0;
  }
  g_count = 0;
  g_id_counter = 0;
  ID3D12Device* device = g_device.exchange(nullptr);
  ReleaseSRWLockExclusive(&g_registry_lock);
  for (int i = 0; i < count; ++i) held[i]->Release();
  if (device) device->Release();
}
