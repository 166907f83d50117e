#pragma once
// Views onto renders and their on-screen statistics, kept by the descriptor hooks.
#include <d3d12.h>

#include <cstdint>

// Body of the CreateShaderResourceView hook.
void TrackView(ID3D12Device* device, ID3D12Resource* resource, const D3D12_SHADER_RESOURCE_VIEW_DESC* desc,
               D3D12_CPU_DESCRIPTOR_HANDLE dest);
// Bodies of the two descriptor-copy hooks: only CBV/SRV/UAV copies are counted.
void ObserveCopyDescriptorsSimple(UINT count, D3D12_CPU_DESCRIPTOR_HANDLE src, D3D12_DESCRIPTOR_HEAP_TYPE type);
void ObserveCopyDescriptors(UINT src_range_count, const D3D12_CPU_DESCRIPTOR_HANDLE* src_starts, const UINT* src_sizes,
                            D3D12_DESCRIPTOR_HEAP_TYPE type);
// Counts one copy for each descriptor of the range that holds a view of a render.
void CountViewCopies(uint64_t start, uint32_t count);
// The same, for a range whose look (LookAtCopy) found the runs `runs` with their bits set, its
// first descriptor at quotient first_quotient: the copy hooks look before the runtime's call
// and count after it, without looking again.
void CountCopyRuns(uint64_t start, uint32_t count, uint64_t first_quotient, uint64_t runs);

#include "common/module_state.h"

inline constexpr int kViewSlots = 4096;

// handle / DescriptorIncrement (by 32 while it is 0), exact, without a division instruction.
uint64_t DescriptorQuotient(uint64_t handle);
// The slot a descriptor handle hashes to, before probing.
uint32_t ViewSlotOf(uint64_t handle);

// What the copy hooks noted for one render, one entry per render slot (RenderSlotOf): renders
// whose ids differ by a multiple of kRenderSlots share one.
struct RenderScreenStats {
  uint32_t last_drawn_tick;       // 0 = never drawn
  uint32_t on_screen_since_tick;  // first copy of the current unbroken run
  int32_t copy_count;
};
// Read without a lock: each field is whole, but the three may come from different moments.
RenderScreenStats ScreenStatsOf(RenderId id);
int32_t TotalViewCopies();
// Number of view slots that hold a handle. A slot whose view counts for no render the registry
// still has is taken again by a view at another handle without a change of this count, and
// emptied by a sweep.
int32_t TrackedViewCount();
// Empties every slot whose view counts for no render the registry still has (no render now, or
// an evicted one), so that lookups of descriptors that hold no render view end at an empty slot
// soon; the handles kept are placed anew, none farther from its hash slot than before. Run by the
// worker; returns the number of slots emptied. Returns 0 without the view lock when no render has
// left the registry and no view has been pointed away from its render since the last sweep.
int SweepViewTable();
// True once, when a view of a render found no slot since the table became full; the worker logs
// it (the game's threads write no file).
bool TakeViewTableFullNotice();

// The table and the statistics live for the process; tests start each case from empty ones.
void ResetViewTableForTest();
// The writers' lock, so that a test can hold it and see who waits for it.
SRWLOCK* ViewLockForTest();
