#include "observe/copy_counts.h"

CopyCounts SharedCopyCounts;
// Written once, under g_counts_lock.
std::atomic<DWORD> CopyCountsIndex{TLS_OUT_OF_INDEXES};

namespace {

CopyCounts g_thread_counts[kCopyCountBlocks];
// Blocks 0 .. g_counts_claimed - 1 have had an owner; published with release once the block's
// owner is written. A block passes to another thread only once its owner has ended, so that one
// thread at a time writes it; what the ended thread counted stays in it.
std::atomic<int32_t> g_counts_claimed{0};
// Guarded by g_counts_lock, taken only by a thread's first copy that reaches a run with a set bit.
SRWLOCK g_counts_lock = SRWLOCK_INIT;
HANDLE g_count_owners[kCopyCountBlocks];  // a handle that is signalled when the owner ends

// Set when TlsAlloc failed: then every thread counts into the shared block.
std::atomic<bool> g_no_counts_index{false};

}  // namespace

// Out of line and rare: a thread's first copy that reaches a run with a set bit.
CopyCounts* ClaimCopyCounts() {
  if (g_no_counts_index.load(std::memory_order_relaxed)) return &SharedCopyCounts;
  const DWORD error = GetLastError();
  HANDLE self = nullptr;
  DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, SYNCHRONIZE, FALSE, 0);
  AcquireSRWLockExclusive(&g_counts_lock);
  DWORD index = CopyCountsIndex.load(std::memory_order_relaxed);
  if (index == TLS_OUT_OF_INDEXES) {
    index = TlsAlloc();
    if (index == TLS_OUT_OF_INDEXES)
      g_no_counts_index.store(true, std::memory_order_relaxed);
    else
      CopyCountsIndex.store(index, std::memory_order_release);
  }
  // A thread whose end cannot be seen would keep its block for good: it counts with the atomic
  // adds, as do the threads that find every block owned by a living thread.
  CopyCounts* counts = &SharedCopyCounts;
  const int32_t claimed = g_counts_claimed.load(std::memory_order_relaxed);
  if (index != TLS_OUT_OF_INDEXES && self) {
    if (claimed < kCopyCountBlocks) {
      g_count_owners[claimed] = self;
      counts = &g_thread_counts[claimed];
      g_counts_claimed.store(claimed + 1, std::memory_order_release);
      self = nullptr;
    }
    for (int32_t b = 0; self && b < claimed; ++b) {
      if (WaitForSingleObject(g_count_owners[b], 0) != WAIT_OBJECT_0) continue;
      // The ended owner's adds are seen before this thread's first one.
      std::atomic_thread_fence(std::memory_order_acquire);
      CloseHandle(g_count_owners[b]);
      g_count_owners[b] = self;
      counts = &g_thread_counts[b];
      self = nullptr;
    }
  }
  ReleaseSRWLockExclusive(&g_counts_lock);
  if (self) CloseHandle(self);
  if (index != TLS_OUT_OF_INDEXES) TlsSetValue(index, counts);
  SetLastError(error);
  return counts;
}

namespace {

template <typename Of>
int32_t SumCopies(Of of) {
  uint32_t sum = of(SharedCopyCounts).load(std::memory_order_relaxed);
  const int32_t claimed = g_counts_claimed.load(std::memory_order_acquire);
  for (int32_t b = 0; b < claimed; ++b) sum += of(g_thread_counts[b]).load(std::memory_order_relaxed);
  return static_cast<int32_t>(sum);
}

void Zero(CopyCounts& counts) {
  for (std::atomic<uint32_t>& count : counts.of_field) count.store(0);
  counts.total.store(0);
}

}  // namespace

int32_t SumSlotCopies(uint32_t slot) {
  return SumCopies([slot](CopyCounts& c) -> std::atomic<uint32_t>& { return c.of_field[RenderFieldOf(slot)]; });
}

int32_t SumAllCopies() {
  return SumCopies([](CopyCounts& c) -> std::atomic<uint32_t>& { return c.total; });
}

void ZeroCopyCountsForTest() {
  for (CopyCounts& counts : g_thread_counts) Zero(counts);
  Zero(SharedCopyCounts);
}
