/*
 * Derives level and block sizes from a layout, judges whether its blocks can be written, and
 * clears the bytes they leave uncovered. Level sizes come from the texture's own dimensions, block
 * counts from the footprints. The check and the zeroing share those counts, and the check has to
 * pass first, because the zeroing has no bounds tests of its own.
 */
#include "image/mip_chain_layout.h"

#include <algorithm>
#include <cstring>

int32_t MipLevelWidth(const TextureLayout& layout, uint32_t level) {
  // Shifting a 64-bit width by 64 or more is undefined, hence the guard; the 32-bit height has its
  // limit at 32.
  const int32_t v = level < 64 ? int32_t(uint32_t(layout.width >> level)) : 0;
  return v < 1 ? 1 : v;
}

int32_t MipLevelHeight(const TextureLayout& layout, uint32_t level) {
  const int32_t v = level < 32 ? int32_t(layout.height >> level) : 0;
  return v < 1 ? 1 : v;
}

uint32_t MipBlocksAcross(const TextureLayout& layout, uint32_t i) {
  return uint32_t((uint64_t(layout.footprints[i].width) + 3) / 4);
}

uint32_t MipBlockRows(const TextureLayout& layout, uint32_t i) {
  const uint32_t down = uint32_t((uint64_t(layout.footprints[i].height) + 3) / 4);
  return down < layout.row_counts[i] ? down : layout.row_counts[i];
}

void ZeroOutsideBlocks(uint8_t* contents, const TextureLayout& layout) {
  // The subresources in the order they lie; a usable layout gives no two of them a shared byte.
  uint32_t order[kMaxSubresources];
  const uint32_t n = layout.subresource_count;
  for (uint32_t i = 0; i < n; ++i) order[i] = i;
  std::sort(order, order + n,
            [&](uint32_t a, uint32_t b) { return layout.footprints[a].offset < layout.footprints[b].offset; });
  uint64_t zeroed_to = 0;  // every byte before it is zero or a block's
  for (uint32_t k = 0; k < n; ++k) {
    const uint32_t i = order[k];
    const uint64_t row_bytes = uint64_t(16) * MipBlocksAcross(layout, i);
    const uint32_t rows = MipBlockRows(layout, i);
    if (row_bytes == 0 || rows == 0) continue;
    for (uint32_t j = 0; j < rows; ++j) {
      const uint64_t row = layout.footprints[i].offset + uint64_t(j) * layout.footprints[i].row_pitch;
      // Sorted, disjoint block rows keep row at or above zeroed_to; otherwise this unsigned
      // difference would wrap to a huge length.
      std::memset(contents + zeroed_to, 0, size_t(row - zeroed_to));
      zeroed_to = row + row_bytes;
    }
  }
  std::memset(contents + zeroed_to, 0, size_t(layout.total_size - zeroed_to));
}

bool MipChainLayoutUsable(const TextureLayout& layout) {
  if (layout.subresource_count > kMaxSubresources) return false;
  uint64_t begin[kMaxSubresources], end[kMaxSubresources];
  for (uint32_t i = 0; i < layout.subresource_count; ++i) {
    const uint64_t across = MipBlocksAcross(layout, i);
    const uint64_t rows = MipBlockRows(layout, i);
    const uint64_t pitch = layout.footprints[i].row_pitch;
    begin[i] = end[i] = layout.footprints[i].offset;
    if (across == 0 || rows == 0) continue;
    // With a single block row the pitch is never stepped over, so any value passes.
    if (rows > 1 && pitch < 16 * across) return false;
    if (begin[i] > layout.total_size) return false;
    const uint64_t span = (rows - 1) * pitch + 16 * across;
    // Comparing with the space left, after offset is known to be within the total, avoids a sum
    // that could overflow.
    if (span > layout.total_size - begin[i]) return false;
    end[i] = begin[i] + span;
    // Ranges are half-open, so touching ones pass, and subresources without blocks are ignored as
    // empty.
    for (uint32_t k = 0; k < i; ++k)
      if (begin[k] < end[k] && begin[i] < end[k] && begin[k] < end[i]) return false;
  }
  return true;
}
