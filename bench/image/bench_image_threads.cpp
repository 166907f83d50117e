// The encoder on 1 to N threads (N: the most a put may use here) for the usual puts, the one-level
// layout and an enlargement, beside their floors and goals; and what one put pays just to hand
// work to other threads. Built natively and for Windows (run under Wine, where starting threads
// is costly). Prints plain text, judges nothing.
//   bench_image_threads [--quick]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/bench_report.h"
#include "image/image_fit.h"
#include "image/texture_layout.h"
#include "image/worker_pool.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Median wall time of `reps` runs of f (after one warm-up run).
template <class F>
double MedianMs(int reps, F f) {
  f();
  std::vector<double> t;
  for (int i = 0; i < reps; ++i) {
    const Clock::time_point a = Clock::now();
    f();
    t.push_back(Ms(Clock::now() - a));
  }
  return Median(t);
}

double EncodeMs(const std::vector<uint8_t>& pic, int w, int h, const TextureLayout& t, int threads, int reps) {
  return MedianMs(reps, [&] {
    uint8_t* c = EncodeMipChainThreads(pic.data(), w, h, t, threads);
    if (c == nullptr) std::printf("  (encoding failed: out of memory)\n");
    std::free(c);
  });
}

// Reading the picture once: the floor of any put of it on one thread.
double ReadMs(const std::vector<uint8_t>& pic, int reps) {
  volatile uint64_t sink = 0;
  return MedianMs(reps, [&] { sink = sink + ReadPictureOnce(pic); });
}

struct Job {
  const char* name;
  int w, h;            // picture
  int tw, th, levels;  // texture
  double goal;         // on the most threads, as a share of one thread's time (0: none)
};

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const int reps = quick ? 5 : 15;
  const int n = DefaultImageThreads();
  std::printf("threads a put may use here: %d (of %u processors)\n", n, std::thread::hardware_concurrency());
  // Other work on the machine shows in every figure with more than one thread. Under Wine the
  // machine's root is drive Z:.
  for (const char* path : {"/proc/loadavg", "Z:\\proc\\loadavg"}) {
    char line[64] = {};
    if (FILE* f = std::fopen(path, "r")) {
      double l1, l5, l15;
      if (std::fgets(line, sizeof line, f) && std::sscanf(line, "%lf %lf %lf", &l1, &l5, &l15) == 3)
        std::printf("machine load (1, 5, 15 min): %.2f %.2f %.2f\n", l1, l5, l15);
      std::fclose(f);
      break;
    }
  }

  const Job jobs[] = {
      {"4096x4096 into 1536/11", 4096, 4096, 1536, 1536, 11, 0.25},
      {"1536x1536 into 1536/11", 1536, 1536, 1536, 1536, 11, 0},
      {"4096x4096 into 2048/1", 4096, 4096, 2048, 2048, 1, 0},
      {"1024x1024 into 1536/11", 1024, 1024, 1536, 1536, 11, 0},
      {"8192x2048 into 2048/12", 8192, 2048, 2048, 2048, 12, 0},
      {"8192x1 into 2048/12", 8192, 1, 2048, 2048, 12, 0},
  };
  constexpr size_t kJobs = sizeof jobs / sizeof jobs[0];
  std::vector<uint8_t> pictures[kJobs];
  double shares[kJobs] = {};
  for (size_t j = 0; j < kJobs; ++j) {
    const Job& job = jobs[j];
    std::vector<uint8_t>& pic = pictures[j];
    for (size_t k = 0; k < j && pic.empty(); ++k)
      if (jobs[k].w == job.w && jobs[k].h == job.h) pic = pictures[k];
    if (pic.empty()) pic = MakeBenchPicture(job.w, job.h);
    TextureLayout t;
    ComputeBc3Layout(uint64_t(job.tw), uint32_t(job.th), uint32_t(job.levels), kFormatBc3Unorm, &t);
    const double read = ReadMs(pic, reps);
    std::printf("\n%s (floor: reading the picture once %.2f ms)\n", job.name, read);
    std::printf("  threads      ms   share of 1 thread   ideal\n");
    double one = 0;
    for (int k = 1; k <= n; ++k) {
      const double ms = EncodeMs(pic, job.w, job.h, t, k, reps);
      if (k == 1) one = ms;
      std::printf("  %7d %7.2f   %17.2f   %5.2f\n", k, ms, ms / one, 1.0 / k);
      if (k == n) shares[j] = ms / one;
      if (k == n && job.goal > 0)
        std::printf("  goal on %d threads: share <= %.2f; measured %.2f\n", n, job.goal, ms / one);
    }
  }

  std::printf(
      "\nOn %d threads, share of one thread's time (ideal %.2f; goal: the 4096 job <= %.2f, the "
      "others alike):\n",
      n, 1.0 / n, jobs[0].goal);
  for (size_t j = 0; j < kJobs; ++j) std::printf("  %-26s %5.2f\n", jobs[j].name, shares[j]);

  // What handing a put to other threads costs: one task of 0.1 ms for each thread, on threads
  // started and joined for the put (as before the pool) and on the pool.
  std::printf("\nHanding %d tasks of 0.1 ms to %d threads (floor: 0.1 ms)\n", n, n);
  const PoolTask spin = [](void*, int32_t) {
    const Clock::time_point end = Clock::now() + std::chrono::microseconds(100);
    while (Clock::now() < end) {
    }
  };
  const double spawn = MedianMs(reps * 4, [&] {
    std::thread t[16];
    for (int k = 1; k < n; ++k) t[k] = std::thread(spin, nullptr, k);
    spin(nullptr, 0);
    for (int k = 1; k < n; ++k) t[k].join();
  });
  const double pool = MedianMs(reps * 4, [&] { RunPoolTasks(n, n, spin, nullptr); });
  std::printf("  threads started for the put: %8.3f ms\n", spawn);
  std::printf("  the pool (%d workers):         %8.3f ms\n", PoolWorkerCount(), pool);
  return 0;
}
