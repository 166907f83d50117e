// What the descriptor-copy hook adds to the game's hottest call: the hooked CopyDescriptorsSimple
// against the runtime's own routine (the floor), on the real device under Wine. Each round times
// both, one after the other, so that a busy machine moves both alike; the figures are medians of
// the rounds, on one CPU, each beside its standard error; the runtime's call timed against itself
// the same way shows what the sampling alone makes of no difference. Prints figures and the goals
// beside them; judges nothing.
#include <windows.h>

#include <d3d12.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/bench_report.h"
#include "common/module_state.h"
#include "hooks/device_hooks.h"
#include "observe/render_registry.h"
#include "observe/view_table.h"
#include "standin/texture_desc.h"

// For counting instructions: with Valgrind's headers the profile loop (--profile) turns
// callgrind's collection on and off around itself, so that `valgrind --tool=callgrind
// --collect-atstart=no` counts that loop alone.
#if defined(SABLETINT_BENCH_CALLGRIND)
#include <callgrind.h>
#define ST_PROFILE_COLLECT() CALLGRIND_TOGGLE_COLLECT
#define ST_PROFILE_DUMP() CALLGRIND_DUMP_STATS
#else
#define ST_PROFILE_DUMP() \
  do {                    \
  } while (0)
#define ST_PROFILE_COLLECT() \
  do {                       \
  } while (0)
#endif

namespace {

using CopySimpleFn = void(STDMETHODCALLTYPE*)(ID3D12Device*, UINT, D3D12_CPU_DESCRIPTOR_HANDLE,
                                              D3D12_CPU_DESCRIPTOR_HANDLE, D3D12_DESCRIPTOR_HEAP_TYPE);

// Many short rounds: a moment off the CPU spoils few of them, and the median passes over those.
constexpr int kRounds = 201;
// Each side of a round lasts about this long, long beside the clock's tick (100 ns under Wine).
constexpr double kSideNs = 150e3;
// The nearly full table's rounds, each a table made anew.
constexpr int kTableRounds = 31;
constexpr UINT kHeapSize = 4096;
constexpr UINT kCounts[] = {1, 8, 32};
constexpr UINT kLargest = 32;
constexpr UINT kSessionViews = 6000;
// Goals, in ns per descriptor of a copy of kLargest descriptors, over the unhooked call.
constexpr double kNoRenderGoalNs = 1.0;
constexpr double kMissGoalNs = 0.5;
constexpr double kHitGoalNs = 2.0;

double NowNs() {
  static const double ns_per_tick = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return 1e9 / double(f.QuadPart);
  }();
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return double(t.QuadPart) * ns_per_tick;
}

struct Figures {
  double unhooked;  // ns per call
  double hooked;
  double added;        // median of the rounds' differences
  double added_error;  // its standard error, from the spread of the differences
};

// Each round: as many calls of each as take about kSideNs, the order alternating between rounds.
template <typename Unhooked, typename Hooked>
Figures Measure(Unhooked unhooked, Hooked hooked) {
  constexpr int kTrialCalls = 2000;
  double start = NowNs();
  for (int i = 0; i < kTrialCalls; ++i) hooked();
  const double per_call = (NowNs() - start) / kTrialCalls;
  const int calls = std::max(100, std::min(1000000, int(kSideNs / std::max(per_call, 0.1))));
  std::vector<double> a, b, d;
  for (int r = 0; r < kRounds; ++r) {
    double times[2];
    for (int k = 0; k < 2; ++k) {
      bool hook = (k == 0) == (r % 2 == 1);
      double start = NowNs();
      if (hook)
        for (int i = 0; i < calls; ++i) hooked();
      else
        for (int i = 0; i < calls; ++i) unhooked();
      times[hook] = (NowNs() - start) / calls;
    }
    a.push_back(times[0]);
    b.push_back(times[1]);
    d.push_back(times[1] - times[0]);
  }
  // The median's standard error, 1.2533 sigma / sqrt(n), with sigma from the interquartile range
  // (1.349 sigma for a normal spread), which the rounds spoilt by the machine hardly move.
  std::vector<double> sorted = d;
  std::sort(sorted.begin(), sorted.end());
  const double iqr = sorted[sorted.size() * 3 / 4] - sorted[sorted.size() / 4];
  return {Median(a), Median(b), Median(d), 1.2533 * iqr / 1.349 / std::sqrt(double(d.size()))};
}

}  // namespace

int main(int argc, char** argv) {
  const bool colour = StdoutIsTerminal();
  // The whole run on the CPU it started on: rounds split between cores would differ by more than
  // the hook costs. Above the other threads of the machine's programs where the system lets it.
  const DWORD own_cpu = GetCurrentProcessorNumber();
  SetThreadAffinityMask(GetCurrentThread(), DWORD_PTR{1} << own_cpu);
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
  // --profile CASE CALLS: only CALLS copies of kLargest descriptors of one case, for a profiler.
  const char* profile = argc == 4 && strcmp(argv[1], "--profile") == 0 ? argv[2] : nullptr;
  const long profile_calls = profile ? strtol(argv[3], nullptr, 10) : 0;
  LoadLibraryW(L"d3d12.dll");
  if (!InstallDeviceHooks()) {
    printf("could not install the hooks\n");
    return 1;
  }
  ID3D12Device* device = nullptr;
  if (FAILED(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, __uuidof(ID3D12Device),
                               reinterpret_cast<void**>(&device)))) {
    printf("no device\n");
    return 1;
  }
  auto unhooked = reinterpret_cast<CopySimpleFn>(FindSavedRoutine(device, 9));

  auto make_heap = [&](D3D12_DESCRIPTOR_HEAP_TYPE type, bool visible) {
    D3D12_DESCRIPTOR_HEAP_DESC desc = {};
    desc.Type = type;
    desc.NumDescriptors = type == D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER ? 1024 : kHeapSize;
    if (visible) desc.Flags = D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE;
    ID3D12DescriptorHeap* heap = nullptr;
    device->CreateDescriptorHeap(&desc, __uuidof(ID3D12DescriptorHeap), reinterpret_cast<void**>(&heap));
    return heap;
  };
  ID3D12DescriptorHeap* cpu_heap = make_heap(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, false);
  ID3D12DescriptorHeap* visible_heap = make_heap(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, true);
  ID3D12DescriptorHeap* sampler_cpu = make_heap(D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER, false);
  ID3D12DescriptorHeap* sampler_visible = make_heap(D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER, true);
  if (!cpu_heap || !visible_heap || !sampler_cpu || !sampler_visible) {
    printf("no descriptor heaps\n");
    return 1;
  }
  const UINT increment = DescriptorIncrement;
  const D3D12_CPU_DESCRIPTOR_HANDLE cpu = cpu_heap->GetCPUDescriptorHandleForHeapStart();
  const D3D12_CPU_DESCRIPTOR_HANDLE visible = visible_heap->GetCPUDescriptorHandleForHeapStart();
  auto at = [&](UINT index) { return D3D12_CPU_DESCRIPTOR_HANDLE{cpu.ptr + SIZE_T(index) * increment}; };

  // 64 textures registered as renders (their own shape does not matter to the copy path), with
  // views at both ends of the heap so that the bounds span it all.
  std::vector<ID3D12Resource*> textures;
  D3D12_HEAP_PROPERTIES heap = HeapOfType(D3D12_HEAP_TYPE_DEFAULT);
  D3D12_RESOURCE_DESC desc = Texture2DDesc(64, 64, 1, DXGI_FORMAT_BC3_UNORM);
  for (int i = 0; i < kMaxRenders; ++i) {
    ID3D12Resource* t = nullptr;
    device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_COMMON, nullptr,
                                    __uuidof(ID3D12Resource), reinterpret_cast<void**>(&t));
    if (!t) {
      printf("texture %d failed\n", i);
      return 1;
    }
    textures.push_back(t);
  }
  auto track_renders = [&] {
    for (int i = 0; i < kMaxRenders; ++i) {
      void* out = textures[i];
      RegisterRender(device, {D3D12_RESOURCE_DIMENSION_TEXTURE2D, 1024, 1024, 1, DXGI_FORMAT_BC3_UNORM, S_OK, &out});
      UINT slot = i < 32 ? UINT(i) : kHeapSize - 64 + UINT(i);
      device->CreateShaderResourceView(textures[i], nullptr, at(slot));
    }
  };

  // A long session: 6000 views at fresh descriptors of a larger heap, ten for each render, while
  // 600 renders come and leave the registry; the worker's sweep has run since.
  ID3D12DescriptorHeap* session_heap = nullptr;
  {
    D3D12_DESCRIPTOR_HEAP_DESC session_desc = {};
    session_desc.Type = D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV;
    session_desc.NumDescriptors = kSessionViews;
    device->CreateDescriptorHeap(&session_desc, __uuidof(ID3D12DescriptorHeap),
                                 reinterpret_cast<void**>(&session_heap));
  }
  if (!session_heap) {
    printf("no descriptor heap for the long session\n");
    return 1;
  }
  const D3D12_CPU_DESCRIPTOR_HANDLE session = session_heap->GetCPUDescriptorHandleForHeapStart();
  auto session_at = [&](UINT index) { return D3D12_CPU_DESCRIPTOR_HANDLE{session.ptr + SIZE_T(index) * increment}; };
  auto long_session = [&] {
    for (UINT v = 0; v < kSessionViews; ++v) {
      ID3D12Resource* t = textures[(v / 10) % kMaxRenders];
      if (v % 10 == 0) {
        void* out = t;
        RegisterRender(device, {D3D12_RESOURCE_DIMENSION_TEXTURE2D, 1024, 1024, 1, DXGI_FORMAT_BC3_UNORM, S_OK, &out});
      }
      device->CreateShaderResourceView(t, nullptr, session_at(v));
    }
    double start = NowNs();
    int emptied = SweepViewTable();
    double first = NowNs() - start;
    start = NowNs();
    SweepViewTable();
    printf(
        "(long session: %d views tracked after a sweep that emptied %d slots in %.1f us; a sweep with nothing "
        "new to empty %.1f us, without the view lock)\n",
        TrackedViewCount(), emptied, first / 1000, (NowNs() - start) / 1000);
  };

  if (profile) {
    // hit, miss: the observation alone; hit-call, miss-call: through the hooked device; floor-hit,
    // floor-miss: the runtime's own routine.
    const bool hit = strstr(profile, "hit") != nullptr;
    const bool call = strstr(profile, "-call") != nullptr;
    const bool floor = strncmp(profile, "floor", 5) == 0;
    ResetViewTableForTest();
    ResetRenderRegistryForTest();
    track_renders();
    const D3D12_CPU_DESCRIPTOR_HANDLE src = at(hit ? 0 : 1000);
    const D3D12_DESCRIPTOR_HEAP_TYPE type = D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV;
    ST_PROFILE_COLLECT();
    for (long i = 0; i < profile_calls; ++i) {
      if (floor)
        unhooked(device, kLargest, visible, src, type);
      else if (call)
        device->CopyDescriptorsSimple(kLargest, visible, src, type);
      else
        ObserveCopyDescriptorsSimple(kLargest, src, type);
    }
    ST_PROFILE_COLLECT();
    ST_PROFILE_DUMP();
    printf("profile %s: %ld copies of %u descriptors, %d counted\n", profile, profile_calls, kLargest,
           TotalViewCopies());
    fflush(stdout);
    // Without the runtime's teardown, which the figures leave out and which under valgrind does
    // not always end.
    TerminateProcess(GetCurrentProcess(), 0);
  }

  enum Setup { kNothing, kRenders, kLongSession };
  struct Scenario {
    const char* name;
    Setup setup;
    D3D12_DESCRIPTOR_HEAP_TYPE type;
    UINT first;  // source start, as a heap index
  };
  const Scenario scenarios[] = {
      {"sampler heap: the call-through only", kRenders, D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER, 0},
      {"no render tracked", kNothing, D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 1000},
      {"64 renders, the range misses them", kRenders, D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 1000},
      {"64 renders, every descriptor a hit", kRenders, D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 0},
      {"long session, the range misses", kLongSession, D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 1000},
  };
  constexpr int kScenarios = sizeof scenarios / sizeof scenarios[0];

  printf("CopyDescriptorsSimple on the real device (increment %u), median of %d paired rounds on CPU %lu, ns\n",
         increment, kRounds, static_cast<unsigned long>(own_cpu));
  printf("%-38s %4s %18s %10s %11s %13s %8s\n", "case", "n", "unhooked (floor)", "hooked", "added/call", "added/descr.",
         "+-");
  double added_at_largest[kScenarios] = {}, floor_at_largest[kScenarios] = {}, ratio_at_largest[kScenarios] = {};
  double error_at_largest[kScenarios] = {};
  double per_call[kScenarios] = {}, per_descriptor[kScenarios] = {};
  double alone[kScenarios][3] = {}, alone_error[kScenarios][3] = {};
  Figures itself = {};  // the runtime's call against itself, at n = kLargest over a miss
  int hit_copies = 0;
  for (int s = 0; s < kScenarios; ++s) {
    const Scenario& sc = scenarios[s];
    ResetViewTableForTest();
    ResetRenderRegistryForTest();
    if (sc.setup == kRenders) track_renders();
    if (sc.setup == kLongSession) long_session();
    bool sampler = sc.type == D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER;
    D3D12_CPU_DESCRIPTOR_HANDLE src = sampler                    ? sampler_cpu->GetCPUDescriptorHandleForHeapStart()
                                      : sc.setup == kLongSession ? session_at(sc.first)
                                                                 : at(sc.first);
    D3D12_CPU_DESCRIPTOR_HANDLE dst = sampler ? sampler_visible->GetCPUDescriptorHandleForHeapStart() : visible;
    double added_one = 0;
    for (int c = 0; c < 3; ++c) {
      const UINT n = kCounts[c];
      // The observation alone, without the device call, against an empty loop.
      Figures f = Measure([] {}, [&] { ObserveCopyDescriptorsSimple(n, src, sc.type); });
      alone[s][c] = f.added;
      alone_error[s][c] = f.added_error;
    }
    if (s == 2)
      itself = Measure([&] { unhooked(device, kLargest, dst, src, sc.type); },
                       [&] { unhooked(device, kLargest, dst, src, sc.type); });
    for (UINT n : kCounts) {
      Figures f = Measure([&] { unhooked(device, n, dst, src, sc.type); },
                          [&] { device->CopyDescriptorsSimple(n, dst, src, sc.type); });
      printf("%-38s %4u %18.1f %10.1f %11.1f %13.2f %8.2f\n", sc.name, n, f.unhooked, f.hooked, f.added, f.added / n,
             f.added_error / n);
      if (n == 1) added_one = f.added;
      if (s == 3) hit_copies = TotalViewCopies();
      if (n == kLargest) {
        added_at_largest[s] = f.added / n;
        error_at_largest[s] = f.added_error / n;
        floor_at_largest[s] = f.unhooked / n;
        ratio_at_largest[s] = f.hooked / f.unhooked;
        per_call[s] = added_one;
        per_descriptor[s] = (f.added - added_one) / (kLargest - 1);
      }
    }
  }
  printf("\nhook cost (from n = 1 and n = %u)          per call   per descriptor\n", kLargest);
  for (int s = 0; s < kScenarios; ++s)
    printf("  %-40s %8.1f %16.2f\n", scenarios[s].name, per_call[s], per_descriptor[s]);
  printf("\nthe observation alone (no device call), ns per call:   n = %u     n = %u     n = %u\n", kCounts[0],
         kCounts[1], kCounts[2]);
  for (int s = 0; s < kScenarios; ++s)
    printf("  %-40s %10.1f %9.1f %9.1f\n", scenarios[s].name, alone[s][0], alone[s][1], alone[s][2]);
  printf("\ngoals, added ns per descriptor at n = %u over the unhooked call, +- its standard error\n", kLargest);
  printf("  no render tracked: %+.2f +-%.2f (goal <= %.1f) %s\n", added_at_largest[1], error_at_largest[1],
         kNoRenderGoalNs, Verdict(added_at_largest[1] <= kNoRenderGoalNs, colour));
  printf("  a miss over 64 renders: %+.2f +-%.2f (goal <= %.1f) %s\n", added_at_largest[2], error_at_largest[2],
         kMissGoalNs, Verdict(added_at_largest[2] <= kMissGoalNs, colour));
  printf("  every descriptor a hit: %+.2f +-%.2f (goal <= %.1f) %s\n", added_at_largest[3], error_at_largest[3],
         kHitGoalNs, Verdict(added_at_largest[3] <= kHitGoalNs, colour));
  printf("  (the runtime's call against itself, timed the same way: %+.2f +-%.2f)\n", itself.added / kLargest,
         itself.added_error / kLargest);
  printf("goals, the observation alone, ns per descriptor at n = %u\n", kLargest);
  printf("  a miss over 64 renders: %.2f +-%.2f (goal <= %.1f) %s\n", alone[2][2] / kLargest,
         alone_error[2][2] / kLargest, kMissGoalNs, Verdict(alone[2][2] / kLargest <= kMissGoalNs, colour));
  printf("  every descriptor a hit: %.2f +-%.2f (goal <= %.1f) %s\n", alone[3][2] / kLargest,
         alone_error[3][2] / kLargest, kHitGoalNs, Verdict(alone[3][2] / kLargest <= kHitGoalNs, colour));
  printf("  (a long session's table, swept: %+.2f)\n", added_at_largest[4]);
  printf("copies counted in the hit case: %d\n", hit_copies);
  // One line a figure, "row: name | now | floor | ratio", which script/bench gathers into one table.
  for (int s : {2, 3})
    printf(
        "row: hook, %s | %+.2f +-%.2f ns per descriptor (alone %.2f) | %.1f ns per descriptor = the runtime's call | "
        "%.2f\n",
        scenarios[s].name, added_at_largest[s], error_at_largest[s], alone[s][2] / kLargest, floor_at_largest[s],
        ratio_at_largest[s]);

  // A nearly full table: views at random handles, one then pointed away from its render. The sweep
  // that empties its slot and puts the rest back, the sweep after it with nothing new to empty,
  // a view at a handle not in the table (it probes on to an empty slot) and how many views lie
  // out of the copies' reach before and after the sweep.
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  printf("\nnearly full view table, median of %d rounds (the clock ticks every %.0f ns)\n", kTableRounds,
         1e9 / double(frequency.QuadPart));
  printf("%6s %18s %22s %20s %24s\n", "views", "sweep (lock), us", "nothing new to empty", "new handle's view",
         "out of reach before/after");
  for (int views : {3000, 3900, 4090}) {
    std::vector<double> sweep, idle, fresh;
    int out_before = 0, out_after = 0;
    for (int r = 0; r < kTableRounds; ++r) {
      ResetViewTableForTest();
      ResetRenderRegistryForTest();
      void* out = textures[0];
      RegisterRender(device, {D3D12_RESOURCE_DIMENSION_TEXTURE2D, 1024, 1024, 1, DXGI_FORMAT_BC3_UNORM, S_OK, &out});
      std::vector<uint64_t> handles;
      uint64_t seed = 7 + r;
      for (int i = 0; i < views; ++i) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        handles.push_back(0x10000000ull + ((seed >> 20) & 0xFFFFFFull) * increment);
        TrackView(device, textures[0], nullptr, {SIZE_T(handles.back())});
      }
      TrackView(device, textures[1], nullptr, {SIZE_T(handles[7])});  // no render: textures[1] is not registered
      handles.erase(handles.begin() + 7);
      auto out_of_reach = [&] {
        int missed = 0;
        for (uint64_t h : handles) {
          int before = TotalViewCopies();
          CountViewCopies(h, 1);
          missed += TotalViewCopies() == before;
        }
        return missed;
      };
      if (r == 0) out_before = out_of_reach();
      double start = NowNs();
      SweepViewTable();
      sweep.push_back((NowNs() - start) / 1000);
      start = NowNs();
      SweepViewTable();
      idle.push_back(NowNs() - start);
      if (r == 0) out_after = out_of_reach();
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      SIZE_T extra = SIZE_T(0x20000000ull + ((seed >> 20) & 0xFFFFFFull) * increment);
      start = NowNs();
      TrackView(device, textures[0], nullptr, {extra});
      fresh.push_back(NowNs() - start);
    }
    printf("%6d %18.1f %19.0f ns %17.0f ns %16d / %d\n", views, Median(sweep), Median(idle), Median(fresh), out_before,
           out_after);
  }
  ResetViewTableForTest();
  ResetRenderRegistryForTest();
  return 0;
}
