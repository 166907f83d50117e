#pragma once
// What mingw-w64's d3d12.h lacks of the newer device interfaces, declared from the published
// D3D12 documentation. Only what the hooks' signatures need: the hooks read nothing of these
// types but the leading fields that D3D12_RESOURCE_DESC1 shares with D3D12_RESOURCE_DESC.
#include <d3d12.h>

#ifndef __ID3D12Device4_INTERFACE_DEFINED__
struct ID3D12ProtectedResourceSession;
#endif

#ifndef __ID3D12Device8_INTERFACE_DEFINED__
struct D3D12_MIP_REGION {
  UINT Width;
  UINT Height;
  UINT Depth;
};
struct D3D12_RESOURCE_DESC1 {
  D3D12_RESOURCE_DIMENSION Dimension;
  UINT64 Alignment;
  UINT64 Width;
  UINT Height;
  UINT16 DepthOrArraySize;
  UINT16 MipLevels;
  DXGI_FORMAT Format;
  DXGI_SAMPLE_DESC SampleDesc;
  D3D12_TEXTURE_LAYOUT Layout;
  D3D12_RESOURCE_FLAGS Flags;
  D3D12_MIP_REGION SamplerFeedbackMipRegion;
};
#endif

#ifndef __ID3D12Device10_INTERFACE_DEFINED__
typedef INT D3D12_BARRIER_LAYOUT;
#endif

// Interface ids of the newer devices the hooks query for.
inline constexpr GUID kIID_ID3D12Device4 = {
    0xe865df17, 0xa9ee, 0x46f9, {0xa4, 0x63, 0x30, 0x98, 0x31, 0x5a, 0xa2, 0xe5}};
inline constexpr GUID kIID_ID3D12Device8 = {
    0x9218e6bb, 0xf944, 0x4f7e, {0xa7, 0x5c, 0xb1, 0xb2, 0xc7, 0xb7, 0x01, 0xf3}};
inline constexpr GUID kIID_ID3D12Device10 = {
    0x517f8718, 0xaa66, 0x49f9, {0xb0, 0x2b, 0xa7, 0xab, 0x89, 0xc0, 0x60, 0x31}};
