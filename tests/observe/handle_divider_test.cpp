// The copy hooks' division of handles by the increment, against the division instruction: every
// increment up to 130 and a few large ones, at the edges where a multiplier one too small or a
// shift one too short first goes wrong (multiples of the increment and their neighbours, near
// 2^63 and past it) and at pseudo-random handles across the whole range.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "observe/handle_divider.h"

namespace {

std::vector<uint32_t> Increments() {
  std::vector<uint32_t> d;
  for (uint32_t i = 1; i <= 130; ++i) d.push_back(i);
  for (uint32_t i : {1000u, 4096u, 65535u, 65537u, 3u << 20, 0x7FFFFFFFu, 0x80000000u, 0x80000001u, 0xFFFFFFFFu})
    d.push_back(i);
  return d;
}

std::vector<uint64_t> Handles(uint32_t d) {
  const uint64_t top = uint64_t{1} << 63;
  std::vector<uint64_t> n = {0, 1, top - 1, top, top + 1, ~uint64_t{0}};
  for (uint64_t k : {uint64_t{1}, uint64_t{2}, uint64_t{1} << 20, (top - 1) / d, (top - 1) / d - 1, ~uint64_t{0} / d})
    for (int64_t off : {-1, 0, 1}) n.push_back(k * d + uint64_t(off));
  uint64_t x = 0x9E3779B97F4A7C15ull ^ d;
  for (int i = 0; i < 2000; ++i) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    n.push_back(x >> (i % 48));  // small handles as well as large
  }
  return n;
}

TEST(HandleDivider, EqualsDivisionForEveryIncrementAtTheEdgesAndAcrossTheRange) {
  for (uint32_t d : Increments()) {
    const HandleDivider divider = MakeHandleDivider(d);
    int wrong = 0;
    for (uint64_t n : Handles(d)) {
      if (DivideHandle(n, divider) == n / d) continue;
      if (++wrong <= 3) ADD_FAILURE() << n << " / " << d << ": " << DivideHandle(n, divider) << ", not " << n / d;
    }
    EXPECT_EQ(wrong, 0) << "increment " << d;
  }
}

}  // namespace
