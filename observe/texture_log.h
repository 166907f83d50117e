#pragma once
// Texture-creation log and shape summary. The creation hooks queue records on the game's threads;
// the worker thread drains them into the probe log.
#include <d3d12.h>

#include <cstdint>

// The observation half of the eight creation hooks, run after the saved routine returned hr.
// kind: the hook's saved-routine index (0 to 7). desc: the caller's description (only the fields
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
