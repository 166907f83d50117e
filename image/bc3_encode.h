// Single-pass BC3 (DXT5) block encoding. The output is defined bit for bit: keep files written by
// one build are read by another, so every rounding below is fixed and both routines agree on
// every input.
#pragma once
#include <cstdint>

// Encodes 16 RGBA pixels (row-major, 4 bytes each: red, green, blue, alpha) into one BC3 block.
// Alpha endpoints come from the alpha range; colour endpoints from the bounding box of the
// pixels with alpha of at least 8, its diagonal picked by the signs of two covariance sums and
// inset by a sixteenth; indices are the nearest palette entries (colour weighted 3:6:1), ties to
// the lowest index. Always color0 >= color1 and alpha0 >= alpha1. Writes all 16 bytes, never
// allocates, keeps no state; in and out must not overlap.
void EncodeBc3Block(const uint8_t in[64], uint8_t out[16]);

// The same encoding written step by step in double precision, kept as the definition that
// EncodeBc3Block is tested against.
void EncodeBc3BlockReference(const uint8_t in[64], uint8_t out[16]);
