#include "observe/view_table.h"

#include <atomic>

#include "common/compiler.h"
#include "common/seams.h"
#include "observe/copy_counts.h"
#include "observe/copy_filter.h"
#include "observe/handle_divider.h"
#include "observe/render_registry.h"

// Written under the view lock; the copy hooks read them without it. A copied range whose bits are
// all clear holds no tracked view and is passed on without a probe.
CopyFilter ViewCopyFilter;
std::atomic<uint64_t> ViewBlockMap[kBlockWords];

namespace {

// A copy run survives gaps of up to this many milliseconds.
constexpr uint32_t kOnScreenGapMs = 700;
// CountViewCopies gives up on a lookup after this many slots, so a handle stored farther from
// its hash slot is never found by a copy.
constexpr int kCopyProbeLimit = 16;
// The handles are divided by this while the hooks have not read the device's increment.
constexpr uint32_t kIncrementBeforeHooks = 32;
// The slot hash's multiplier: (quotient × 2481) mod 4096, so neighbouring descriptors land 2481
// slots apart.
constexpr uint32_t kSlotMultiplier = 0xFFFFF9B1u;
constexpr uint32_t kSlotMask = kViewSlots - 1;
// Where a slot's word lies: slot s at (s × 3921) mod 4096, the multiplier's inverse, so that the
// slots of consecutive quotients lie side by side and a copy reads its range's words in a row:
// the word of quotient q's hash slot lies at q mod 4096.
constexpr uint32_t kSlotPlaceMultiplier = 3921;
static_assert(((kSlotMultiplier * kSlotPlaceMultiplier) & kSlotMask) == 1, "the multiplier's inverse");

// What a copy reads of a slot, in one word, so that one load gives a handle and its render
// together: the handle shifted up by kRenderFieldBits, below it its render's field (0 = the
// descriptor holds no render view now). 0 = an empty slot (handle 0 is never stored). Handles of
// kHandleLimit and above do not fit and are not tracked: no user-mode address is one.
constexpr uint32_t kRenderFieldBits = 11;
static_assert(kRenderFields <= (1u << kRenderFieldBits), "a render field fits below the handle");
constexpr uint64_t kRenderFieldMask = (uint64_t{1} << kRenderFieldBits) - 1;
constexpr uint64_t kHandleLimit = uint64_t{1} << (64 - kRenderFieldBits);

inline uint64_t SlotWord(uint64_t handle, RenderId r) {
  return handle << kRenderFieldBits | (r == 0 ? 0 : RenderFieldOf(RenderSlotOf(r)));
}
inline uint64_t HandleOfWord(uint64_t word) { return word >> kRenderFieldBits; }

// Taken exclusively by TrackView on the game's threads, never with the registry lock held;
// the copy hooks read the slots, bounds and count below without it.
SRWLOCK g_view_lock = SRWLOCK_INIT;
std::atomic<uint64_t> g_words[kViewSlots];  // by place (PlaceOfSlot)
// The whole RenderId of each slot's view, for the writers alone (under the view lock): whether
// the slot may be taken again, and what a sweep keeps.
RenderId g_renders[kViewSlots];
std::atomic<int32_t> g_tracked{0};
// 0 = the table has had room; 1 = a view found it full and the notice waits; 2 = the notice
// was taken. It is given once for the process.
std::atomic<int32_t> g_full_notice{0};

// What the last sweep saw: the oldest tracked RenderId (0 = no sweep yet), and whether a view
// has been pointed away from its render since (set under the view lock).
std::atomic<RenderId> g_swept_oldest{0};
std::atomic<bool> g_views_cleared{false};

// No lock: written by any game thread in CountViewCopies, read by the pick. By render field, as
// the copy counts.
std::atomic<uint32_t> g_last_drawn[kRenderFields];
std::atomic<uint32_t> g_since[kRenderFields];

// Once for each new increment, so out of the copy hooks' way.
ST_NOINLINE HandleDivider RenewDivider(uint32_t increment) {
  HandleDivider made = MakeHandleDivider(increment);
  ViewCopyFilter.divider_multiplier.store(made.multiplier, std::memory_order_relaxed);
  ViewCopyFilter.divider_shift.store(made.shift, std::memory_order_relaxed);
  ViewCopyFilter.divider_increment.store(increment, std::memory_order_release);
  return made;
}

inline HandleDivider CurrentDivider() {
  uint32_t increment = DescriptorIncrement.load(std::memory_order_relaxed);
  if (increment == 0) increment = kIncrementBeforeHooks;
  if (ViewCopyFilter.divider_increment.load(std::memory_order_acquire) != increment) return RenewDivider(increment);
  return {ViewCopyFilter.divider_multiplier.load(std::memory_order_relaxed),
          ViewCopyFilter.divider_shift.load(std::memory_order_relaxed), increment};
}

inline uint32_t SlotOfQuotient(uint64_t quotient) {
  return (static_cast<uint32_t>(quotient) * kSlotMultiplier) & kSlotMask;
}

inline uint32_t PlaceOfSlot(uint32_t slot) { return (slot * kSlotPlaceMultiplier) & kSlotMask; }
inline std::atomic<uint64_t>& WordOf(uint32_t slot) { return g_words[PlaceOfSlot(slot)]; }

inline uint32_t BlockOfQuotient(uint64_t quotient) {
  return static_cast<uint32_t>(quotient >> kBlockDescriptorsLog2) & (kBlockBits - 1);
}

inline bool BlockMayHoldViews(uint32_t block) {
  return (ViewBlockMap[block / 64].load(std::memory_order_relaxed) >> (block % 64)) & 1;
}

// Under the view lock, before the handle is stored.
void MarkBlock(uint64_t handle) {
  const uint32_t block = BlockOfQuotient(DivideHandle(handle, CurrentDivider()));
  std::atomic<uint64_t>& word = ViewBlockMap[block / 64];
  const uint64_t bit = uint64_t{1} << (block % 64);
  const uint64_t held = word.load(std::memory_order_relaxed);
  if (!(held & bit)) word.store(held | bit, std::memory_order_relaxed);
}

// k: the render field of a view found by a copy, whose render is drawn at `now` but was last
// noted at another tick. Two threads may both decide a run starts; the later store wins by a few
// ms at most.
ST_NOINLINE void NoteDrawn(uint64_t k, uint32_t now) {
  const uint32_t last = g_last_drawn[k].load(std::memory_order_relaxed);
  if (last == 0 || now - last > kOnScreenGapMs) g_since[k].store(now, std::memory_order_relaxed);
  g_last_drawn[k].store(now, std::memory_order_relaxed);
}

// A slot may be taken again for another handle when the view it holds counts for no render the
// registry still has.
bool Reusable(uint32_t slot, RenderId oldest_tracked) {
  RenderId r = g_renders[slot];
  return r == 0 || r < oldest_tracked;
}

// Under the view lock. The copy hooks read the slot's word without it, whole: the old handle with
// its render or the new one with its own.
void Rewrite(uint32_t slot, uint64_t handle, RenderId r) {
  g_renders[slot] = r;
  WordOf(slot).store(SlotWord(handle, r), std::memory_order_release);
}

uint64_t HandleIn(uint32_t slot) { return HandleOfWord(WordOf(slot).load(std::memory_order_relaxed)); }

// The handles a sweep keeps, while it rebuilds the table; used only under the view lock.
struct KeptView {
  uint64_t handle;
  RenderId render;
};
KeptView g_kept[kViewSlots];

// Under the view lock, before the handle is stored, as the block's bit.
void Widen(uint64_t handle) {
  if (handle < ViewCopyFilter.lowest.load(std::memory_order_relaxed))
    ViewCopyFilter.lowest.store(handle, std::memory_order_relaxed);
  if (handle > ViewCopyFilter.highest.load(std::memory_order_relaxed))
    ViewCopyFilter.highest.store(handle, std::memory_order_relaxed);
}

// Under the view lock, after a slot's render was written: a view of no render, or of one that left
// the registry while the view was made, is for the next sweep to empty.
void NoteWritten(RenderId r) {
  if (r == 0 || r < g_swept_oldest.load(std::memory_order_relaxed))
    g_views_cleared.store(true, std::memory_order_relaxed);
}

// For each slot, the number of handles whose run from their hash slot goes on past it, as
// differences; used only under the view lock, when the table is full.
int32_t g_runs_on[kViewSlots + 1];

// Under the view lock: the slot after one that no handle's run from its hash slot passes on from.
// An empty slot is one. A full table has one too, the slot filled last (while it was empty no run
// went past it, and the run of the handle that filled it ends there), unless a handle given a
// slot free to take again has run past it since; then slot 0.
uint32_t SweepStart() {
  for (uint32_t i = 0; i < kViewSlots; ++i)
    if (WordOf(i).load(std::memory_order_relaxed) == 0) return (i + 1) & kSlotMask;
  for (int32_t& n : g_runs_on) n = 0;
  for (uint32_t p = 0; p < kViewSlots; ++p) {
    uint32_t h = ViewSlotOf(HandleIn(p));
    // The run passes on from slots h .. p - 1, wrapping past the last slot when h > p.
    if (h < p) {
      ++g_runs_on[h];
      --g_runs_on[p];
    } else if (h > p) {
      ++g_runs_on[h];
      --g_runs_on[kViewSlots];
      ++g_runs_on[0];
      --g_runs_on[p];
    }
  }
  int32_t runs = 0;
  for (uint32_t i = 0; i < kViewSlots; ++i) {
    runs += g_runs_on[i];
    if (runs == 0) return (i + 1) & kSlotMask;
  }
  return 0;
}

}  // namespace

uint64_t DescriptorQuotient(uint64_t handle) { return DivideHandle(handle, CurrentDivider()); }

uint32_t ViewSlotOf(uint64_t handle) { return SlotOfQuotient(DescriptorQuotient(handle)); }

void TrackView(ID3D12Device* device, ID3D12Resource* resource, const D3D12_SHADER_RESOURCE_VIEW_DESC* desc,
               D3D12_CPU_DESCRIPTOR_HANDLE dest) {
  uint64_t handle = dest.ptr;
  // Handle 0 marks an empty slot, so it cannot be stored; nor can a handle too large for a word.
  if (handle == 0 || handle >= kHandleLimit) return;
  // The registry lock is taken and released inside, before the view lock.
  RenderId oldest_tracked = 0;
  RenderId r = RenderIdOf(resource, &oldest_tracked);
  if (r == 0 && (g_tracked.load(std::memory_order_relaxed) == 0 ||
                 handle < ViewCopyFilter.lowest.load(std::memory_order_relaxed) ||
                 handle > ViewCopyFilter.highest.load(std::memory_order_relaxed)))
    return;

  AcquireSRWLockExclusive(&g_view_lock);
  constexpr uint32_t kNone = kViewSlots;
  uint32_t slot = ViewSlotOf(handle);
  uint32_t reusable = kNone;  // the first within the copies' reach
  uint32_t reusable_far = kNone;
  uint32_t empty = kNone;
  uint32_t found = kNone;
  int found_at = 0;
  // On to the handle or an empty slot, past the copies' reach too: a copy of this handle stored
  // farther on must not keep its old render, since a sweep brings it into reach.
  for (int probed = 0; probed < kViewSlots; ++probed, slot = (slot + 1) & kSlotMask) {
    const uint64_t word = WordOf(slot).load(std::memory_order_relaxed);
    if (HandleOfWord(word) == handle) {
      found = slot;
      found_at = probed;
      break;
    }
    // Nothing is stored past an empty slot of the probe, so the handle is not in the table.
    if (word == 0) {
      empty = slot;
      break;
    }
    if (Reusable(slot, oldest_tracked)) {
      if (probed < kCopyProbeLimit) {
        if (reusable == kNone) reusable = slot;
      } else if (reusable_far == kNone) {
        reusable_far = slot;
      }
    }
  }
  if (found != kNone) {
    if (r != 0 && found_at >= kCopyProbeLimit && reusable != kNone) {
      // The handle comes into the copies' reach and the slot's former handle, which counts for
      // no tracked render, takes its far slot: every slot between the two is held, so both stay
      // found by views, and neither handle is in two slots.
      const uint64_t displaced = HandleIn(reusable);
      Rewrite(reusable, handle, r);
      Rewrite(found, displaced, 0);
      NoteWritten(0);
    } else {
      Rewrite(found, handle, r);
      NoteWritten(r);
    }
  } else if (r != 0) {
    if (reusable != kNone || reusable_far != kNone) {
      MarkBlock(handle);
      Widen(handle);
      Rewrite(reusable != kNone ? reusable : reusable_far, handle, r);
      NoteWritten(r);
    } else if (empty != kNone) {
      MarkBlock(handle);
      Widen(handle);
      Rewrite(empty, handle, r);
      g_tracked.fetch_add(1, std::memory_order_relaxed);
      NoteWritten(r);
    } else {
      int32_t none = 0;
      g_full_notice.compare_exchange_strong(none, 1, std::memory_order_relaxed);
    }
  }
  ReleaseSRWLockExclusive(&g_view_lock);
}

int SweepViewTable() {
  if (g_tracked.load(std::memory_order_relaxed) == 0) return 0;
  // The registry lock is taken and released before the view lock.
  RenderId oldest_tracked = OldestTrackedRenderId();
  // No render has left the registry and no view was pointed away from its render since the last
  // sweep: no slot can have become free to empty, and the game's views need not wait for a scan
  // that would empty nothing. A view pointed away after this look is swept next time.
  if (oldest_tracked == g_swept_oldest.load(std::memory_order_relaxed) &&
      !g_views_cleared.load(std::memory_order_relaxed))
    return 0;
  AcquireSRWLockExclusive(&g_view_lock);
  g_views_cleared.store(false, std::memory_order_relaxed);
  g_swept_oldest.store(oldest_tracked, std::memory_order_relaxed);
  // Collected and put back in slot order from a slot that no handle's run from its hash slot
  // passes on from: in this order each hash slot comes at or before its handle's slot, and each
  // handle put back lands at or before its old slot. From slot 0 the run of held slots that wraps
  // past the last one would be split, and its handles put back after those of slot 0 on.
  const uint32_t start = SweepStart();
  int kept = 0;
  int emptied = 0;
  for (uint32_t i = 0; i < kViewSlots; ++i) {
    const uint32_t slot = (start + i) & kSlotMask;
    const uint64_t word = WordOf(slot).load(std::memory_order_relaxed);
    if (word == 0) continue;
    if (Reusable(slot, oldest_tracked))
      ++emptied;
    else
      g_kept[kept++] = {HandleOfWord(word), g_renders[slot]};
  }
  if (emptied > 0) {
    // Rebuilt: every kept handle goes to the first empty slot from its hash slot, as if its view
    // were made now, in one pass over the table (emptying slots one by one and moving the later
    // handles of each probe sequence up costs a walk to the next empty slot for each). A copy
    // that runs meanwhile may miss a handle for these microseconds; it never counts one for
    // another, since it reads a handle and its render in one word.
    for (uint32_t slot = 0; slot < kViewSlots; ++slot) {
      WordOf(slot).store(0, std::memory_order_relaxed);
      g_renders[slot] = 0;
    }
    uint64_t blocks[kBlockWords] = {};
    for (int k = 0; k < kept; ++k) {
      const uint32_t block = BlockOfQuotient(DescriptorQuotient(g_kept[k].handle));
      blocks[block / 64] |= uint64_t{1} << (block % 64);
      uint32_t slot = ViewSlotOf(g_kept[k].handle);
      while (WordOf(slot).load(std::memory_order_relaxed) != 0) slot = (slot + 1) & kSlotMask;
      Rewrite(slot, g_kept[k].handle, g_kept[k].render);
    }
    g_tracked.store(kept, std::memory_order_relaxed);
    // Only now that no slot holds an emptied handle: until here every bit and the span of one stay.
    for (uint32_t w = 0; w < kBlockWords; ++w) ViewBlockMap[w].store(blocks[w], std::memory_order_relaxed);
    uint64_t lowest = ~0ull, highest = 0;
    for (int k = 0; k < kept; ++k) {
      if (g_kept[k].handle < lowest) lowest = g_kept[k].handle;
      if (g_kept[k].handle > highest) highest = g_kept[k].handle;
    }
    ViewCopyFilter.lowest.store(lowest, std::memory_order_relaxed);
    ViewCopyFilter.highest.store(highest, std::memory_order_relaxed);
  }
  ReleaseSRWLockExclusive(&g_view_lock);
  return emptied;
}

namespace {

// What the copy of one range counts with, read once for it.
struct RangeCopy {
  uint64_t key_step;  // the increment, as a word holds handles
  CopyCounts* counts;
  uint32_t now;
};

// Past the word at `place` (PlaceOfSlot), which holds neither the descriptor's handle with a
// render nor a word of render field 0 for it (field: the word ^ key): on to an empty slot, the
// word that holds this handle, or the end of the copies' reach. The render field found, 0 for
// none.
ST_NOINLINE uint64_t FieldFurtherOn(uint64_t place, uint64_t key, uint64_t field) {
  // The handle's own word with no render view now, or an empty slot (the word 0).
  if (field == 0 || field == key) return 0;
  // The next slot lies kSlotPlaceMultiplier places on.
  for (int probed = 1; probed < kCopyProbeLimit; ++probed) {
    place = (place + kSlotPlaceMultiplier) & kSlotMask;
    const uint64_t word = g_words[place].load(std::memory_order_relaxed);
    if (word == 0) return 0;
    if ((word ^ key) <= kRenderFieldMask) return word ^ key;
  }
  return 0;
}

// Consecutive descriptors of one range, the first at place `place` (its quotient modulo the
// table) and the last at or before the table's last place, their handles as words hold them from
// key on, key_step apart, up to key_end; the number that hold no render view. A word that holds
// the descriptor's handle differs from the key in its field alone, which is the render slot + 1:
// one load and one comparison decide a hit, which adds to its render's count alone (the range's
// total is its length less the number returned). The tick is written only when it changes, so
// that copies within a tick leave its line unwritten.
template <bool kShared>
ST_FORCEINLINE uint64_t CountStretch(uint64_t place, uint64_t key, uint64_t key_end, const RangeCopy& range) {
  const uint64_t key_step = range.key_step;
  std::atomic<uint32_t>* const of_field = range.counts->of_field;
  const uint32_t now = range.now;
  uint64_t missed = 0;
  // The quotients of one range's descriptors are consecutive, so their words lie side by side.
  for (const std::atomic<uint64_t>* word = &g_words[place]; key != key_end; key += key_step, ++word) {
    uint64_t field = word->load(std::memory_order_relaxed) ^ key;
    // Fields 1 .. kRenderFieldMask are renders' (unsigned, field 0 wraps to the top).
    if (ST_UNLIKELY(field - 1 >= kRenderFieldMask)) {
      field = FieldFurtherOn(static_cast<uint64_t>(word - g_words), key, field);
      if (field == 0) {
        ++missed;
        continue;
      }
    }
    AddCopies<kShared>(of_field[field], 1);
    if (ST_UNLIKELY(g_last_drawn[field].load(std::memory_order_relaxed) != now)) NoteDrawn(field, now);
  }
  return missed;
}

// Quotients from .. to of a range of descriptors, the first of the range at quotient q_first and
// handle h_first: the number of them that hold a render view, counted for their renders.
template <bool kShared>
ST_FORCEINLINE uint64_t CountQuotients(uint64_t from, uint64_t to, uint64_t q_first, uint64_t h_first,
                                       uint64_t increment, const RangeCopy& range) {
  // Below kHandleLimit, so the shift keeps every bit of the handle.
  uint64_t key = (h_first + increment * (from - q_first)) << kRenderFieldBits;
  const uint64_t n = to - from + 1;
  // A stretch that passes the table's last place goes on from its first.
  uint64_t missed = 0;
  for (uint64_t place = from & kSlotMask, left = n, part = 0; left != 0; place = 0, left -= part) {
    part = kViewSlots - place < left ? kViewSlots - place : left;
    const uint64_t key_end = key + part * range.key_step;
    missed += CountStretch<kShared>(place, key, key_end, range);
    key = key_end;
  }
  return n - missed;
}

// The runs run .. after - 1, one stretch with their bits set, clipped to the range's quotients
// q_first .. q_last (the first at handle h_first).
template <bool kShared>
ST_FORCEINLINE uint64_t CountRunStretch(uint64_t run, uint64_t after, uint64_t q_first, uint64_t q_last,
                                        uint64_t h_first, uint64_t increment, const RangeCopy& range) {
  const uint64_t from = run << kBlockDescriptorsLog2 > q_first ? run << kBlockDescriptorsLog2 : q_first;
  const uint64_t to = (after << kBlockDescriptorsLog2) - 1 < q_last ? (after << kBlockDescriptorsLog2) - 1 : q_last;
  return CountQuotients<kShared>(from, to, q_first, h_first, increment, range);
}

// The runs of a range, once one of their bits was found set: q_first .. q_last are the quotients
// of the range's descriptors within the span, the first of them at handle h_first. Consecutive
// runs with set bits are walked as one stretch.
template <bool kShared>
ST_FORCEINLINE uint64_t CountRunsOf(uint64_t q_first, uint64_t q_last, uint64_t h_first, uint64_t increment,
                                    const RangeCopy& range) {
  const uint64_t last_run = q_last >> kBlockDescriptorsLog2;
  uint64_t counted = 0;
  for (uint64_t run = q_first >> kBlockDescriptorsLog2; run <= last_run; ++run) {
    if (!BlockMayHoldViews(static_cast<uint32_t>(run) & (kBlockBits - 1))) continue;
    uint64_t after = run + 1;  // the run after the stretch, whose bit is clear
    while (after <= last_run && BlockMayHoldViews(static_cast<uint32_t>(after) & (kBlockBits - 1))) ++after;
    counted += CountRunStretch<kShared>(run, after, q_first, q_last, h_first, increment, range);
    run = after;
  }
  return counted;
}

// The runs the look found, bit i of `runs` for the i-th from the first descriptor's (q_first, at
// handle start), over the range's quotients q_first .. q_last, unclipped to the span: a
// descriptor outside it is in no slot. Consecutive set bits are walked as one stretch.
template <bool kShared>
ST_FORCEINLINE uint64_t CountRunBits(uint64_t runs, uint64_t q_first, uint64_t q_last, uint64_t start,
                                     uint64_t increment, const RangeCopy& range) {
  // Every run of the range with its bit set, as for most short ranges that hold a view: one
  // stretch over the whole range, without scanning the bits.
  const uint64_t beyond_first = (q_last >> kBlockDescriptorsLog2) - (q_first >> kBlockDescriptorsLog2);
  if (runs == ~0ull >> (63 - beyond_first))
    return CountQuotients<kShared>(q_first, q_last, q_first, start, increment, range);
  uint64_t counted = 0;
  uint64_t run = q_first >> kBlockDescriptorsLog2;
  while (runs != 0) {
    for (; !(runs & 1); runs >>= 1) ++run;
    uint64_t after = run;  // the run after the stretch, whose bit is clear or beyond the range
    for (; runs & 1; runs >>= 1) ++after;
    counted += CountRunStretch<kShared>(run, after, q_first, q_last, start, increment, range);
    run = after;
  }
  return counted;
}

template <bool kShared>
ST_FORCEINLINE void AddToTotal(CopyCounts* counts, uint64_t counted) {
  if (counted) AddCopies<kShared>(counts->total, static_cast<uint32_t>(counted));
}

// Read once for the range; a run with a set bit mostly holds the view it stands for.
inline RangeCopy RangeCopyOf(uint64_t increment) {
  return {increment << kRenderFieldBits, CopyCountsOfThisThread(), NowTick()};
}

// Four parameters, all in registers, so that the caller needs no frame for them.
ST_NOINLINE void CountRuns(uint64_t q_first, uint64_t q_last, uint64_t h_first, uint64_t increment) {
  const RangeCopy range = RangeCopyOf(increment);
  if (IsSharedCopyCounts(range.counts))
    AddToTotal<true>(range.counts, CountRunsOf<true>(q_first, q_last, h_first, increment, range));
  else
    AddToTotal<false>(range.counts, CountRunsOf<false>(q_first, q_last, h_first, increment, range));
}

// Once for each new increment.
ST_NOINLINE void CountWithNewDivider(uint64_t start, uint32_t count) {
  const uint32_t increment = DescriptorIncrement.load(std::memory_order_relaxed);
  if (increment == 0) return;
  RenewDivider(increment);
  CountViewCopies(start, count);
}

// The closer look: the range clipped to the span, and its runs' bits read one by one.
ST_NOINLINE void CountCloser(uint64_t start, uint32_t count) {
  const uint64_t increment = DescriptorIncrement.load(std::memory_order_relaxed);
  const uint64_t lowest = ViewCopyFilter.lowest.load(std::memory_order_relaxed);
  const uint64_t highest = ViewCopyFilter.highest.load(std::memory_order_relaxed);
  // Empty when there are no descriptors or the hooks have not read the increment (both below
  // 2^32, so the product cannot wrap); an empty table's span holds no handle.
  const uint64_t bytes = increment * count;
  const uint64_t end = start + bytes;
  if (bytes == 0 || start > highest || end <= lowest) return;

  if (ViewCopyFilter.divider_increment.load(std::memory_order_acquire) != increment)
    return CountWithNewDivider(start, count);
  const HandleDivider divider = {ViewCopyFilter.divider_multiplier.load(std::memory_order_relaxed),
                                 ViewCopyFilter.divider_shift.load(std::memory_order_relaxed),
                                 static_cast<uint32_t>(increment)};
  // Only the descriptors within the bounds: from the first at or above the lowest handle to the
  // last at or below the highest.
  uint64_t first = 0;
  uint64_t last = count - 1;
  if (start < lowest) first = DivideHandle(lowest - start - 1, divider) + 1;
  if (end - increment > highest) last = DivideHandle(highest - start, divider);
  // Run by run of the block map, from the first descriptor's run to the last one's: a run whose
  // bit is clear holds no tracked view.
  const uint64_t q_first = DivideHandle(start, divider) + first, q_last = q_first + (last - first);
  for (uint64_t run = q_first >> kBlockDescriptorsLog2; run <= q_last >> kBlockDescriptorsLog2; ++run) {
    if (BlockMayHoldViews(static_cast<uint32_t>(run) & (kBlockBits - 1)))
      return CountRuns(q_first, q_last, start + increment * first, increment);
  }
}

}  // namespace

void CountCopyRuns(uint64_t start, uint32_t count, uint64_t first_quotient, uint64_t runs) {
  const uint64_t increment = DescriptorIncrement.load(std::memory_order_relaxed);
  // A range that reaches past the handles a word holds is clipped to the span first, so that no
  // key loses a bit of its handle.
  if (start + increment * count > kHandleLimit) return CountCloser(start, count);
  const RangeCopy range = RangeCopyOf(increment);
  const uint64_t q_last = first_quotient + count - 1;
  if (IsSharedCopyCounts(range.counts))
    AddToTotal<true>(range.counts, CountRunBits<true>(runs, first_quotient, q_last, start, increment, range));
  else
    AddToTotal<false>(range.counts, CountRunBits<false>(runs, first_quotient, q_last, start, increment, range));
}

// A miss is decided here, inline: a range outside the span, or whose runs' bits are all clear,
// is passed on after reading the filter's line and the map's words.
void CountViewCopies(uint64_t start, uint32_t count) {
  const CopyLook look = LookAtCopy(start, count);
  if (look.closer) return CountCloser(start, count);
  if (look.runs != 0) return CountCopyRuns(start, count, look.first_quotient, look.runs);
}

void ObserveCopyDescriptorsSimple(UINT count, D3D12_CPU_DESCRIPTOR_HANDLE src, D3D12_DESCRIPTOR_HEAP_TYPE type) {
  if (type != D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV) return;
  CountViewCopies(src.ptr, count);
}

void ObserveCopyDescriptors(UINT src_range_count, const D3D12_CPU_DESCRIPTOR_HANDLE* src_starts, const UINT* src_sizes,
                            D3D12_DESCRIPTOR_HEAP_TYPE type) {
  if (type != D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV || !src_starts) return;
  for (UINT i = 0; i < src_range_count; ++i) CountViewCopies(src_starts[i].ptr, src_sizes ? src_sizes[i] : 1);
}

RenderScreenStats ScreenStatsOf(RenderId id) {
  const uint32_t k = RenderFieldOf(RenderSlotOf(id));
  return {g_last_drawn[k].load(std::memory_order_relaxed), g_since[k].load(std::memory_order_relaxed),
          SumSlotCopies(RenderSlotOf(id))};
}

int32_t TotalViewCopies() { return SumAllCopies(); }
int32_t TrackedViewCount() { return g_tracked.load(std::memory_order_relaxed); }

bool TakeViewTableFullNotice() {
  int32_t waiting = 1;
  return g_full_notice.compare_exchange_strong(waiting, 2, std::memory_order_relaxed);
}

void ResetViewTableForTest() {
  AcquireSRWLockExclusive(&g_view_lock);
  for (uint32_t slot = 0; slot < kViewSlots; ++slot) {
    WordOf(slot).store(0, std::memory_order_relaxed);
    g_renders[slot] = 0;
  }
  g_tracked.store(0);
  g_full_notice.store(0);
  g_swept_oldest.store(0);
  g_views_cleared.store(false);
  ViewCopyFilter.lowest.store(~0ull);
  ViewCopyFilter.highest.store(0);
  for (std::atomic<uint64_t>& word : ViewBlockMap) word.store(0);
  ReleaseSRWLockExclusive(&g_view_lock);
  for (uint32_t k = 0; k < kRenderFields; ++k) {
    g_last_drawn[k].store(0);
    g_since[k].store(0);
  }
  ZeroCopyCountsForTest();
}

SRWLOCK* ViewLockForTest() { return &g_view_lock; }
