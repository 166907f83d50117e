#pragma once
// The content fingerprint that names keep files and recognises the game's own textures. Keep files
// of earlier runs are found only if this stays the same bit for bit: never change the computation.
#include <cstdint>

#include "image/texture_layout.h"

using Fingerprint = uint64_t;  // 0 = none: never saved, listed or forgotten

// From the layout's width, height and format and the whole 64-bit words of each row of
// subresource 0, which must lie in contents at the layout's offsets. 0 when the top level has no
// rows or every word read is zero.
Fingerprint ComputeFingerprint(const uint8_t* contents, const TextureLayout& layout);
