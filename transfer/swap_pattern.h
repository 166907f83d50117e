#pragma once
// The pattern F8 paints: the words SABLE and TINT on stripes inside a border, as flat BC3 blocks.
#include <cstdint>

#include "image/texture_layout.h"

// The pattern as flat BC3 blocks, one colour and alpha per block, on every subresource of the
// layout, into bytes laid out as its footprints say (a mapped upload buffer of its total size).
void PaintTestPattern(uint8_t* bytes, const TextureLayout& layout);

// Whether the point (u, v) of the texture (0 to 1, v downwards) lies on a set pixel of the word
// drawn centred with its top at v = top, in cells of 0.8 / 29 of the texture's side.
bool TextHit(const char* word, double top, double u, double v);
