// Helpers shared by both mip chain routines, so that they accept the same layouts and read the
// level sizes the same way.
#pragma once
#include <cstdint>

#include "image/texture_layout.h"

// Mip level sizes as the chain reads them: the description's size shifted right by the level,
// taken as a signed 32-bit value, at least 1.
int32_t MipLevelWidth(const TextureLayout& layout, uint32_t level);
int32_t MipLevelHeight(const TextureLayout& layout, uint32_t level);

// Blocks across and block rows the chain writes for subresource i.
uint32_t MipBlocksAcross(const TextureLayout& layout, uint32_t i);
uint32_t MipBlockRows(const TextureLayout& layout, uint32_t i);

// Zeroes every byte of contents (total_size bytes) that no block the chain writes covers: row
// padding, the gaps between subresources, the end. Contents used before then hold the same bytes
// as zeroed ones once the chain has run, without a pass over the whole block. Only for a usable
// layout.
void ZeroOutsideBlocks(uint8_t* contents, const TextureLayout& layout);

// True when every block the chain writes lies inside total_size and no two block rows share a
// byte; a layout from the device always passes. Anything else is refused rather than written.
bool MipChainLayoutUsable(const TextureLayout& layout);
