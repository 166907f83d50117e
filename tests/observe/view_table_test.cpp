// The views onto renders and the copy counts, with handles chosen by the test and the clock
// driven through the seam.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "observe/copy_counts.h"
#include "observe/copy_filter.h"
#include "tests/support/observe_support.h"

namespace observe_test {
namespace {

constexpr uint64_t kBase = 0x40000;  // a heap start; handles lie 32 apart as on this runtime
constexpr uint64_t kStep = 32;
const D3D12_DESCRIPTOR_HEAP_TYPE kCbvSrvUav = D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV;
constexpr uint64_t kCopyProbeLimitForTest = 16;  // a copy looks this many slots from the hash slot

// Makes the call on a thread of its own while this one holds the view lock; whether it returned
// before the lock was let go. A call that waits is given 100 ms to show it; one that must not
// wait, up to 2 s to finish.
bool ReturnsWhileTheLockIsHeld(bool waits, const std::function<void()>& call) {
  AcquireSRWLockExclusive(ViewLockForTest());
  std::atomic<bool> done{false};
  std::thread caller([&] {
    call();
    done = true;
  });
  bool returned = false;
  for (int i = 0; i < (waits ? 20 : 400) && !returned; ++i) {
    Sleep(5);
    returned = done;
  }
  ReleaseSRWLockExclusive(ViewLockForTest());
  caller.join();
  return returned;
}

class ViewTableTest : public ObserveTest {
 protected:
  void SetUp() override {
    ObserveTest::SetUp();
    for (ID3D12Resource*& t : textures_) {
      t = MakeTexture(device_, {256, 256, 1, DXGI_FORMAT_BC3_UNORM});
      ASSERT_NE(t, nullptr);
    }
  }
  void TearDown() override {
    ObserveTest::TearDown();
    for (ID3D12Resource* t : textures_) t->Release();
  }
  // Registers a real texture as a render, whatever its own shape; returns its RenderId.
  static RenderId Register(ID3D12Resource* texture) {
    void* out = texture;
    RegisterRender(HookedDevice(), {D3D12_RESOURCE_DIMENSION_TEXTURE2D, 1024, 1024, 1, 77, S_OK, &out});
    return RenderIdCounter();
  }
  static void View(ID3D12Resource* resource, uint64_t handle) {
    TrackView(HookedDevice(), resource, nullptr, {static_cast<SIZE_T>(handle)});
  }
  static void CopySimple(uint64_t start, UINT count, D3D12_DESCRIPTOR_HEAP_TYPE type = kCbvSrvUav) {
    ObserveCopyDescriptorsSimple(count, {static_cast<SIZE_T>(start)}, type);
  }
  ID3D12Resource* textures_[4] = {};
};

TEST_F(ViewTableTest, ViewsFillRepointAndClearTheirHandle) {
  ID3D12Resource* other = textures_[3];  // never a render
  RenderId a = Register(textures_[0]);
  RenderId b = Register(textures_[1]);
  const uint64_t h = kBase + 5 * kStep;

  View(textures_[0], h);
  EXPECT_EQ(TrackedViewCount(), 1);
  CopySimple(h, 1);
  EXPECT_EQ(ScreenStatsOf(a).copy_count, 1);

  View(textures_[1], h);  // the descriptor now holds a view of another render
  EXPECT_EQ(TrackedViewCount(), 1);
  CopySimple(h, 1);
  EXPECT_EQ(ScreenStatsOf(a).copy_count, 1);
  EXPECT_EQ(ScreenStatsOf(b).copy_count, 1);

  View(other, h);  // and now of a texture that is no render
  EXPECT_EQ(TrackedViewCount(), 1);
  CopySimple(h, 1);
  View(nullptr, h);
  CopySimple(h, 1);
  EXPECT_EQ(TotalViewCopies(), 2);

  View(textures_[0], h);  // back to a render: its old slot
  EXPECT_EQ(TrackedViewCount(), 1);
  CopySimple(h, 1);
  EXPECT_EQ(ScreenStatsOf(a).copy_count, 2);

  View(textures_[1], h + 100 * kStep);  // a second handle widens the bounds
  EXPECT_EQ(TrackedViewCount(), 2);
  CopySimple(h, 101);
  EXPECT_EQ(ScreenStatsOf(a).copy_count, 3);
  EXPECT_EQ(ScreenStatsOf(b).copy_count, 2);
  EXPECT_EQ(TotalViewCopies(), 5);
}

struct LockCase {
  const char* what;
  bool render;
  int64_t offset;  // from the one tracked handle; tracked: false means the table is empty
  bool tracked;
  bool takes_lock;
  int views_after;
};

// The writers' lock is held by the test: a view that needs it waits, one that does not returns.
TEST_F(ViewTableTest, ANonRenderOutsideTheBoundsTakesNoLock) {
  const LockCase cases[] = {
      {"non-render, nothing tracked", false, 0, false, false, 0},
      {"non-render below the lowest handle", false, -static_cast<int64_t>(kStep), true, false, 1},
      {"non-render above the highest handle", false, 10 * kStep, true, false, 1},
      {"non-render at the tracked handle", false, 0, true, true, 1},
      {"render, nothing tracked", true, 0, false, true, 1},
      {"render outside the bounds", true, 10 * kStep, true, true, 2},
  };
  const uint64_t tracked_handle = kBase + 1000 * kStep;
  for (const LockCase& c : cases) {
    ResetViewTableForTest();
    ResetRenderRegistryForTest();
    Register(textures_[0]);
    if (c.tracked) View(textures_[0], tracked_handle);
    ID3D12Resource* resource = c.render ? textures_[0] : textures_[3];

    const bool returned = ReturnsWhileTheLockIsHeld(c.takes_lock, [&] { View(resource, tracked_handle + c.offset); });
    EXPECT_EQ(returned, !c.takes_lock) << c.what;
    EXPECT_EQ(TrackedViewCount(), c.views_after) << c.what;
  }
}

struct CopyCase {
  const char* what;
  int64_t start;  // in increments from the tracked handle
  UINT count;
  D3D12_DESCRIPTOR_HEAP_TYPE type;
  int counted;
};

TEST_F(ViewTableTest, SimpleCopiesCountTrackedDescriptorsOfShaderResourceHeapsOnly) {
  const CopyCase cases[] = {
      {"three from one increment below", -1, 3, kCbvSrvUav, 1},
      {"three ending just below", -3, 3, kCbvSrvUav, 0},
      {"starting just above", 1, 8, kCbvSrvUav, 0},
      {"none", 0, 0, kCbvSrvUav, 0},
      {"one exactly", 0, 1, kCbvSrvUav, 1},
      {"sampler heap", 0, 1, D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER, 0},
      {"render-target heap", -1, 3, D3D12_DESCRIPTOR_HEAP_TYPE_RTV, 0},
      {"depth-stencil heap", 0, 1, D3D12_DESCRIPTOR_HEAP_TYPE_DSV, 0},
  };
  RenderId r = Register(textures_[0]);
  const uint64_t h = kBase + 7 * kStep;
  View(textures_[0], h);
  for (const CopyCase& c : cases) {
    int before = ScreenStatsOf(r).copy_count;
    CopySimple(h + c.start * static_cast<int64_t>(kStep), c.count, c.type);
    EXPECT_EQ(ScreenStatsOf(r).copy_count - before, c.counted) << c.what;
  }
  EXPECT_EQ(TotalViewCopies(), 2);

  // Until the hooks know the increment nothing can be counted.
  DescriptorIncrement = 0;
  CopySimple(h, 1);
  EXPECT_EQ(TotalViewCopies(), 2);
}

// More threads copy at once than there are blocks of counts, so that some count together; then
// as many new threads, which take the blocks of the ended ones. No count is lost or doubled.
TEST_F(ViewTableTest, CopiesOnManyThreadsAtOnceAreEachCountedOnce) {
  constexpr int kThreads = kCopyCountBlocks + 16;
  constexpr int kCopiesPerThread = 20000;
  constexpr int kViews = 4;
  RenderId ids[kViews];
  for (int i = 0; i < kViews; ++i) {
    ids[i] = Register(textures_[i]);
    View(textures_[i], kBase + i * kStep);
  }
  auto wave = [&] {
    // Each thread makes its first copy, which gives it its counts, before any of them goes on.
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        CopySimple(kBase, kViews);
        started.fetch_add(1);
        while (started.load() < kThreads) std::this_thread::yield();
        for (int c = 1; c < kCopiesPerThread; ++c) CopySimple(kBase, kViews);
      });
    }
    for (std::thread& t : threads) t.join();
  };
  const int per_wave = kThreads * kCopiesPerThread;
  for (int waves = 1; waves <= 2; ++waves) {
    wave();
    for (int i = 0; i < kViews; ++i) EXPECT_EQ(ScreenStatsOf(ids[i]).copy_count, waves * per_wave) << waves << i;
    EXPECT_EQ(TotalViewCopies(), waves * per_wave * kViews) << waves;
  }
}

TEST_F(ViewTableTest, CopyDescriptorsCountsEachSourceRange) {
  RenderId a = Register(textures_[0]);
  RenderId b = Register(textures_[1]);
  const uint64_t ha = kBase + 10 * kStep;
  const uint64_t hb = kBase + 20 * kStep;
  View(textures_[0], ha);
  View(textures_[1], hb);
  D3D12_CPU_DESCRIPTOR_HANDLE starts[2] = {{static_cast<SIZE_T>(ha - 2 * kStep)}, {static_cast<SIZE_T>(hb)}};
  const UINT sizes[2] = {3, 1};

  ObserveCopyDescriptors(2, starts, sizes, kCbvSrvUav);
  EXPECT_EQ(ScreenStatsOf(a).copy_count, 1);
  EXPECT_EQ(ScreenStatsOf(b).copy_count, 1);

  // No sizes: every range is one descriptor, so the first range now misses its view.
  ObserveCopyDescriptors(2, starts, nullptr, kCbvSrvUav);
  EXPECT_EQ(ScreenStatsOf(a).copy_count, 1);
  EXPECT_EQ(ScreenStatsOf(b).copy_count, 2);

  ObserveCopyDescriptors(2, nullptr, sizes, kCbvSrvUav);
  ObserveCopyDescriptors(0, starts, sizes, kCbvSrvUav);
  ObserveCopyDescriptors(2, starts, sizes, D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER);
  EXPECT_EQ(TotalViewCopies(), 3);
}

struct GapCase {
  DWORD first;
  DWORD gap;
  bool restarts;
};

TEST_F(ViewTableTest, AGapOfMoreThan700MsStartsANewRun) {
  // One case to a line: packed by clang-format, the comments would no longer sit beside their cases.
  // clang-format off
  const GapCase cases[] = {
      {100000, 699, false},
      {100000, 700, false},
      {100000, 701, true},
      {0xFFFFFF00u, 0x200, false},  // across the counter's wrap
      {0xFFFFFF00u, 0x2C0, true},
  };
  // clang-format on
  RenderId r = Register(textures_[0]);
  const uint64_t h = kBase;
  View(textures_[0], h);
  RenderScreenStats never = ScreenStatsOf(r);
  EXPECT_EQ(never.last_drawn_tick, 0u);
  EXPECT_EQ(never.copy_count, 0);
  for (const GapCase& c : cases) {
    ResetViewTableForTest();
    View(textures_[0], h);
    g_now = c.first;
    CopySimple(h, 1);
    EXPECT_EQ(ScreenStatsOf(r).on_screen_since_tick, c.first);
    g_now = c.first + c.gap;
    CopySimple(h, 1);
    RenderScreenStats s = ScreenStatsOf(r);
    EXPECT_EQ(s.last_drawn_tick, c.first + c.gap) << c.gap;
    EXPECT_EQ(s.on_screen_since_tick, c.restarts ? c.first + c.gap : c.first) << c.first << " + " << c.gap;
    EXPECT_EQ(s.copy_count, 2);
  }
}

TEST_F(ViewTableTest, The4097thHandleFindsTheTableFull) {
  RenderId a = Register(textures_[0]);
  RenderId b = Register(textures_[1]);
  for (uint64_t i = 0; i < kViewSlots; ++i) View(textures_[0], kBase + i * kStep);
  EXPECT_EQ(TrackedViewCount(), kViewSlots);
  const uint64_t extra = kBase + kViewSlots * kStep;
  View(textures_[1], extra);
  EXPECT_EQ(TrackedViewCount(), kViewSlots);
  CopySimple(extra, 1);
  EXPECT_EQ(ScreenStatsOf(b).copy_count, 0);

  // Stored handles are still found and re-pointed.
  View(textures_[1], kBase + 77 * kStep);
  CopySimple(kBase + 76 * kStep, 3);
  EXPECT_EQ(ScreenStatsOf(a).copy_count, 2);
  EXPECT_EQ(ScreenStatsOf(b).copy_count, 1);
}

TEST_F(ViewTableTest, RenderId1025SharesTheStatisticsOf1) {
  RenderId first = Register(textures_[0]);
  ASSERT_EQ(first, 1u);
  View(textures_[0], kBase);
  g_now = 300000;
  CopySimple(kBase, 1);
  for (int i = 0; i < 1023; ++i) Register(textures_[2]);
  RenderId late = Register(textures_[1]);
  ASSERT_EQ(late, 1025u);
  View(textures_[1], kBase + kStep);
  g_now = 300500;
  CopySimple(kBase + kStep, 1);
  RenderScreenStats one = ScreenStatsOf(1);
  RenderScreenStats shared = ScreenStatsOf(1025);
  EXPECT_EQ(one.copy_count, 2);
  EXPECT_EQ(shared.copy_count, 2);
  EXPECT_EQ(shared.last_drawn_tick, 300500u);
  // The run of render 1 goes on under 1025.
  EXPECT_EQ(shared.on_screen_since_tick, 300000u);
  // Render 1 was evicted long ago; copies of its view still count under its old id.
  CopySimple(kBase, 1);
  EXPECT_EQ(ScreenStatsOf(1).copy_count, 3);
}

struct HashCase {
  uint32_t increment;
  uint64_t handle;
  uint32_t slot;
};

TEST_F(ViewTableTest, SlotHashSpreadsNeighbouringDescriptors) {
  // One case to a line: packed by clang-format, the comments would no longer sit beside their cases.
  // clang-format off
  const HashCase cases[] = {
      {32, 0, 0},
      {32, 32, 2481},
      {32, 64, 866},
      {32, 96, 3347},
      {32, 175 * 32, 4095},
      {32, 0x7FF000000020ull, 2481},  // only the low 32 bits of the quotient count
      {32, 33, 2481},                  // the remainder is dropped
      {0, 32, 2481},                   // no increment yet: divided by 32
      {64, 64, 2481},
      {64, 32, 0},
  };
  // clang-format on
  for (const HashCase& c : cases) {
    DescriptorIncrement = c.increment;
    EXPECT_EQ(ViewSlotOf(c.handle), c.slot) << c.increment << " " << c.handle;
  }
}

// The table keeps a handle and its render in one word, the handle above the render's bits: a
// handle too large for that would stand for the one with the same lower bits, at the same hash
// slot. Views at such handles are not tracked, and the view they would stand for keeps its render.
TEST_F(ViewTableTest, AViewAtAHandleTooLargeForAWordLeavesTheViewBelowAlone) {
  RenderId a = Register(textures_[0]);
  RenderId b = Register(textures_[1]);
  const uint64_t h = kBase + 5 * kStep;
  View(textures_[0], h);
  for (uint64_t large : {h + (1ull << 53), h + (1ull << 60), h | (1ull << 63)}) {
    View(textures_[1], large);
    CopySimple(large, 1);
  }
  EXPECT_EQ(TrackedViewCount(), 1);
  CopySimple(h, 1);
  EXPECT_EQ(ScreenStatsOf(a).copy_count, 1);
  EXPECT_EQ(ScreenStatsOf(b).copy_count, 0);
  // The largest handle a word holds is tracked.
  const uint64_t largest = ((1ull << 53) - 1) / kStep * kStep;
  View(textures_[1], largest);
  CopySimple(largest, 1);
  EXPECT_EQ(ScreenStatsOf(b).copy_count, 1);
  EXPECT_EQ(TotalViewCopies(), 2);
}

// Handles whose quotients differ by 4096 share a slot and probe on, from slot 4095 to slot 0;
// the copy lookup gives up 16 slots on.
TEST_F(ViewTableTest, CollisionsProbeOnAndCopiesLookSixteenSlotsFar) {
  RenderId r = Register(textures_[0]);
  const uint64_t q = 175;  // slot 4095
  std::vector<uint64_t> handles;
  for (uint64_t i = 0; i < 17; ++i) handles.push_back((q + i * kViewSlots) * kStep);
  for (uint64_t h : handles) View(textures_[0], h);
  EXPECT_EQ(TrackedViewCount(), 17);
  for (size_t i = 0; i < handles.size(); ++i) {
    int before = ScreenStatsOf(r).copy_count;
    CopySimple(handles[i], 1);
    EXPECT_EQ(ScreenStatsOf(r).copy_count - before, i < 16 ? 1 : 0) << "probe distance " << i;
  }
}

// The game makes views at fresh descriptors (heaps made and dropped, rings moving on) while renders
// come and leave the registry: a slot whose view counts for no tracked render is taken again, so
// the views of the renders in the registry stay found however many views came before.
TEST_F(ViewTableTest, FreshHandlesStayFoundWhileRendersComeAndGo) {
  constexpr int kViewsPerRender = 10;
  constexpr int kHeapSize = 256;
  static FakeUnknown objects[100];  // more than the registry holds, so none is listed twice
  struct Made {
    uint64_t handle;
    RenderId render;
  };
  std::vector<Made> views;
  // Heaps at scattered starts, 64-byte aligned, so that their descriptors' hash slots interleave.
  uint64_t heap_start = 0;
  uint64_t seed = 12345;
  RenderId render = 0;
  auto share_found = [&] {
    RenderId oldest = RenderIdCounter() - (kMaxRenders - 1);
    int live = 0, found = 0;
    for (const Made& v : views) {
      if (v.render < oldest) continue;
      ++live;
      int before = TotalViewCopies();
      CopySimple(v.handle, 1);
      found += TotalViewCopies() - before;
    }
    return double(found) / live;
  };
  for (int checkpoint : {4000, 4500, 6000, 12000}) {
    while (static_cast<int>(views.size()) < checkpoint) {
      int v = static_cast<int>(views.size());
      if (v % kHeapSize == 0) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        heap_start = 0x10000000ull + ((seed >> 24) & 0xFFFFFFull) * 64;
      }
      if (v % kViewsPerRender == 0) render = Register(objects[(v / kViewsPerRender) % 100].AsResource());
      uint64_t h = heap_start + (v % kHeapSize) * kStep;
      View(objects[(v / kViewsPerRender) % 100].AsResource(), h);
      views.push_back({h, render});
    }
    double share = share_found();
    printf("%d views made: %.1f %% of the tracked renders' views found\n", checkpoint, 100 * share);
    EXPECT_GE(share, 0.995) << checkpoint << " views";
  }
  EXPECT_FALSE(TakeViewTableFullNotice());
}

// A table full of views of tracked renders: the view that finds no slot is noted once, for the
// worker's log.
TEST_F(ViewTableTest, AFullTableIsNotedOnce) {
  Register(textures_[0]);
  RenderId b = Register(textures_[1]);
  for (uint64_t i = 0; i < kViewSlots; ++i) View(textures_[0], kBase + i * kStep);
  EXPECT_FALSE(TakeViewTableFullNotice());
  View(textures_[1], kBase + kViewSlots * kStep);
  View(textures_[1], kBase + (kViewSlots + 1) * kStep);
  EXPECT_TRUE(TakeViewTableFullNotice());
  EXPECT_FALSE(TakeViewTableFullNotice());
  View(textures_[1], kBase + (kViewSlots + 2) * kStep);
  EXPECT_FALSE(TakeViewTableFullNotice());

  // A view that leaves its render frees its slot for the next new handle.
  View(textures_[3], kBase + 5 * kStep);
  const uint64_t late = kBase + (kViewSlots + 5) * kStep;  // hashes to the freed slot
  View(textures_[1], late);
  CopySimple(late, 1);
  EXPECT_EQ(ScreenStatsOf(b).copy_count, 1);
  CopySimple(kBase + 5 * kStep, 1);
  EXPECT_EQ(TotalViewCopies(), 1);
  EXPECT_EQ(TrackedViewCount(), kViewSlots);
}

// The slot hash divides without a division instruction: compared with the division for
// increments that are powers of two and others, at handles near multiples of the increment,
// at the ends of the exact range and beyond it.
TEST_F(ViewTableTest, TheQuotientEqualsTheDivision) {
  const uint32_t increments[] = {1,  2,  3,   5,   7,   8,    12,   16,    24,    32,         48,          56,
                                 64, 96, 100, 128, 160, 1000, 4096, 65535, 65537, 0x7FFFFFFF, 0x80000001u, 0xFFFFFFFFu};
  std::vector<uint64_t> handles = {
      0, 1, 31, 32, 33, 0x7FF000000020ull, (1ull << 47) - 1, (1ull << 48) + 17, (1ull << 63) - 1, 1ull << 63, ~0ull};
  uint64_t seed = 99;
  for (int i = 0; i < 2000; ++i) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    handles.push_back(seed >> (i % 20));  // every width from 44 to 64 bits
  }
  int mismatches = 0;
  for (uint32_t d : increments) {
    DescriptorIncrement = d;
    std::vector<uint64_t> probes = handles;
    // Around multiples of d, where a floor that is one off would show.
    for (uint64_t q : {1ull, 1000ull, 0xFFFFFFFFull, (1ull << 40) + 3, ((1ull << 63) - 1) / d})
      for (int64_t off : {-1, 0, 1}) probes.push_back(q * d + off);
    for (uint64_t h : probes) {
      uint64_t expected = h / d;
      if (DescriptorQuotient(h) != expected && ++mismatches <= 5)
        ADD_FAILURE() << "increment " << d << " handle " << h << ": " << DescriptorQuotient(h) << " != " << expected;
      EXPECT_EQ(ViewSlotOf(h), (static_cast<uint32_t>(expected) * 0xFFFFF9B1u) & (kViewSlots - 1));
    }
  }
  EXPECT_EQ(mismatches, 0);
  DescriptorIncrement = 0;
  EXPECT_EQ(DescriptorQuotient(32 * 77 + 5), 77u);
}

// Seventeen handles share hash slot 4095 and run on past slot 0; every other one is a view of a
// render that then leaves the registry. The sweep empties those slots and moves the others up,
// so that the one that was out of the copies' reach is found too.
TEST_F(ViewTableTest, ASweepEmptiesTheSlotsOfViewsThatCountForNoTrackedRender) {
  RenderId a = Register(textures_[0]);
  RenderId b = Register(textures_[1]);
  const uint64_t q = 175;  // slot 4095
  std::vector<uint64_t> of_a, of_b;
  for (uint64_t i = 0; i < 17; ++i) {
    uint64_t h = (q + i * kViewSlots) * kStep;
    bool to_a = i % 2 == 0 && i < 16;
    View(textures_[to_a ? 0 : 1], h);
    (to_a ? of_a : of_b).push_back(h);
  }
  const uint64_t elsewhere = kBase + 3 * kStep;
  View(textures_[1], elsewhere);
  View(textures_[3], elsewhere);  // now a view of no render
  ASSERT_EQ(TrackedViewCount(), 18);
  CopySimple(of_b.back(), 1);
  EXPECT_EQ(ScreenStatsOf(b).copy_count, 0) << "16 slots past its hash slot";

  EXPECT_EQ(SweepViewTable(), 1) << "only the view of no render while a is still tracked";
  for (int i = 0; i < kMaxRenders - 1; ++i) Register(textures_[2]);  // a leaves the registry
  ASSERT_EQ(RenderIdOf(textures_[0]), 0u);
  ASSERT_EQ(RenderIdOf(textures_[1]), b);
  EXPECT_EQ(SweepViewTable(), 8);
  EXPECT_EQ(TrackedViewCount(), 9);
  for (uint64_t h : of_a) CopySimple(h, 1);
  CopySimple(elsewhere, 1);
  EXPECT_EQ(ScreenStatsOf(a).copy_count, 0);
  for (uint64_t h : of_b) CopySimple(h, 1);
  EXPECT_EQ(ScreenStatsOf(b).copy_count, 9);
  EXPECT_EQ(SweepViewTable(), 0);
}

// A copy passes over the runs of 16 descriptors that hold no tracked view without looking them up:
// ranges that end just before or start just after a view, views at both ends of a run, runs 65536
// descriptors apart that share one bit, a range over the map's last and first bits, and a sweep
// that empties some runs and keeps others.
TEST_F(ViewTableTest, CopiesPassOverRunsWithoutViewsAndNeverOverAView) {
  RenderId a = Register(textures_[0]);
  RenderId b = Register(textures_[1]);
  const uint64_t q = kBase / kStep;  // the first descriptor of a run
  static_assert(kBase / kStep % 16 == 0, "the cases below count from the start of a run");
  const uint64_t first_of_run = (q + 32) * kStep, last_of_run = (q + 47) * kStep;
  const uint64_t alias = (q + 32 + 16 * 4096) * kStep;  // the same bit as first_of_run's run
  const uint64_t map_end = (16 * 4096 - 1) * kStep, map_start = 16 * 4096 * kStep;  // bits 4095, 0
  View(textures_[0], first_of_run);
  View(textures_[0], last_of_run);
  View(textures_[1], alias);
  View(textures_[1], map_end);
  View(textures_[1], map_start);
  struct Case {
    const char* what;
    uint64_t start;
    UINT count;
    int of_a, of_b;
  } cases[] = {
      {"the run before, to its last descriptor", (q + 16) * kStep, 16, 0, 0},
      {"from the descriptor before the view", (q + 31) * kStep, 2, 1, 0},
      {"the view alone", first_of_run, 1, 1, 0},
      {"the run between the two views", (q + 33) * kStep, 14, 0, 0},
      {"the run's last descriptor", last_of_run, 1, 1, 0},
      {"from the one after the run on", (q + 48) * kStep, 200, 0, 0},
      {"a long range over both", q * kStep, 1000, 2, 0},
      {"the aliased run but its view", (q + 33 + 16 * 4096) * kStep, 15, 0, 0},
      {"the aliased view", alias, 1, 0, 1},
      {"over the map's last and first bits", map_end - 3 * kStep, 8, 0, 2},
  };
  for (const Case& c : cases) {
    const int before_a = ScreenStatsOf(a).copy_count, before_b = ScreenStatsOf(b).copy_count;
    CopySimple(c.start, c.count);
    EXPECT_EQ(ScreenStatsOf(a).copy_count - before_a, c.of_a) << c.what;
    EXPECT_EQ(ScreenStatsOf(b).copy_count - before_b, c.of_b) << c.what;
  }

  // The view at the run's first descriptor is pointed away, the other one of its run stays; the
  // views at the map's ends are pointed away with nothing else in their runs. After the sweep the
  // views kept are found as before, and a new view in an emptied run is found at once.
  View(textures_[3], first_of_run);
  View(textures_[3], map_end);
  View(textures_[3], map_start);
  ASSERT_EQ(SweepViewTable(), 3);
  int before_a = ScreenStatsOf(a).copy_count, before_b = ScreenStatsOf(b).copy_count;
  CopySimple(q * kStep, 1000);
  CopySimple(alias - 64 * kStep, 128);
  CopySimple(map_end - 3 * kStep, 8);
  EXPECT_EQ(ScreenStatsOf(a).copy_count - before_a, 1) << "the view kept in the run of one emptied";
  EXPECT_EQ(ScreenStatsOf(b).copy_count - before_b, 1) << "the aliased view";
  View(textures_[1], map_start + kStep);
  before_b = ScreenStatsOf(b).copy_count;
  CopySimple(map_end - 3 * kStep, 8);
  EXPECT_EQ(ScreenStatsOf(b).copy_count - before_b, 1) << "a new view in a run the sweep emptied";
}

// The hooks' inline test lets a range go on uncounted only where no run it touches has its bit
// set; judged against the runs the views were made in, around views at a run's edges, an alias of
// one (16 × 4096 descriptors on), the map's wrap from its last word to its first, and a word's
// first bits, from ranges of one descriptor to more than one word of the map holds.
TEST_F(ViewTableTest, TheHooksMissTestPassesOnlyRangesOfRunsWithoutViews) {
  Register(textures_[0]);
  const uint64_t q = kBase / kStep;
  const uint64_t wrap = 16 * 4096;  // descriptors between two handles of one bit
  // q + 1072: the fourth run of a word of the map, for ranges that begin in the word before.
  const uint64_t views[] = {q + 32, q + 47, q + 32 + 16 * 4096 * 2, wrap - 90, wrap + 200, q + 700, q + 1072};
  std::vector<uint64_t> marked;  // the runs with a view, modulo the map
  for (uint64_t v : views) {
    View(textures_[0], v * kStep);
    marked.push_back(v / 16 % 4096);
  }
  const uint64_t lowest = q + 32, highest = q + 32 + 16 * 4096 * 2;
  int passed = 0, tested = 0;
  for (uint64_t around : {q, q + 660, q + 1000, wrap - 80, q + 16 * 4096, q + 16 * 4096 * 2}) {
    for (uint64_t first = around; first < around + 90; ++first) {
      for (UINT count : {1u, 2u, 15u, 16u, 17u, 40u, 1008u, 1030u}) {
        const uint64_t last = first + count - 1;
        bool may = false;
        if (first <= highest && last >= lowest) {
          may = last / 16 - first / 16 >= 64;
          for (uint64_t run = first / 16; run <= last / 16 && !may; ++run)
            for (uint64_t m : marked) may = may || run % 4096 == m;
        }
        const int before = TotalViewCopies();
        CopySimple(first * kStep, count);
        const bool counted = TotalViewCopies() != before;
        EXPECT_EQ(CopyMayCount(first * kStep, count), may) << "descriptors " << first << " + " << count;
        EXPECT_TRUE(may || !counted) << "descriptors " << first << " + " << count;
        ++tested;
        passed += !may;
      }
    }
  }
  // Both answers are seen.
  EXPECT_GT(passed, tested / 10);
  EXPECT_LT(passed, tested - tested / 10);
  EXPECT_FALSE(CopyMayCount(kBase, 0));
  EXPECT_FALSE(CopyMayCount((highest + 1) * kStep, 8));
}

// Every way a copy is observed counts each descriptor of the range that holds a view of a render,
// and no other: through the hooked device (which looks at the range before the runtime's call and
// counts from what it found after it), through CopyDescriptors alone and after a range without
// views (whose hook observes from the first range that may hold one), and the observation alone.
// Ranges of 1 to 1030 descriptors begin around views at the edges of runs, in stretches of runs
// with views broken by a run without, at a view pointed away from its render, and at two views
// 4096 descriptors apart, which share a hash slot; then a range longer than the table. Judged
// against the views made.
TEST_F(ViewTableTest, EveryCopyCountsExactlyTheViewsOfRendersInItsRange) {
  constexpr UINT kHeapSize = 4096 + 1200;
  constexpr UINT kLongest = 1030;
  constexpr UINT kMissed = 4;  // a source range before the copied one, in runs without views
  const ViewHeaps heaps(device_, kHeapSize, kLongest + kMissed);
  ASSERT_TRUE(heaps.made);
  const D3D12_CPU_DESCRIPTOR_HANDLE cpu = heaps.cpu, visible = heaps.visible;
  auto at = [&](UINT index) { return heaps.At(index); };
  // Index `run` is the first descriptor of a run of 16, with room below it.
  const UINT run = 16 + (16 - static_cast<UINT>(cpu.ptr / heaps.increment % 16)) % 16;

  const RenderId ids[2] = {Register(textures_[0]), Register(textures_[1])};
  std::vector<RenderId> held(kHeapSize, 0);
  auto view = [&](UINT index, int texture) {
    device_->CreateShaderResourceView(textures_[texture], nullptr, at(index));
    held[index] = texture < 2 ? ids[texture] : 0;
  };
  // A run's first and last descriptors, the next run's first (one stretch with the run before)
  // and the last of the run after it, then one after a run without a view.
  view(run, 0);
  view(run + 15, 0);
  view(run + 16, 1);
  view(run + 47, 0);
  view(run + 64 + 5, 1);
  // Pointed away from its render: its run keeps its bit.
  view(run + 200, 0);
  view(run + 200, 3);
  // Two of one hash slot: the later one probes on.
  view(run + 300, 0);
  view(run + 300 + 4096, 1);
  view(run + 700, 0);
  view(run + 1040, 1);

  const UINT areas[] = {run,       run + 16,  run + 47,   run + 64,         run + 200,
                        run + 300, run + 700, run + 1040, run + 300 + 4096, run + 300 + 4096 - 700};
  const UINT counts[] = {1, 2, 15, 16, 17, 33, 64, 200, kLongest};
  int checked = 0;
  for (UINT area : areas) {
    for (UINT first = area - 6; first <= area + 6; ++first) {
      for (UINT count : counts) {
        if (first + count > kHeapSize) continue;
        int expected[2] = {0, 0};
        for (UINT i = first; i < first + count; ++i)
          for (int r = 0; r < 2; ++r) expected[r] += held[i] == ids[r];
        const D3D12_CPU_DESCRIPTOR_HANDLE src = at(first);
        const D3D12_CPU_DESCRIPTOR_HANDLE two_srcs[2] = {at(run + 1100), src};
        const UINT two_sizes[2] = {kMissed, count};
        const UINT both = kMissed + count;
        const std::function<void()> ways[] = {
            [&] { device_->CopyDescriptorsSimple(count, visible, src, kCbvSrvUav); },
            [&] { device_->CopyDescriptors(1, &visible, &count, 1, &src, &count, kCbvSrvUav); },
            [&] { device_->CopyDescriptors(1, &visible, &both, 2, two_srcs, two_sizes, kCbvSrvUav); },
            [&] { CopySimple(src.ptr, count); },
        };
        for (int way = 0; way < 4; ++way) {
          const int before[2] = {ScreenStatsOf(ids[0]).copy_count, ScreenStatsOf(ids[1]).copy_count};
          const int total_before = TotalViewCopies();
          ways[way]();
          for (int r = 0; r < 2; ++r)
            EXPECT_EQ(ScreenStatsOf(ids[r]).copy_count - before[r], expected[r])
                << "way " << way << ", descriptors " << first - run << " + " << count << " from a run's first, render "
                << r;
          EXPECT_EQ(TotalViewCopies() - total_before, expected[0] + expected[1])
              << "way " << way << ", descriptors " << first - run << " + " << count;
          ++checked;
        }
      }
    }
  }
  EXPECT_GT(checked, 2000);

  // A view in every run of more runs than the table has slots: one stretch, longer than the table.
  for (UINT i = run; i < kHeapSize; i += 16) view(i, i / 16 % 2);
  int expected[2] = {0, 0};
  for (UINT i = 0; i < kHeapSize; ++i)
    for (int r = 0; r < 2; ++r) expected[r] += held[i] == ids[r];
  const int before[2] = {ScreenStatsOf(ids[0]).copy_count, ScreenStatsOf(ids[1]).copy_count};
  CopySimple(cpu.ptr, kHeapSize);
  for (int r = 0; r < 2; ++r) EXPECT_EQ(ScreenStatsOf(ids[r]).copy_count - before[r], expected[r]) << "render " << r;
}

// Copies on one thread while another empties slots and moves the copied handles up their probe
// sequence, again and again: a copy may be missed while a handle moves, never counted for the
// render of the handle that held the slot before.
TEST_F(ViewTableTest, CopiesDuringSweepsNeverCountForAnotherRender) {
  RenderId a = Register(textures_[0]);
  RenderId b = Register(textures_[1]);
  const uint64_t q = 1000;
  std::vector<uint64_t> of_a, of_b;  // all of one hash slot
  for (uint64_t i = 0; i < 12; ++i) (i < 8 ? of_a : of_b).push_back((q + i * kViewSlots) * kStep);
  std::atomic<bool> stop{false};
  std::atomic<int> made{0};
  std::thread copier([&] {
    while (!stop) {
      for (uint64_t h : of_b) CopySimple(h, 1);
      made.fetch_add(static_cast<int>(of_b.size()));
    }
  });
  // The rounds go on until the copier has made passes among them however the two threads are
  // scheduled (a loaded machine may not run it at all within a thousand rounds), then the copier
  // makes one whole pass after the last sweep, where b's views stand still and must count.
  const int copies_among_rounds = 10 * static_cast<int>(of_b.size());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int round = 0;
  for (; round < 1000 || made.load() < copies_among_rounds; ++round) {
    if (std::chrono::steady_clock::now() > deadline) break;
    for (uint64_t h : of_b) View(textures_[3], h);
    SweepViewTable();
    // a's views first, b's after them; then a's go and b's move up into their slots.
    for (uint64_t h : of_a) View(textures_[0], h);
    for (uint64_t h : of_b) View(textures_[1], h);
    for (uint64_t h : of_a) View(textures_[3], h);
    EXPECT_EQ(SweepViewTable(), 8);
  }
  EXPECT_GE(made.load(), copies_among_rounds) << "the copier made too few passes among " << round << " rounds";
  const int after_rounds = made.load();
  while (made.load() < after_rounds + 2 * static_cast<int>(of_b.size()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  stop = true;
  copier.join();
  EXPECT_EQ(ScreenStatsOf(a).copy_count, 0);
  EXPECT_GT(ScreenStatsOf(b).copy_count, 0);
  EXPECT_LE(ScreenStatsOf(b).copy_count, made.load());
  EXPECT_EQ(TotalViewCopies(), ScreenStatsOf(b).copy_count);
  for (uint64_t h : of_b) {
    int before = ScreenStatsOf(b).copy_count;
    CopySimple(h, 1);
    EXPECT_EQ(ScreenStatsOf(b).copy_count - before, 1);
  }
}

// Sixteen views of a fill the copies' reach from one hash slot and a view of b lies one slot
// beyond it; then the first slot's view leaves its render. A new view at b's handle must replace
// that far one, not be written into the free slot within reach beside it: the far copy would keep
// b, and a sweep, which moves it into reach, would count copies for b.
TEST_F(ViewTableTest, AViewAtAHandleStoredBeyondTheCopiesReachReplacesItThere) {
  const uint64_t q = 1000;
  auto at_probe = [&](uint64_t i) { return (q + i * kViewSlots) * kStep; };
  const uint64_t first = at_probe(0);
  const uint64_t beyond = at_probe(kCopyProbeLimitForTest);
  struct FarCase {
    const char* what;
    int now_of;  // the texture the far handle's new view is of: 2 = render c, 3 = no render
  };
  const FarCase cases[] = {{"a view of no render", 3}, {"a view of render c", 2}};
  for (const FarCase& c : cases) {
    ResetViewTableForTest();
    ResetRenderRegistryForTest();
    RenderId a = Register(textures_[0]);
    RenderId b = Register(textures_[1]);
    RenderId rc = Register(textures_[2]);
    for (uint64_t i = 0; i < kCopyProbeLimitForTest; ++i) View(textures_[0], at_probe(i));
    View(textures_[1], beyond);
    View(textures_[3], first);  // its slot is free to take again
    ASSERT_EQ(TrackedViewCount(), 17);

    View(textures_[c.now_of], beyond);
    EXPECT_EQ(TrackedViewCount(), 17) << c.what << ": the handle is in one slot";
    CopySimple(beyond, 1);
    EXPECT_EQ(ScreenStatsOf(rc).copy_count, c.now_of == 2 ? 1 : 0) << c.what << ": found within reach";
    // The view at the first handle, now in the far slot, is found there again.
    View(textures_[0], first);
    EXPECT_EQ(TrackedViewCount(), 17) << c.what;
    View(textures_[3], first);
    View(textures_[3], beyond);  // and the far handle's view leaves its render too

    EXPECT_EQ(SweepViewTable(), 2) << c.what;
    EXPECT_EQ(TrackedViewCount(), 15) << c.what;
    CopySimple(beyond, 1);
    CopySimple(first, 1);
    EXPECT_EQ(ScreenStatsOf(b).copy_count, 0) << c.what;
    EXPECT_EQ(TotalViewCopies(), c.now_of == 2 ? 1 : 0) << c.what;
    for (uint64_t i = 1; i < kCopyProbeLimitForTest; ++i) CopySimple(at_probe(i), 1);
    EXPECT_EQ(ScreenStatsOf(a).copy_count, 15) << c.what;
  }
}

// A full table whose only slot free to take again lies beyond the copies' reach from a new
// handle's hash slot: the view takes it rather than being lost, and a sweep brings it into reach.
TEST_F(ViewTableTest, AFullTableGivesANewViewASlotFreedBeyondTheCopiesReach) {
  RenderId a = Register(textures_[0]);
  RenderId b = Register(textures_[1]);
  for (uint64_t i = 0; i < kViewSlots; ++i) View(textures_[0], kBase + i * kStep);  // each at its hash slot
  const uint64_t late = kBase + kViewSlots * kStep;                                 // hashes to the slot of kBase
  const uint32_t freed_slot = (ViewSlotOf(late) + 20) & (kViewSlots - 1);
  uint64_t freed = 0;
  for (uint64_t i = 0; i < kViewSlots; ++i)
    if (ViewSlotOf(kBase + i * kStep) == freed_slot) freed = kBase + i * kStep;
  View(textures_[3], freed);
  View(textures_[1], late);
  EXPECT_FALSE(TakeViewTableFullNotice());
  EXPECT_EQ(TrackedViewCount(), kViewSlots);

  for (int i = 0; i < kMaxRenders - 1; ++i) Register(textures_[2]);  // a leaves the registry
  ASSERT_EQ(RenderIdOf(textures_[1]), b);
  EXPECT_EQ(SweepViewTable(), kViewSlots - 1);
  CopySimple(late, 1);
  EXPECT_EQ(ScreenStatsOf(b).copy_count, 1);
  EXPECT_EQ(ScreenStatsOf(a).copy_count, 0);
}

// A table nearly or wholly full of views at random handles, one of which leaves its render: the
// sweep puts the others back no farther from their hash slots, so no more of them than before lie
// out of the copies' reach, the run of held slots that wraps past the last slot included.
TEST_F(ViewTableTest, ASweepOfANearlyFullTableLeavesNoHandleFartherFromItsSlot) {
  RenderId r = Register(textures_[0]);
  for (int n : {3900, 4050, 4090, kViewSlots}) {
    ResetViewTableForTest();
    std::vector<uint64_t> handles;
    uint64_t seed = 7;
    while (TrackedViewCount() < n) {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      uint64_t h = 0x10000000ull + ((seed >> 20) & 0xFFFFFFull) * kStep;
      int before = TrackedViewCount();
      View(textures_[0], h);
      if (TrackedViewCount() > before) handles.push_back(h);
    }
    View(textures_[3], handles[7]);
    handles.erase(handles.begin() + 7);
    auto out_of_reach = [&] {
      int missed = 0;
      for (uint64_t h : handles) {
        int before = ScreenStatsOf(r).copy_count;
        CopySimple(h, 1);
        missed += ScreenStatsOf(r).copy_count == before;
      }
      return missed;
    };
    int before = out_of_reach();
    EXPECT_EQ(SweepViewTable(), 1) << n;
    int after = out_of_reach();
    printf("%d views: %d out of the copies' reach before the sweep, %d after\n", n, before, after);
    EXPECT_LE(after, before) << n << " views";
  }
}

// The worker's sweep waits for the view lock only when a slot may have become free to empty: a
// render left the registry or a view was pointed away from its render since the last sweep.
TEST_F(ViewTableTest, ASweepWithNothingNewToEmptyTakesNoLock) {
  struct SweepCase {
    const char* what;
    void (*before)(ID3D12Resource* const* textures);
    bool takes_lock;
    int emptied;
  };
  const SweepCase cases[] = {
      {"nothing since the last sweep", [](ID3D12Resource* const*) {}, false, 0},
      {"a new view of a tracked render", [](ID3D12Resource* const* t) { View(t[1], kBase + 9 * kStep); }, false, 0},
      {"a view pointed at no render", [](ID3D12Resource* const* t) { View(t[3], kBase); }, true, 1},
      {"a view pointed at another render", [](ID3D12Resource* const* t) { View(t[1], kBase); }, false, 0},
      {"a render left, no view was of it", [](ID3D12Resource* const* t) { Register(t[2]); }, true, 0},
      {"the render of a view left",
       [](ID3D12Resource* const* t) {
         Register(t[2]);
         Register(t[2]);
       },
       true, 1},
  };
  for (const SweepCase& c : cases) {
    ResetViewTableForTest();
    ResetRenderRegistryForTest();
    Register(textures_[2]);  // the oldest, with no view
    Register(textures_[0]);
    Register(textures_[1]);
    for (int i = 0; i < kMaxRenders - 3; ++i) Register(textures_[2]);
    View(textures_[0], kBase);
    View(textures_[1], kBase + kStep);
    SweepViewTable();
    c.before(textures_);

    int emptied = -1;
    const bool returned = ReturnsWhileTheLockIsHeld(c.takes_lock, [&] { emptied = SweepViewTable(); });
    EXPECT_EQ(returned, !c.takes_lock) << c.what;
    EXPECT_EQ(emptied, c.emptied) << c.what;
  }
}

}  // namespace
}  // namespace observe_test
