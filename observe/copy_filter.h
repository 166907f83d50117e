#pragma once
// What every descriptor copy reads before anything else: the span of the handles the view table
// holds and its block map. The copy hooks test a range against them inline, so that a range that
// holds no tracked view goes straight on to the runtime's routine, without a frame of the hook's
// own; the view table writes them.
#include <atomic>
#include <cstdint>

#include "common/module_state.h"
#include "observe/handle_divider.h"

// On one line of its own that only a new view or a sweep writes: the span of the handles the
// slots hold (lowest above highest when they hold none) and the increment's divider.
struct alignas(64) CopyFilter {
  std::atomic<uint64_t> lowest{~0ull};
  std::atomic<uint64_t> highest{0};
  // The increment is fixed once the hooks are in, so its divider is made once and kept; a new
  // increment (only tests change it) makes a new one. Two threads that make it at once write the
  // same values.
  std::atomic<uint32_t> divider_increment{0};  // published with release after the two below
  std::atomic<uint32_t> divider_shift{0};
  std::atomic<uint64_t> divider_multiplier{0};
};
extern CopyFilter ViewCopyFilter;

// One bit for each run of kBlockDescriptors consecutive descriptors (by quotient), taken modulo
// kBlockBits: set when a handle of the run may be in a slot. Set before the handle is stored and
// cleared only by a sweep's rebuild (after it, from the handles it kept) and by a reset, so a bit
// is clear only where no slot holds a handle of any run it stands for.
inline constexpr uint32_t kBlockDescriptorsLog2 = 4;
inline constexpr uint32_t kBlockBits = 4096;
inline constexpr uint32_t kBlockWords = kBlockBits / 64;
extern std::atomic<uint64_t> ViewBlockMap[kBlockWords];

// What the look at a copied range found, before any slot is read.
struct CopyLook {
  // A closer look is needed, which the count makes out of line: a range of more runs than one
  // word of the map holds, a handle the divider does not take, a divider not yet made for the
  // increment.
  bool closer;
  // Otherwise bit i is set when the i-th run of the range (counted from its first descriptor's,
  // without clipping the range to the span) has its bit set; 0 when the range holds no tracked
  // view: outside the span, or every run's bit clear.
  uint64_t runs;
  uint64_t first_quotient;  // the first descriptor's handle / the increment, where runs is not 0
};

inline CopyLook LookAtCopy(uint64_t start, uint32_t count) {
  const uint64_t increment = DescriptorIncrement.load(std::memory_order_relaxed);
  const uint64_t bytes = increment * count;
  if (bytes == 0 || start > ViewCopyFilter.highest.load(std::memory_order_relaxed) ||
      start + bytes <= ViewCopyFilter.lowest.load(std::memory_order_relaxed))
    return {false, 0, 0};
  if (ViewCopyFilter.divider_increment.load(std::memory_order_acquire) != increment || (start >> 63))
    return {true, 0, 0};
  const HandleDivider divider = {ViewCopyFilter.divider_multiplier.load(std::memory_order_relaxed),
                                 ViewCopyFilter.divider_shift.load(std::memory_order_relaxed),
                                 static_cast<uint32_t>(increment)};
  const uint64_t q_first = DivideHandle(start, divider);
  const uint64_t first_run = q_first >> kBlockDescriptorsLog2;
  const uint64_t runs = ((q_first + count - 1) >> kBlockDescriptorsLog2) - first_run;  // beyond the first
  if (runs >= 64) return {true, 0, 0};
  // The runs' bits, from the word of the first run and the one after it (modulo the map).
  const uint32_t word = static_cast<uint32_t>(first_run / 64) % kBlockWords;
  const uint32_t bit = static_cast<uint32_t>(first_run % 64);
  const uint64_t low = ViewBlockMap[word].load(std::memory_order_relaxed) >> bit;
  const uint64_t high = ViewBlockMap[(word + 1) % kBlockWords].load(std::memory_order_relaxed);
  // Shifted in two steps, so that a bit of 0 shifts by 64 without a branch.
  const uint64_t window = low | ((high << (63 - bit)) << 1);
  const uint64_t mask = ~0ull >> (63 - runs);
  return {false, window & mask, q_first};
}

// False only when the copy of `count` descriptors from `start` holds no tracked view.
inline bool CopyMayCount(uint64_t start, uint32_t count) {
  const CopyLook look = LookAtCopy(start, count);
  return look.closer || look.runs != 0;
}
