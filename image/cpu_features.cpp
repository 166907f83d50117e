#include "image/cpu_features.h"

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
  if (r[0] < 7) return false;
  Cpuid(1, 0, r);
  const bool osxsave = (r[2] >> 27) & 1, avx = (r[2] >> 28) & 1;
  if (!osxsave || !avx) return false;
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
