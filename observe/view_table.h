#pragma once
// Views onto renders and their on-screen statistics, kept by the descriptor hooks.
#include <d3d12.h>

#include <cstdint>

// Body of the CreateShaderResourceView hook.
void TrackView(ID3D12Device* device, ID3D12Resource* resource,
               const D3D12_SHADER_RESOURCE_VIEW_DESC* desc, D3D12_CPU_DESCRIPTOR_HANDLE dest);
// Bodies of the two descriptor-copy hooks: only CBV/SRV/UAV copies are counted.
void ObserveCopyDescriptorsSimple(UINT count, D3D12_CPU_DESCRIPTOR_HANDLE src, D3D12_DESCRIPTOR_HEAP_TYPE type);
void ObserveCopyDescriptors(UINT src_range_count, const D3D12_CPU_DESCRIPTOR_HANDLE* src_starts,
                            const UINT* src_sizes, D3D12_DESCRIPTOR_HEAP_TYPE type);
// Counts one copy for each descriptor of the range that holds a view of a render.
void CountViewCopies(uint64_t start, uint32_t count);
