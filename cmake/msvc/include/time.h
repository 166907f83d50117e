// Stand-in for the one declaration of the Microsoft C runtime's time.h that Wine 8's copy of it (the
// C headers script/check-msvc compiles against) leaves out; libc++'s threads name it. Wine 10's
// declares it itself: clang-cl.cmake looks and then defines SABLETINT_MSVC_CRT_HAS_TIMESPEC.
// Only the check sees this file.
#pragma once
#include_next <time.h>

#if !defined(_CRT_NO_TIME_T) && !defined(SABLETINT_MSVC_CRT_HAS_TIMESPEC)
struct timespec {
  time_t tv_sec;
  long tv_nsec;
};
#endif
