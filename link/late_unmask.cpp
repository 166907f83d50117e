#include "link/late_unmask.h"

#include <thread>

void LateUnmask::Begin(uint8_t* data, uint64_t most) {
  data_ = data;
  most_ = most < kMaxMessageBytes ? most : kMaxMessageBytes;
  limit_.store(most_, std::memory_order_relaxed);
  frames_.store(0, std::memory_order_relaxed);
  for (uint64_t k = 0; k <= most_ / kLateUnmaskPieceBytes; ++k) piece_[k].done.store(0, std::memory_order_relaxed);
}

bool LateUnmask::AddFrame(uint64_t at, const uint8_t (&mask)[4]) {
  const int32_t n = frames_.load(std::memory_order_relaxed);
  if (n == kLateUnmaskMostFrames || at >= limit_.load(std::memory_order_relaxed)) {
    // Published before any later byte is said to have arrived, so no Settle reaches past it.
    if (at < limit_.load(std::memory_order_relaxed)) limit_.store(at, std::memory_order_release);
    return false;
  }
  frame_[n].at = at;
  for (int i = 0; i < 4; ++i) frame_[n].mask[i] = mask[i];
  frames_.store(n + 1, std::memory_order_release);
  return true;
}

void LateUnmask::Unmask(uint64_t from, uint64_t to) const {
  const int32_t n = frames_.load(std::memory_order_acquire);
  // The first frame that starts after `from`; the one before it holds `from`.
  int32_t lo = 0, hi = n;
  while (lo < hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    if (frame_[mid].at <= from)
      lo = mid + 1;
    else
      hi = mid;
  }
  for (int32_t i = lo - 1; i >= 0 && i < n && from < to; ++i) {
    const uint64_t end = i + 1 < n && frame_[i + 1].at < to ? frame_[i + 1].at : to;
    if (end <= from) continue;  // a frame without payload
    UnmaskPayload(data_ + from, end - from, frame_[i].mask, from - frame_[i].at);
    from = end;
  }
}

bool LateUnmask::Advance(uint64_t piece, uint32_t want, bool try_only) {
  Piece& p = piece_[piece];
  for (;;) {
    if (p.done.load(std::memory_order_acquire) >= want) return true;
    if (!p.busy.exchange(true, std::memory_order_acquire)) {
      const uint32_t done = p.done.load(std::memory_order_relaxed);
      if (done < want) {
        const uint64_t base = piece * kLateUnmaskPieceBytes;
        Unmask(base + done, base + want);
        p.done.store(want, std::memory_order_release);
      }
      p.busy.store(false, std::memory_order_release);
      return true;
    }
    if (try_only) return false;
    // Another thread is unmasking it: a quarter of a megabyte, some tens of microseconds.
    while (p.busy.load(std::memory_order_relaxed)) std::this_thread::yield();
  }
}

void LateUnmask::Settle(uint64_t bytes) {
  const uint64_t limit = limit_.load(std::memory_order_acquire);
  if (bytes > limit) bytes = limit;
  if (bytes == 0) return;
  const uint64_t last = (bytes - 1) / kLateUnmaskPieceBytes;
  const auto want = [&](uint64_t k) {
    return static_cast<uint32_t>(k < last ? kLateUnmaskPieceBytes : bytes - last * kLateUnmaskPieceBytes);
  };
  // The pieces no other thread holds first, then those that were held.
  bool held = false;
  for (uint64_t k = 0; k <= last; ++k)
    if (!Advance(k, want(k), true)) held = true;
  if (held)
    for (uint64_t k = 0; k <= last; ++k) Advance(k, want(k), false);
}
