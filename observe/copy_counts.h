#pragma once
// The descriptor copies counted for the renders, by render slot and in all, kept so that a hit in
// the copy hooks costs a plain add. A game thread counts into a block of its own, which no other
// thread's add can overlap (an atomic add on a line that every copying thread writes costs more
// than the rest of a hit); the readers sum the blocks. Threads that come while every block is
// owned by a living thread count into the shared block with atomic adds. Counts wrap as unsigned
// and are read as int32_t.
#include <windows.h>
#include <winternl.h>

#include <atomic>
#include <cstdint>

#include "common/module_state.h"

// Game threads that count copies each into a block of their own at once; more count together,
// with atomic adds. A block passes to a new thread once its owner has ended.
inline constexpr int kCopyCountBlocks = 64;

// A render slot's field: the slot + 1, as the view table's words hold it beside a handle, so that
// the copy hooks index with it as it is; 0 = no render, which is never counted.
inline constexpr uint32_t kRenderFields = kRenderSlots + 1;
inline uint32_t RenderFieldOf(uint32_t render_slot) { return render_slot + 1; }

struct alignas(64) CopyCounts {
  std::atomic<uint32_t> of_field[kRenderFields];
  std::atomic<uint32_t> total;
};

// The block of the threads that have none of their own.
extern CopyCounts SharedCopyCounts;
// The TLS index that holds each thread's block; TLS_OUT_OF_INDEXES until a thread's first count.
extern std::atomic<DWORD> CopyCountsIndex;

// A thread's first count, or every one when no TLS index could be had: the thread's block, or the
// shared one. The game's last error is kept.
CopyCounts* ClaimCopyCounts();

// GCC 12 takes the read of gs:[0x30] for an access to an array of no elements.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#endif
// Read from the thread's own TEB, without a call and without touching the last error: the first
// 64 TLS indexes have their slots in it, the later ones in the expansion array it points to (made
// by the thread's first TlsSetValue of such an index).
inline CopyCounts* CopyCountsOfThisThread() {
  constexpr DWORD kTebTlsSlots = sizeof(TEB::TlsSlots) / sizeof(TEB::TlsSlots[0]);
  constexpr DWORD kTlsExpansionSlots = 1024;
  const DWORD index = CopyCountsIndex.load(std::memory_order_relaxed);
  const TEB* teb = reinterpret_cast<const TEB*>(NtCurrentTeb());
  void* counts = nullptr;
  if (index < kTebTlsSlots) {
    counts = teb->TlsSlots[index];
  } else if (index < kTebTlsSlots + kTlsExpansionSlots) {
    if (void* const* expansion = static_cast<void* const*>(teb->TlsExpansionSlots))
      counts = expansion[index - kTebTlsSlots];
  }
  return counts ? static_cast<CopyCounts*>(counts) : ClaimCopyCounts();
}
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

inline bool IsSharedCopyCounts(const CopyCounts* counts) { return counts == &SharedCopyCounts; }

// Only the block's owner adds with a plain load and store; the shared block takes atomic adds.
template <bool kShared>
inline void AddCopies(std::atomic<uint32_t>& count, uint32_t n) {
  if (kShared)
    count.fetch_add(n, std::memory_order_relaxed);
  else
    count.store(count.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

// The sums over every block, read without a lock.
int32_t SumSlotCopies(uint32_t slot);
int32_t SumAllCopies();
// Every count to 0; the blocks keep their owners, so a thread of the test may count on into its own.
void ZeroCopyCountsForTest();
