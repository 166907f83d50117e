#pragma once
// Views onto renders and their on-screen statistics, kept by the descriptor hooks.
#include <d3d12.h>

#include <cstdint>

// Body of the CreateShaderResourceView hook.
void TrackView(ID3D12Device* device, ID3D12Resource* resource,
               const D3D12_SHADER_RESOURCE_VIEW_DESC* desc, D3D12_CPU_DESCRIPTOR_HANDLE dest);
// Counts one copy for each descriptor of the range that holds a view of a render.
void CountViewCopies(uint64_t start, uint32_t count);
