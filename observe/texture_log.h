#pragma once
// Texture-creation log and shape summary. The creation hooks queue records on the game's threads;
// the worker thread drains them into the probe log.
#include <d3d12.h>

#include <cstdint>

#include "common/hook_slot.h"

// The observation half of the eight creation hooks, run after the saved routine returned hr.
// kind: the hook's HookSlot (below kCreationKindCount). desc: the caller's description (only the fields
// that D3D12_RESOURCE_DESC1 shares with D3D12_RESOURCE_DESC are read), possibly null.
// heap: the heap properties of a committed creation, null for placed and reserved ones.
// out: the caller's out pointer for the new resource, possibly null. caller: the hook's return address.
void ObserveCreation(uint8_t kind, ID3D12Device* device, const D3D12_RESOURCE_DESC* desc,
                     const D3D12_HEAP_PROPERTIES* heap, HRESULT hr, void** out, void* caller);

// Worker thread only: writes every waiting record to the log, counts shapes, reports drops, flushes.
void DrainTexQueue();
// Empties the shape summary and logs the mark line.
void PlaceMark(int mark_number);
// Logs the distinct shapes since the last mark.
void PrintShapeSummary();

inline constexpr uint32_t kTexQueueSlots = 65536;
inline constexpr int kMaxShapes = 512;
// Smaller textures, and what is not 2D, are left out of the log.
inline constexpr uint32_t kLoggedTextureMinSide = 256;

// One creation as the log records it: the caller's description, and what came of it.
struct TexCreation {
  uint8_t kind;        // the hook's HookSlot (below kCreationKindCount)
  uint32_t dimension;  // a D3D12_RESOURCE_DIMENSION
  uint64_t width;
  uint32_t height;
  uint16_t depth_or_array;
  uint16_t mip_levels;
  uint32_t format;    // a DXGI_FORMAT
  uint32_t flags;     // D3D12_RESOURCE_FLAGS
  int32_t heap_type;  // a D3D12_HEAP_TYPE; -1 where the creation passes no heap properties
  HRESULT hr;
  void* resource;  // the new resource, or null; printed only, no reference is held
  void* caller;    // the hook's return address
};

// Queues one creation for the log when it is a 2D texture of at least kLoggedTextureMinSide on
// each side; a full queue drops it and counts the drop. Game threads: one short exclusive lock, no allocation.
void QueueTexRecord(const TexCreation& creation);

// Short name of a DXGI_FORMAT number; null for formats without one (logged as "fmt%u").
const char* FormatName(uint32_t format);

// The queue and the shape summary live for the process; tests start each case from empty ones.
void ResetTexLogForTest();
