/*
 * Lays the mip levels out one after another by carrying a running offset through a single loop,
 * building the result in a local copy that reaches the caller only once complete.
 */
#include "image/texture_layout.h"

#include <cstring>

bool ComputeBc3Layout(uint64_t width, uint32_t height, uint32_t mip_levels, uint32_t format, TextureLayout* out) {
  if (out == nullptr || width < 1 || width > 16384 || height < 1 || height > 16384 || mip_levels < 1 ||
      mip_levels > kMaxSubresources)
    return false;
  TextureLayout t;
  std::memset(&t, 0, sizeof t);
  t.width = width;
  t.height = height;
  t.mip_levels = uint16_t(mip_levels);
  t.format = format;
  t.subresource_count = mip_levels;
  uint64_t offset = 0;
  for (uint32_t i = 0; i < mip_levels; ++i) {
    uint64_t mw = width >> i;
    uint64_t mh = height >> i;
    if (mw < 1) mw = 1;
    if (mh < 1) mh = 1;
    const uint64_t across = (mw + 3) / 4;
    const uint64_t down = (mh + 3) / 4;
    const uint64_t row_size = across * 16;
    // Rounds up to the alignment, which must be a power of two for the mask to work: 400 bytes of
    // blocks become a pitch of 512.
    const uint64_t pitch = (row_size + kRowPitchAlignment - 1) & ~uint64_t(kRowPitchAlignment - 1);
    offset = (offset + kFootprintAlignment - 1) & ~uint64_t(kFootprintAlignment - 1);
    SubresourceFootprint& f = t.footprints[i];
    f.offset = offset;
    f.format = format;
    f.width = uint32_t(across * 4);
    f.height = uint32_t(down * 4);
    f.depth = 1;
    f.row_pitch = uint32_t(pitch);
    t.row_counts[i] = uint32_t(down);
    t.row_sizes[i] = row_size;
    // The last block row counts without its padding, and the final level's value stands: 8 x 8
    // with two levels ends at 512 + 16 = 528.
    t.total_size = offset + (down - 1) * pitch + row_size;
    offset += down * pitch;
  }
  *out = t;
  return true;
}
