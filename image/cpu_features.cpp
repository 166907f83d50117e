/*
 * Answers two questions about the machine: whether AVX2 can be used, and how many processors the
 * process may run on. The first is worked out once and kept; the second is asked afresh on each
 * call.
 */
#include "image/cpu_features.h"

#include <thread>

#if defined(_WIN32)
#include <windows.h>
#elif defined(__linux__)
#include <sched.h>
#endif

#if SABLETINT_X64
#if defined(_MSC_VER) && !defined(__clang__)
static void Cpuid(int leaf, int sub, int r[4]) { __cpuidex(r, leaf, sub); }
static unsigned long long Xgetbv0() { return _xgetbv(0); }
#else
#include <cpuid.h>
static void Cpuid(int leaf, int sub, int r[4]) {
  unsigned a, b, c, d;
  __cpuid_count(leaf, sub, a, b, c, d);
  r[0] = int(a), r[1] = int(b), r[2] = int(c), r[3] = int(d);
}
static unsigned long long Xgetbv0() {
  unsigned lo, hi;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (unsigned long long)hi << 32 | lo;
}
#endif

static bool DetectAvx2() {
  int r[4];
  Cpuid(0, 0, r);
  // Leaf 7 may be read only if the processor reports that it exists.
  if (r[0] < 7) return false;
  Cpuid(1, 0, r);
  const bool osxsave = (r[2] >> 27) & 1, avx = (r[2] >> 28) & 1;
  if (!osxsave || !avx) return false;
  // XGETBV faults without OSXSAVE, hence the test above. Bits 1 and 2 are the XMM and YMM state,
  // and both must be enabled.
  if ((Xgetbv0() & 6) != 6) return false;
  Cpuid(7, 0, r);
  return (r[1] >> 5) & 1;
}

bool CpuHasAvx2() {
  static const bool has = DetectAvx2();
  return has;
}
#else
bool CpuHasAvx2() { return false; }
#endif

int AllowedProcessorCount() {
  int n = int(std::thread::hardware_concurrency());
#if defined(_WIN32)
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    n = 0;
    // Each step clears the lowest set bit, so mask 1011 counts 3.
    for (unsigned long long m = process; m != 0; m &= m - 1) ++n;
  }
#elif defined(__linux__)
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) n = CPU_COUNT(&set);
#endif
  // hardware_concurrency may return 0.
  return n < 1 ? 1 : n;
}
