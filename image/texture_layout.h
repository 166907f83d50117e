// A texture's copyable footprints, as Direct3D 12's GetCopyableFootprints reports them, in a
// form free of platform headers. The module fills it from the device; ComputeBc3Layout
// reproduces it for BC3 2D textures so that code without a device gets the same contents form.
#pragma once
#include <cstdint>

struct SubresourceFootprint {
  uint64_t offset;  // bytes from the start of the contents; a multiple of 512
  uint32_t format;
  uint32_t width;   // texels, rounded up to whole 4 x 4 blocks
  uint32_t height;  // texels, rounded up to whole 4 x 4 blocks
  uint32_t depth;
  uint32_t row_pitch;  // bytes from one block row to the next; a multiple of 256
};

// The subresources a layout holds: the mip levels of one array slice (a side of at most 16384
// has at most 15).
constexpr uint32_t kMaxSubresources = 16;

struct TextureLayout {
  uint64_t width;
  uint32_t height;
  uint16_t mip_levels;
  uint32_t format;
  uint32_t subresource_count;  // at most kMaxSubresources
  SubresourceFootprint footprints[kMaxSubresources];
  uint32_t row_counts[kMaxSubresources];  // block rows
  uint64_t row_sizes[kMaxSubresources];   // bytes of blocks in one block row
  uint64_t total_size;
};

// D3D12_TEXTURE_DATA_PITCH_ALIGNMENT and D3D12_TEXTURE_DATA_PLACEMENT_ALIGNMENT: a footprint's
// row pitch and offset are multiples of these.
constexpr uint32_t kRowPitchAlignment = 256;
constexpr uint32_t kFootprintAlignment = 512;

// DXGI_FORMAT_BC3_UNORM and DXGI_FORMAT_BC3_UNORM_SRGB; the encoder treats both alike.
constexpr uint32_t kFormatBc3Unorm = 77;
constexpr uint32_t kFormatBc3UnormSrgb = 78;

// Fills *out for a 2D BC3 texture of width x height with mip_levels levels (1 to kMaxSubresources, each side
// 1 to 16384). Returns false, leaving *out untouched, for arguments outside those ranges.
bool ComputeBc3Layout(uint64_t width, uint32_t height, uint32_t mip_levels, uint32_t format, TextureLayout* out);
