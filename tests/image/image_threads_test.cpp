// The encoder's worker pool: started once whatever the number of puts, bounded by the process's
// affinity, and right when several callers use it at the same time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#include <tlhelp32.h>
#elif defined(__linux__)
#include <dirent.h>
#include <sched.h>
#endif

#include "image/cpu_features.h"
#include "image/image_fit.h"
#include "image/texture_layout.h"
#include "image/worker_pool.h"

namespace {

std::vector<uint8_t> Noise(int w, int h, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> p(size_t(w) * h * 4);
  for (auto& v : p) v = uint8_t(rng());
  return p;
}

// Threads of this process as the system counts them.
int ThreadsNow() {
#if defined(_WIN32)
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return -1;
  THREADENTRY32 e;
  e.dwSize = sizeof e;
  int n = 0;
  for (BOOL ok = Thread32First(snap, &e); ok; ok = Thread32Next(snap, &e))
    if (e.th32OwnerProcessID == GetCurrentProcessId()) ++n;
  CloseHandle(snap);
  return n;
#elif defined(__linux__)
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
#else
  return -1;
#endif
}

TEST(WorkerPool, StartedOnceForAllPuts) {
  TextureLayout t;
  ASSERT_TRUE(ComputeBc3Layout(512, 512, 10, kFormatBc3Unorm, &t));
  const std::vector<uint8_t> pic = Noise(700, 600, 1);
  uint8_t* first = EncodeMipChainThreads(pic.data(), 700, 600, t, 0);
  ASSERT_NE(first, nullptr);
  std::free(first);
  EXPECT_EQ(PoolWorkerCount(), DefaultImageThreads() - 1);
  const int threads = ThreadsNow();
  ASSERT_GT(threads, 0);
  for (int i = 0; i < 20; ++i) std::free(EncodeMipChainThreads(pic.data(), 700, 600, t, 0));
  EXPECT_EQ(ThreadsNow(), threads);
}

// Every task runs exactly once, on no more threads than asked.
TEST(WorkerPool, RunsEachTaskOnceOnAtMostTheThreadsAsked) {
  struct Count {
    std::atomic<int> runs[64];
    std::atomic<int> inside{0}, most{0};
  } count;
  for (auto& r : count.runs) r = 0;
  auto task = [](void* context, int32_t i) {
    Count* c = static_cast<Count*>(context);
    const int now = ++c->inside;
    for (int m = c->most; now > m && !c->most.compare_exchange_weak(m, now);) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ++c->runs[i];
    --c->inside;
  };
  RunPoolTasks(64, 2, task, &count);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(count.runs[i], 1) << "task " << i;
  EXPECT_LE(count.most, 2);
  EXPECT_GE(count.most, PoolWorkerCount() > 0 ? 2 : 1);
}

// Callers on several threads at once (one finds the pool busy and works alone) all get the
// bytes of one thread.
TEST(WorkerPool, CallersAtTheSameTimeGetTheSameBytes) {
  TextureLayout t;
  ASSERT_TRUE(ComputeBc3Layout(256, 256, 9, kFormatBc3Unorm, &t));
  const std::vector<uint8_t> pic = Noise(600, 500, 2);
  uint8_t* want = EncodeMipChain(pic.data(), 600, 500, t);
  ASSERT_NE(want, nullptr);
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int k = 0; k < 4; ++k)
    callers.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        uint8_t* got = EncodeMipChainInBands(pic.data(), 600, 500, t, 16, 9);
        if (got == nullptr || std::memcmp(got, want, size_t(t.total_size)) != 0) ++wrong;
        std::free(got);
      }
    });
  for (std::thread& c : callers) c.join();
  EXPECT_EQ(wrong, 0);
  std::free(want);
}

// Restricted to two processors, the process may use one thread for a put.
TEST(WorkerPool, ThreadsFollowTheAffinity) {
#if defined(_WIN32)
  DWORD_PTR process = 0, system = 0;
  ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process, &system));
  const DWORD_PTR rest = process & (process - 1);  // without the lowest processor
  if (rest == 0) GTEST_SKIP() << "fewer than two processors";
  const DWORD_PTR two = (process & ~rest) | (rest & ~(rest & (rest - 1)));
  if (!SetProcessAffinityMask(GetCurrentProcess(), two)) GTEST_SKIP() << "affinity cannot be set here";
  const int allowed = AllowedProcessorCount(), threads = DefaultImageThreads();
  SetProcessAffinityMask(GetCurrentProcess(), process);
#elif defined(__linux__)
  cpu_set_t saved, two;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  CPU_ZERO(&two);
  for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < 2; ++cpu)
    if (CPU_ISSET(cpu, &saved)) CPU_SET(cpu, &two), ++n;
  if (CPU_COUNT(&two) < 2) GTEST_SKIP() << "fewer than two processors";
  ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
  const int allowed = AllowedProcessorCount(), threads = DefaultImageThreads();
  sched_setaffinity(0, sizeof saved, &saved);
#else
  GTEST_SKIP() << "no affinity here";
  const int allowed = 2, threads = 1;
#endif
  EXPECT_EQ(allowed, 2);
  EXPECT_EQ(threads, 1);
}

// A stream's tasks run only once released, each exactly once, on the pool's threads while the
// caller is away, and all of them by the time FinishPoolStream returns.
TEST(WorkerPool, StreamRunsNoTaskBeforeItsRelease) {
  struct Count {
    std::atomic<int> runs[48];
    std::atomic<int> released{0}, early{0}, ran_away{0};
  } count;
  for (auto& r : count.runs) r = 0;
  auto task = [](void* context, int32_t i) {
    Count* c = static_cast<Count*>(context);
    if (i >= c->released.load()) ++c->early;
    ++c->runs[i];
    ++c->ran_away;
  };
  PoolStream* s = BeginPoolStream(48, DefaultImageThreads(), task, &count);
  ASSERT_NE(s, nullptr);
  for (int32_t n = 0; n <= 48; n += 5) {
    count.released = n;  // before the release, so a task that sees less ran early
    ReleasePoolTasks(s, n);
    ReleasePoolTasks(s, n / 2);  // a smaller count takes nothing back
    std::this_thread::yield();
  }
  // With pool threads, the released tasks run while this thread does something else.
  if (PoolWorkerCount() > 0) {
    for (int spins = 0; count.ran_away.load() < 45 && spins < 20000000; ++spins) std::this_thread::yield();
    EXPECT_GE(count.ran_away.load(), 45);
  }
  count.released = 48;
  FinishPoolStream(s);
  for (int i = 0; i < 48; ++i) EXPECT_EQ(count.runs[i], 1) << "task " << i;
  EXPECT_EQ(count.early, 0);
}

// Tasks let go one at a time, each run before the next, so that every helper is waiting when the
// last is let go: that release must wake them all, or those left waiting keep FinishPoolStream
// (which waits for every helper to leave) from ever returning. The finish runs on a thread of its
// own, so that a stuck one fails the case instead of hanging it.
TEST(WorkerPool, StreamFinishesWithEveryHelperWaiting) {
  if (PoolWorkerCount() < 2) GTEST_SKIP() << "fewer than two pool threads";
  constexpr int32_t kTasks = 24;
  // Outliving the case, as a stuck finish would.
  static struct Count { std::atomic<int> runs[kTasks]; } count;
  static std::atomic<bool> finished{false};
  for (auto& r : count.runs) r = 0;
  auto task = [](void* context, int32_t i) { ++static_cast<Count*>(context)->runs[i]; };
  PoolStream* s = BeginPoolStream(kTasks, DefaultImageThreads(), task, &count);
  ASSERT_NE(s, nullptr);
  for (int32_t n = 1; n < kTasks; ++n) {
    ReleasePoolTasks(s, n);
    for (int spins = 0; count.runs[n - 1].load() == 0 && spins < 200000000; ++spins) std::this_thread::yield();
    ASSERT_EQ(count.runs[n - 1].load(), 1) << "task " << n - 1 << " did not run once released";
  }
  // The finish is awaited as an event; the 60 s are a bound only, as a finish that works is done
  // within milliseconds. Shared, so that the thread may still set it after a failed test returned.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finish = done->get_future();
  std::thread([s, done] {
    FinishPoolStream(s);
    finished = true;
    done->set_value();
  }).detach();
  finish.wait_for(std::chrono::seconds(60));
  ASSERT_TRUE(finished.load()) << "FinishPoolStream did not return: helpers were left waiting";
  for (int i = 0; i < kTasks; ++i) EXPECT_EQ(count.runs[i].load(), 1) << "task " << i;
}

// Tasks let go without a wake-up, with the helpers woken for them later or never, each run once,
// all of them by the time FinishPoolStream returns (its last release wakes every waiting helper).
TEST(WorkerPool, TasksLetGoWithoutAWakeUpAllRunByTheFinish) {
  if (PoolWorkerCount() < 1) GTEST_SKIP() << "no pool threads";
  struct Count {
    std::atomic<int> runs[8];
    std::atomic<int> all{0};
  } count;
  auto task = [](void* context, int32_t i) {
    Count* c = static_cast<Count*>(context);
    ++c->runs[i];
    ++c->all;
  };
  for (bool woken : {true, false}) {
    for (auto& r : count.runs) r = 0;
    count.all = 0;
    PoolStream* s = BeginPoolStream(8, DefaultImageThreads(), task, &count);
    ASSERT_NE(s, nullptr);
    ReleasePoolTasks(s, 4, false);
    if (woken) {
      WakePoolHelpers(s);
      for (int spins = 0; count.all.load() < 4 && spins < 200000000; ++spins) std::this_thread::yield();
      EXPECT_EQ(count.all.load(), 4) << "the woken helpers did not run the tasks let go";
    }
    ReleasePoolTasks(s, 7, false);
    FinishPoolStream(s);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(count.runs[i].load(), 1) << "task " << i << (woken ? " woken" : "");
  }
}

// Many short streams whose tasks are let go one at a time while the pool's threads take them: a
// helper that decides to wait while another thread takes the last task must still leave, or
// FinishPoolStream never returns. That take is brief and comes at no set moment, so the case runs
// enough streams for it to fall inside a helper's decision many times over.
#if defined(_WIN32)
constexpr int32_t kShortStreams = 2000;  // wake-ups cost more under Wine
#else
constexpr int32_t kShortStreams = 40000;
#endif
TEST(WorkerPool, ShortStreamsAllFinishWhileHelpersTakeTheLastTasks) {
  if (PoolWorkerCount() < 1) GTEST_SKIP() << "no pool threads";
  constexpr int32_t kTasks = 16;
  // Outliving the case, as a stuck finish would.
  static std::atomic<int64_t> runs{0};
  static std::atomic<int32_t> finished{0};
  static uint32_t task_length = 0;  // written only between streams
  runs = 0;
  finished = 0;
  auto task = [](void*, int32_t) {
    // Tasks of varied length, so that the last take falls at varied moments of the helpers' waits.
    for (volatile uint32_t k = 0; k < task_length; k = k + 1) {
    }
    ++runs;
  };
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> all = done->get_future();
  std::thread([task, done] {
    for (int32_t n = 0; n < kShortStreams; ++n) {
      task_length = (uint32_t(n) * 2654435761u) >> 20;
      PoolStream* s = BeginPoolStream(kTasks, DefaultImageThreads(), task, nullptr);
      if (s == nullptr) return;
      for (int32_t k = 1; k <= kTasks; ++k) ReleasePoolTasks(s, k);
      FinishPoolStream(s);
      ++finished;
    }
    done->set_value();
  }).detach();
  // A bound only: the streams take seconds at most when no wake-up is lost.
  all.wait_for(std::chrono::seconds(120));
  ASSERT_EQ(finished.load(), kShortStreams) << "a FinishPoolStream did not return: a helper was left waiting";
  EXPECT_EQ(runs.load(), int64_t(kShortStreams) * kTasks);
}

// The picture arriving in pieces while the chain is encoded: the same bytes as all at once, with the
// pool free or busy with another stream, and a cancelled stream leaves the pool usable.
TEST(WorkerPool, StreamsGiveTheBytesOfOneThread) {
  TextureLayout t;
  ASSERT_TRUE(ComputeBc3Layout(384, 384, 9, kFormatBc3Unorm, &t));
  const int w = 1000, h = 900;
  const std::vector<uint8_t> pic = Noise(w, h, 3);
  uint8_t* want = EncodeMipChain(pic.data(), w, h, t);
  ASSERT_NE(want, nullptr);
  std::vector<uint8_t> arriving(pic.size(), 0xA5);
  BandStream* holder = StartBandStream(arriving.data(), w, h, t, DefaultImageThreads(), 12, Bc3Quality::kExact);
  ASSERT_NE(holder, nullptr);
  std::vector<uint8_t> second(pic.size(), 0x5A);
  BandStream* busy = StartBandStream(second.data(), w, h, t, DefaultImageThreads(), 12, Bc3Quality::kExact);
  ASSERT_NE(busy, nullptr);
  for (int y = 0; y < h; y += 37) {
    const int rows = y + 37 < h ? y + 37 : h;
    std::memcpy(&arriving[size_t(y) * w * 4], &pic[size_t(y) * w * 4], size_t(rows - y) * w * 4);
    std::memcpy(&second[size_t(y) * w * 4], &pic[size_t(y) * w * 4], size_t(rows - y) * w * 4);
    BandStreamRows(holder, rows);
    BandStreamRows(busy, rows);
  }
  uint8_t* got_busy = FinishBandStream(busy);
  uint8_t* got = FinishBandStream(holder);
  EXPECT_TRUE(got && std::memcmp(got, want, size_t(t.total_size)) == 0);
  EXPECT_TRUE(got_busy && std::memcmp(got_busy, want, size_t(t.total_size)) == 0);
  std::free(got);
  std::free(got_busy);

  BandStream* cancelled = StartBandStream(arriving.data(), w, h, t, DefaultImageThreads(), 12, Bc3Quality::kExact);
  ASSERT_NE(cancelled, nullptr);
  BandStreamRows(cancelled, h / 2);
  CancelBandStream(cancelled);
  got = EncodeMipChainInBands(pic.data(), w, h, t, DefaultImageThreads(), 12);
  EXPECT_TRUE(got && std::memcmp(got, want, size_t(t.total_size)) == 0);
  std::free(got);
  std::free(want);
}

}  // namespace
