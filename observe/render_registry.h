#pragma once
// The registry of renders: the large square BC3 textures that hold the wrestler portraits.
// The creation hooks register them; every other subsystem reads them through the routines below.
#include <d3d12.h>

#include <cstdint>

#include "common/module_state.h"

inline constexpr int kMaxRenders = 64;

// One creation as the registry judges it: the caller's description, and what came of it.
struct RenderCreation {
  uint32_t dimension;  // a D3D12_RESOURCE_DIMENSION
  uint64_t width;
  uint32_t height;
  uint16_t mip_levels;
  uint32_t format;  // a DXGI_FORMAT
  HRESULT hr;       // what the saved routine returned
  void** out;       // the caller's out pointer for the new resource, possibly null
};

// Called by the creation hooks after the saved routine returned. Keeps the new resource (*out)
// only when it has render shape: takes one reference, gives it the next RenderId and captures the
// device on the first registration. At 64 entries the oldest is evicted and released.
void RegisterRender(ID3D12Device* device, const RenderCreation& creation);

// Whether the registry holds a reference of the resource: it tracks it, or has evicted it and not
// yet run the release of its reference.
bool RegistryHoldsReference(ID3D12Resource* resource);

// The RenderId of a tracked resource; 0 when it is not tracked.
RenderId RenderIdOf(ID3D12Resource* resource);
// The same, and in the same look the oldest RenderId still tracked: every lower id has left the
// registry (when it is empty, one past the last id handed out; 0 for a null resource, which is
// not looked up).
RenderId RenderIdOf(ID3D12Resource* resource, RenderId* oldest_tracked);

struct RenderItem {
  ID3D12Resource* resource;  // with a reference of the caller's own when returned by SnapshotRenders
  RenderId id;
  uint32_t created_tick;  // raw tick at registration
};

struct RenderSnapshot {
  RenderItem items[kMaxRenders];  // newest first
  int count;
  uint32_t id_counter;  // the last RenderId handed out
};

// Every entry, newest first, each resource with one reference that the caller gives back with
// ReleaseSnapshot.
void SnapshotRenders(RenderSnapshot* out);
void ReleaseSnapshot(RenderSnapshot* snapshot);

// Ids and creation ticks of every entry, oldest first, without references; returns the count.
int RenderEntries(RenderId (&ids)[kMaxRenders], uint32_t (&created_ticks)[kMaxRenders]);

// The resource of a RenderId with a reference for the caller; null when it is not tracked.
ID3D12Resource* RenderResource(RenderId id);

// The oldest RenderId still tracked: every lower id has left the registry (when it is empty, one
// past the last id handed out).
RenderId OldestTrackedRenderId();

// The last RenderId handed out; also the number of renders ever registered.
uint32_t RenderIdCounter();

// The game's device, captured by the first registration; null until then. Never released.
ID3D12Device* CapturedDevice();

// The registry lives for the process; tests start each case from an empty one. Releases every
// reference the registry holds, the captured device's included.
void ResetRenderRegistryForTest();
