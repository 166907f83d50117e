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

// The encoders a put may ask for: the exact one above, which keep files and tests pin byte for
// byte, and a slower one that fits each block more closely.
enum class Bc3Quality { kExact, kBest };

// The best-quality encoding: colour endpoints from the block's principal axis refined by least
// squares and single steps in the 5:6:5 grid, alpha from both palettes each refined the same
// way; every error as the decoder shows it, every pixel's colour weighed alike (also where it is
// nearly transparent). Always color0 > color1 or both alike with every index 0. Deterministic;
// no state, no allocation.
void EncodeBc3BlockBest(const uint8_t in[64], uint8_t out[16]);

using Bc3BlockEncoder = void (*)(const uint8_t in[64], uint8_t out[16]);
inline Bc3BlockEncoder Bc3EncoderFor(Bc3Quality quality) {
  return quality == Bc3Quality::kBest ? EncodeBc3BlockBest : EncodeBc3Block;
}
