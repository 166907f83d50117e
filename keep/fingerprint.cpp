/*
 * Chains the texture's shape and the top level's words into one 64-bit hash: each value is xored
 * in, then multiplied by the prime, modulo 2^64. Row padding is stepped over.
 */
#include "keep/fingerprint.h"

#include <cstring>

namespace {

constexpr uint64_t kPrime = 0x100000001B3ull;
// Not FNV's offset basis: files named by earlier runs depend on this very value.
constexpr uint64_t kSeed = 0x14650FB0739D0383ull;

uint64_t LittleEndianWord(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

Fingerprint ComputeFingerprint(const uint8_t* contents, const TextureLayout& layout) {
  const uint32_t rows = layout.row_counts[0];
  if (rows == 0) return 0;
  uint64_t h = kSeed;
  h = (h ^ layout.width) * kPrime;
  h = (h ^ uint64_t(layout.height)) * kPrime;
  h = (h ^ uint64_t(int64_t(int32_t(layout.format)))) * kPrime;

  const SubresourceFootprint& top = layout.footprints[0];
  // Whole words only: a 20-byte row gives 2, and its last 4 bytes go unread.
  const uint64_t words = layout.row_sizes[0] / 8;
  uint64_t any = 0;
  for (uint32_t r = 0; r < rows; ++r) {
    const uint8_t* row = contents + top.offset + uint64_t(r) * top.row_pitch;
    for (uint64_t w = 0; w < words; ++w) {
      const uint64_t v = LittleEndianWord(row + w * 8);
      h = (h ^ v) * kPrime;
      any |= v;
    }
  }
  if (any == 0) return 0;
  // 0 means none, so a hash that lands on 0 becomes 1.
  return h != 0 ? h : 1;
}
