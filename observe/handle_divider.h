#pragma once
// Division of descriptor handles by the device's increment without a division instruction: the
// copy hooks divide on every call, and a division costs more than the rest of a miss.
//
// A power of two 2^t: a shift by t. Any other d, with 2^(l-1) < d < 2^l: the multiplier
// m = floor(2^k / d) + 1 with k = 63 + l, and q = floor(n × m / 2^k). Exact for every n < 2^63:
// with e = m × d − 2^k, 0 < e <= d, n × m / 2^k = n / d + n × e / (d × 2^k); writing n = q d + r
// (r <= d − 1), the floor stays q while r + n × e / 2^k < d, which holds since n × e < 2^63 × 2^l
// = 2^k. And m < 2^64 since d > 2^(l-1). Handles of 2^63 and above (no user-mode address is
// one) are divided.
#include <cstdint>

struct HandleDivider {
  uint64_t multiplier;  // 0 for a power of two
  uint32_t shift;       // t, or k − 64 (k >= 65 since d >= 3)
  uint32_t increment;
};

// d >= 1.
inline HandleDivider MakeHandleDivider(uint32_t d) {
  uint32_t l = 0;
  while (l < 32 && (uint64_t{1} << l) < d) ++l;
  if ((d & (d - 1)) == 0) return {0, l, d};
  const uint32_t k = 63 + l;
  const unsigned __int128 m = ((static_cast<unsigned __int128>(1) << k) / d) + 1;
  return {static_cast<uint64_t>(m), k - 64, d};
}

inline uint64_t DivideHandle(uint64_t n, const HandleDivider& divider) {
  if (divider.multiplier == 0) return n >> divider.shift;
  if (n >> 63) return n / divider.increment;
  return static_cast<uint64_t>((static_cast<unsigned __int128>(n) * divider.multiplier) >> 64) >> divider.shift;
}
