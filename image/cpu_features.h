// Compiler-specific spellings for code that uses wider instructions only after a run-time check.
// The module runs on any x86-64 that runs the game, so nothing beyond SSE2 is assumed at build
// time; SSE4.1 and AVX2 routines are compiled for their target alone and picked at run time.
#pragma once

#if defined(_MSC_VER) && !defined(__clang__)
#define SABLETINT_INLINE __forceinline
#else
#define SABLETINT_INLINE inline __attribute__((always_inline))
#endif

#if defined(__x86_64__) || defined(_M_X64)
#define SABLETINT_X64 1
#include <immintrin.h>
#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
// MSVC compiles any intrinsic without a per-function target.
#define SABLETINT_TARGET_AVX2
#define SABLETINT_TARGET_SSE41
#else
#define SABLETINT_TARGET_AVX2 __attribute__((target("avx2")))
#define SABLETINT_TARGET_SSE41 __attribute__((target("sse4.1")))
#endif
#else
#define SABLETINT_X64 0
#endif

// True when the processor and the operating system allow AVX2 (the OS must save the YMM state).
bool CpuHasAvx2();

// Processors this process may run on: those of its affinity mask (at most 64 on Windows, the
// processor group it runs in), or all of them where the system cannot say. At least 1. The one
// place where the picture code asks the operating system anything.
int AllowedProcessorCount();
