// Placeholder bodies until the observation is built.
#include "observe/texture_log.h"
#include "observe/view_table.h"
#include "entry/probe_log.h"

// Defines the same functions as texture_log.cpp and view_table.cpp, so a program can link only one
// set. Creations, views and copies go unrecorded here; only marks and summaries reach the probe
// log.
void ObserveCreation(uint8_t, ID3D12Device*, const D3D12_RESOURCE_DESC*, const D3D12_HEAP_PROPERTIES*,
                     HRESULT, void**, void*) {}
void DrainTexQueue() {}
void PlaceMark(int mark_number) {
  ProbeLog("==================== MARK %d ====================", mark_number);
}
// The count is a constant 0 because no creation is counted here, so no shape lines follow.
void PrintShapeSummary() { ProbeLog("---- SUMMARY since last mark: %d distinct texture shapes ----", 0); }
void TrackView(ID3D12Device*, ID3D12Resource*, const D3D12_SHADER_RESOURCE_VIEW_DESC*,
               D3D12_CPU_DESCRIPTOR_HANDLE) {}
void CountViewCopies(uint64_t, uint32_t) {}
void ObserveCopyDescriptorsSimple(UINT, D3D12_CPU_DESCRIPTOR_HANDLE, D3D12_DESCRIPTOR_HEAP_TYPE) {}
void ObserveCopyDescriptors(UINT, const D3D12_CPU_DESCRIPTOR_HANDLE*, const UINT*, D3D12_DESCRIPTOR_HEAP_TYPE) {}
