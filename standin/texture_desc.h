#pragma once
// Descriptions of plain 2D textures and heaps, as the stand-in creates them; the tests and the
// benchmarks create theirs alike.
#include <d3d12.h>

inline D3D12_RESOURCE_DESC Texture2DDesc(UINT64 width, UINT height, UINT16 mips, DXGI_FORMAT format,
                                         D3D12_RESOURCE_FLAGS flags = D3D12_RESOURCE_FLAG_NONE) {
  D3D12_RESOURCE_DESC desc = {};
  desc.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
  desc.Width = width;
  desc.Height = height;
  desc.DepthOrArraySize = 1;
  desc.MipLevels = mips;
  desc.Format = format;
  desc.SampleDesc.Count = 1;
  desc.Layout = D3D12_TEXTURE_LAYOUT_UNKNOWN;
  desc.Flags = flags;
  return desc;
}

inline D3D12_HEAP_PROPERTIES HeapOfType(D3D12_HEAP_TYPE type) {
  D3D12_HEAP_PROPERTIES heap = {};
  heap.Type = type;
  return heap;
}
